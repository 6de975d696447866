// The receiver of one local port: its socket, the worker thread that feeds the parser, and the
// byte access readers use.
#include "RTPDataSource.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <new>
#include <type_traits>

#include "io/RTPBatchReceive.h"
#include "RTPCounter.h"
#include "group/RTPReceiveGroupCore.h"
#include "io/RTPDataSourceIo.h"
#include "io/RTPFecReceiver.h"
#include "RTPLogLimiter.h"
#include "io/RTPNetworkSource.h"
#include "repair/RTPRecoverySession.h"
#include "pipeline/RTPSourceAllowList.h"
#include "pipeline/RTPSourceProbation.h"
#include "io/RTPTcpRecords.h"
#include "pipeline/RTPTsFraming.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "pipeline/RTPRawTsSource.h"

namespace android {

// The top-level build asks for a 64-bit off_t wherever the C library offers one; without it
// the local playback file cannot be opened or sought past 2 GiB on a 32-bit target.
#if !defined(__ANDROID__) || __ANDROID_API__ >= 24
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");
#endif

const uint32_t RTPDataSource::FETCH_DATA_SIGNAL = 0;
const uint32_t RTPDataSource::THREAD_EXIT_SIGNAL = 1;

namespace {

constexpr int kReceiveTimeoutMs = 500;
constexpr unsigned int kWorkerStackSize = 16384;
constexpr int32_t kDefaultCacheSize = 0xA00000;
constexpr uint32_t kDatagramCapacity = RTP_DATAGRAM_CAPACITY;

}  // namespace

// ---- object ----

RTPDataSource::RTPDataSource(long port, long payloadType, unsigned char tcp)
    : RTPDataSource(port, payloadType, tcp, nullptr) {}

RTPDataSource::RTPDataSource(long port,
                             long payloadType,
                             unsigned char tcp,
                             const RTPNetworkSettings* networkSettings)
    : RTPDataSource(port, payloadType, tcp, networkSettings, nullptr) {}

RTPDataSource::RTPDataSource(long port,
                             long payloadType,
                             const RTPNetworkSettings* networkSettings,
                             RTPReceiveGroupCore* group)
    : RTPDataSource(port, payloadType, 0, networkSettings, group) {}

RTPDataSource::RTPDataSource(long port,
                             long payloadType,
                             unsigned char tcp,
                             const RTPNetworkSettings* networkSettings,
                             RTPReceiveGroupCore* group)
    : state(STATE_UNINITIALIZED),
      packetBuffer(nullptr),
      rtpParser(nullptr),
      rtpThread(0),
      signalQueue(0),
      fetchDataSignal(0),
      threadExitSignal(0),
      isTCP(tcp),
      socketFd(-1),
      connectionFd(-1),
      receiverSettings(),
      cacheSize(receiverSettings.cacheSize),
      localFile(nullptr),
      receiveTimeoutMs(kReceiveTimeoutMs),
      localPort(port),
      network(nullptr),
      networkFailed(false),
      sourceFilter(nullptr),
      continuity(nullptr),
      startRequested(false),
      sourceAddress(),
      tcpRecords(nullptr),
      receiveArea(nullptr),
      receiveLog(nullptr),
      datagramCapacity(kDatagramCapacity),
      datagramTruncated(false),
      connectionDelivered(false),
      connectionAcceptedMs(0),
      exitSignalTaken(false),
      batch(nullptr),
      coalesceNext(false),
      exitAsked(false),
      datagramsReceived(0),
      emptyDatagrams(0),
      reorderTimeoutFlushes(0),
      socketReceiveBuffer(-1),
      refusedReceives(0),
      tcpAcceptTimeouts(0),
      framingInUse(RTP_FRAMING_RTP),
      rawTsDatagrams(0),
      ccErrorsEstimatedLost(0),
      unjoinedSourceDatagrams(0),
      rawForeignSenders(0) {
  MM_LOG_TRACE("RTPDataSource:constructor");
  // A TCP receiver waits on its one connection in its own worker.
  receiveGroup = tcp != 0 ? nullptr : group;
  if (receiveGroup != nullptr)
    receiveGroup->retain();
  init(port, payloadType, networkSettings);
}

RTPDataSource::RTPDataSource(long port, long payloadType, const RTPNetworkSettings& networkSettings)
    : RTPDataSource(port, payloadType, 0, &networkSettings) {}

RTPDataSource::~RTPDataSource() {
  MM_LOG_TRACE("RTPDataSource:destructor");
  closeDataSource();
  delete allowList;
  if (receiveGroup != nullptr)
    receiveGroup->release();
}

void RTPDataSource::init(long port, long payloadType, const RTPNetworkSettings* settings) {
  MM_LOG_TRACE("RTPDataSource:init");
  RTPReceiverIo* made = new (std::nothrow) RTPReceiverIo(this);
  if (made == nullptr || !made->sockets.open() || !made->loop.add(&made->sockets, &made->client)) {
    delete made;
    MM_LOG_ERROR("RTPDataSource:Error in creating the receive loop");
    return;
  }
  io = MM_New(RTPReceiverIo, made);
  if (settings != nullptr) {
    // A failure here is start's to report: the receiver is otherwise made whole.
    if (openNetwork(*settings) != RTP_OK) networkFailed = true;
  } else {
    socketFd = createSocket(port);
    io->sockets.adopt(RTPSocketSet::MEDIA, socketFd);
    if (socketFd < 0) {
      MM_LOG_ERROR("RTPDataSource:Error in creating socket");
      return;
    }
    setSocketOptions(socketFd);
  }

  MM_LOG_TRACE("RTPDataSource:creating RTPParser for payload type %d",
               static_cast<int>(payloadType));
  rtpParser = RTPParser::create(payloadType);
  if (rtpParser == nullptr) {
    MM_LOG_ERROR("RTPDataSource:error in creating RTP parser for payload type %lu",
                 static_cast<unsigned long>(payloadType));
    return;
  }

  if (MM_SignalQ_Create(&signalQueue) != 0 ||
      MM_Signal_Create(signalQueue, &FETCH_DATA_SIGNAL, 0, &fetchDataSignal) != 0 ||
      MM_Signal_Create(signalQueue, &THREAD_EXIT_SIGNAL, 0, &threadExitSignal) != 0) {
    MM_LOG_ERROR("RTPDataSource:error in creating signal queue");
    return;
  }

  void* area = MM_Malloc(sizeof(RTPReceiveArea));
  if (area == nullptr) {
    MM_LOG_ERROR("RTPDataSource:Error in allocating RTP Packet buffer");
    return;
  }
  // Default-initialised: the datagram storage is not zeroed, so a receiver whose datagrams go
  // through its batch never makes these 64 KiB resident.
  receiveArea = new (area) RTPReceiveArea;
  receiveLog = &receiveArea->log;
  packetBuffer = receiveArea->datagram;

  if (isTCP) {
    // Unframed records keep their fixed 1328 bytes; a frame may use the whole storage.
    RTPTcpRecords* records =
        new (std::nothrow) RTPTcpRecords(packetBuffer, kDatagramCapacity, RTP_PACKET_SIZE);
    if (records == nullptr) {
      MM_LOG_ERROR("RTPDataSource:Error in allocating the TCP record assembler");
      return;
    }
    tcpRecords = MM_New(RTPTcpRecords, records);
  }

  // On a group, a shared loop serves the receiver from start on: no thread of its own.
  if (receiveGroup == nullptr &&
      MM_Thread_CreateEx(MM_Thread_DefaultPriority, 0, rtpThreadEntry, this, kWorkerStackSize,
                         "RTPDataSource", &rtpThread) != 0) {
    MM_LOG_ERROR("RTPDataSource:Error in creating thread");
    return;
  }

  localFile = fopen(getRTPLocalPlaybackPath(), "rb");
  state.store(STATE_INITIALIZED, std::memory_order_release);
}

void RTPDataSource::closeDataSource() {
  MM_LOG_TRACE("RTPDataSource:Closing RTPDataSource");
  // The loop lets go of the receiver (ending its reception if it still ran) before anything
  // it uses is freed.
  if (groupLoop >= 0)
    detachFromGroup(true);
  if (rtpThread != 0) {
    const int32_t current = state.load(std::memory_order_acquire);
    if (current == STATE_INITIALIZED || current == STATE_FETCHING) askWorkerToExit();
    MM_LOG_TRACE("RTPDataSource:Waiting for RTP thread exit");
    int exitCode = 0;
    MM_Thread_Join(rtpThread, &exitCode);
    MM_LOG_TRACE("RTPDataSource:releasing RTP thread");
    MM_Thread_Release(rtpThread);
    rtpThread = 0;
  }
  if (rtpParser != nullptr) {
    // The worker has been joined: the final flush has no other writer.
    rtpParser->flushRTPPacketsQueue();
    rtpParser->printStatistics();
    MM_Delete(rtpParser);
    delete rtpParser;
    rtpParser = nullptr;
  }
  MM_LOG_TRACE("RTPDataSource:releasing signals");
  if (fetchDataSignal != 0) MM_Signal_Release(fetchDataSignal);
  if (threadExitSignal != 0) MM_Signal_Release(threadExitSignal);
  if (signalQueue != 0) MM_SignalQ_Release(signalQueue);
  fetchDataSignal = 0;
  threadExitSignal = 0;
  signalQueue = 0;
  if (receiveArea != nullptr) {
    static_assert(std::is_trivially_destructible<RTPReceiveArea>::value,
                  "the receive area is given back without running a destructor");
    MM_Free(receiveArea);
  }
  receiveArea = nullptr;
  receiveLog = nullptr;
  packetBuffer = nullptr;
  releaseTracked(&tcpRecords);
  releaseTracked(&recoverySession);
  releaseTracked(&batch);
  releaseTracked(&fecReceiver);
  closePaths();
  // Every socket, the siblings and the stop event with them.
  releaseTracked(&io);
  connectionFd = -1;
  socketFd = -1;
  if (localFile != nullptr) fclose(localFile);
  localFile = nullptr;
  releaseTracked(&network);
  sourceFilter = nullptr;
  releaseTracked(&continuity);
  releaseTracked(&rawSource);
  state.store(STATE_UNINITIALIZED, std::memory_order_release);
  MM_LOG_TRACE("RTPDataSource:Closing RTPDataSource completed");
}

int RTPDataSource::start() {
  MM_LOG_TRACE("RTPDataSource:start");
  std::unique_lock<std::mutex> groupGuard(groupControl, std::defer_lock);
  if (receiveGroup != nullptr)
    groupGuard.lock();
  const int32_t current = state.load(std::memory_order_acquire);
  if (current != STATE_INITIALIZED) {
    MM_LOG_ERROR("RTPDataSource:Invalid component state %d for start", static_cast<int>(current));
    return RTP_ERROR;
  }
  if (networkFailed || socketFd < 0) {
    MM_LOG_ERROR(
        "RTPDataSource:start refused: the receiver has no socket (its bind or join "
        "failed)");
    return RTP_ERROR;
  }
  // Until the worker takes the start signal the state still reads initialised; this flag keeps
  // a second start from allocating a second ring under the readers.
  bool already = false;
  if (!startRequested.compare_exchange_strong(already, true, std::memory_order_acq_rel)) {
    MM_LOG_ERROR("RTPDataSource:start refused: the receiver is already starting");
    return RTP_ERROR;
  }
  if (receiveGroup != nullptr && reserveGroupLoop() != RTP_OK) {
    startRequested.store(false, std::memory_order_release);
    return RTP_ERROR;
  }
  // Everything that can be taken back first, the repair modes last (the parser takes each only
  // once): a start refused anywhere leaves no socket bound and no mode on, so it can be retried.
  if (validateSettings() != RTP_OK || takeResources() != RTP_OK || enableRepairModes() != RTP_OK) {
    undoStart();
    releaseGroupLoop();
    startRequested.store(false, std::memory_order_release);
    return RTP_ERROR;
  }
  rtpParser->setSourceTimeout(receiverSettings.sourceTimeoutMs);
  rtpParser->setPayloadType(receiverSettings.payloadType);
  if (receiveGroup != nullptr)
    return startOnGroup();
  MM_Signal_Set(fetchDataSignal);
  return RTP_OK;
}

int RTPDataSource::takeResources() {
  if (receiverSettings.framing != RTP_FRAMING_RTP && continuity == nullptr) {
    RTPTsContinuity* counters = new (std::nothrow) RTPTsContinuity();
    if (counters == nullptr) {
      MM_LOG_ERROR("RTPDataSource:setFraming: out of memory");
      return RTP_ERROR;
    }
    continuity = MM_New(RTPTsContinuity, counters);
  }
  if (receiverSettings.framing != RTP_FRAMING_RTP && !makeRawTsSource()) return RTP_ERROR;
  // With FEC, media always comes in batches (of one, if asked) with the kernel's receive
  // times, to be merged with the FEC batches in arrival order.
  const bool fec = receiverSettings.fec;
  if (!isTCP && (receiverSettings.receiveBatch > 1 || fec) && batch == nullptr) {
    RTPBatchReceive* made = new (std::nothrow) RTPBatchReceive();
    if (made == nullptr || !made->init(receiverSettings.receiveBatch, kDatagramCapacity, fec)) {
      delete made;
      MM_LOG_ERROR("RTPDataSource:start refused: no memory for a batch of %u datagrams",
                   receiverSettings.receiveBatch);
      return RTP_ERROR;
    }
    batch = MM_New(RTPBatchReceive, made);
  }
  if (receiverSettings.recovery && recoverySession == nullptr) {
    RTPRecoverySession* session = new (std::nothrow) RTPRecoverySession(rtpParser, receiveLog);
    if (session == nullptr) {
      MM_LOG_ERROR("RTPDataSource:start refused: out of memory for the RTCP session");
      return RTP_ERROR;
    }
    recoverySession = MM_New(RTPRecoverySession, session);
  }
  if (receiverSettings.fec && fecReceiver == nullptr) {
    RTPFecReceiver* receiver = new (std::nothrow) RTPFecReceiver(rtpParser);
    if (receiver == nullptr || !receiver->init(receiverSettings.receiveBatch)) {
      delete receiver;
      MM_LOG_ERROR("RTPDataSource:start refused: out of memory for the FEC sockets");
      return RTP_ERROR;
    }
    fecReceiver = MM_New(RTPFecReceiver, receiver);
  }
  // The ring last among them: readers may copy out of it from now on, so it is never given
  // back; a start refused after it keeps it for the next.
  if (ringTaken)
    return RTP_OK;
  const int32_t capacity = cacheSize >= 1 ? cacheSize : kDefaultCacheSize;
  if (rtpParser->allocatePayloadBuffer(static_cast<unsigned int>(capacity)) != 0) {
    MM_LOG_ERROR("RTPDataSource:Error at allocating payload buffer");
    return RTP_ERROR;
  }
  cacheSize = capacity;
  ringTaken = true;
  return RTP_OK;
}

int RTPDataSource::enableRepairModes() {
  // The sockets first: each can be closed again, while the parser takes a mode only once.
  if (pathsOn() && openPaths() != RTP_OK)
    return RTP_ERROR;
  if (receiverSettings.recovery && openRecovery() != RTP_OK)
    return RTP_ERROR;
  if (receiverSettings.fec && openFec() != RTP_OK)
    return RTP_ERROR;
  if (receiverSettings.recovery &&
      rtpParser->enableRecovery(receiverSettings.recoveryBufferMs,
                                receiverSettings.recoveryMemoryLimit) != RTP_OK) {
    MM_LOG_ERROR("RTPDataSource:start refused: no recovery queue");
    return RTP_ERROR;
  }
  if (receiverSettings.recovery)
    rtpParser->awaitSenderRtcp(receiverSettings.reorderTimeoutMs, getLocalPort() + 1);
  if (receiverSettings.fec &&
      rtpParser->enableFec(receiverSettings.fecMaxWaitMs, receiverSettings.recoveryMemoryLimit) !=
          RTP_OK) {
    MM_LOG_ERROR("RTPDataSource:start refused: no FEC decoder");
    return RTP_ERROR;
  }
  // Last: the path stage uses the deep queue recovery or FEC made, or makes its own.
  if (enablePathStage() != RTP_OK)
    return RTP_ERROR;
  const int port = getLocalPort();
  if (receiverSettings.recovery) {
    MM_LOG_TRACE("RTPDataSource:Recovery mode: RTP on port %d, RTCP on port %d, %u ms buffer", port,
                 port + 1, static_cast<unsigned>(receiverSettings.recoveryBufferMs));
  }
  if (receiverSettings.fec) {
    MM_LOG_TRACE(
        "RTPDataSource:FEC reception: RTP on port %d, column FEC on %d, row FEC on %d, "
        "at most %u ms of wait",
        port, port + 2, port + 4, static_cast<unsigned>(receiverSettings.fecMaxWaitMs));
  }
  return RTP_OK;
}

void RTPDataSource::undoStart() {
  // The sibling sockets go with their owners; the ring, once taken, stays (see takeResources).
  io->sockets.close(RTPSocketSet::RTCP);
  io->sockets.close(RTPSocketSet::FEC_COLUMN);
  io->sockets.close(RTPSocketSet::FEC_ROW);
  closePaths();
  releaseTracked(&recoverySession);
  releaseTracked(&fecReceiver);
  releaseTracked(&batch);
}

int RTPDataSource::stop() {
  MM_LOG_TRACE("RTPDataSource:stop");
  const int32_t current = state.load(std::memory_order_acquire);
  if (receiveGroup != nullptr) {
    // After a start that is under way: its state, not the one read before it ended.
    std::lock_guard<std::mutex> guard(groupControl);
    stopOnGroup(state.load(std::memory_order_acquire));
    return RTP_OK;
  }
  if (current == STATE_INITIALIZED || current == STATE_FETCHING) askWorkerToExit();
  return RTP_OK;
}

void RTPDataSource::askWorkerToExit() {
  MM_LOG_TRACE("RTPDataSource:Sending RTP Thread exit signal");
  exitAsked.store(true, std::memory_order_release);
  MM_Signal_Set(threadExitSignal);
  // After the signal: a wait the stop event ends finds it there.
  io->sockets.signalStop();
}

void RTPDataSource::handleDatagram(unsigned char* data, unsigned int length,
                                   const sockaddr_storage* from) {
  countOne(datagramsReceived);
  // The kernel may deliver a non-joined source's datagram (another socket of the host joined
  // the group for it): it never reaches the parser.
  if (sourceFilter != nullptr && !isJoinedSource(*sourceFilter, from)) {
    refuseUnjoinedSource(from);
    return;
  }
  if (allowList != nullptr && !allowList->allows(from)) {
    refuseSourceDatagram(&disallowedSourceDatagrams, from, "not an allowed source");
    return;
  }
  if (framingInUse.load(std::memory_order_relaxed) != RTP_FRAMING_RTP) {
    handleOtherFraming(data, length, from);
    return;
  }
  // The parser follows one source, its sender's address and SSRC together.
  rtpParser->processRTPPacketFrom(data, length, from);
}

void RTPDataSource::handleOtherFraming(unsigned char* data, unsigned int length,
                                       const sockaddr_storage* from) {
  if (framingInUse.load(std::memory_order_relaxed) == RTP_FRAMING_AUTO) {
    const RTPFramingGuess guess = guessFraming(data, length, receiverSettings.payloadType);
    if (guess == RTP_GUESS_UNKNOWN && rtpTsPayloadType(data, length) >= 0) {
      // RTP carrying TS under another payload type: the parser refuses it, by its type.
      rtpParser->processRTPPacketFrom(data, length, from);
      return;
    }
    if (guess == RTP_GUESS_UNKNOWN) {
      refuseDatagram("is neither RTP carrying TS nor bare TS packets", length, refusedNotTs);
      return;
    }
    // Chosen once two datagrams of one sender agree, so that one stray cannot decide it.
    selectRawSender(data, length, from, guess == RTP_GUESS_RTP);
    return;
  }
  handleRawTs(data, length, from);
}

void RTPDataSource::handleRawTs(unsigned char* data, unsigned int length,
                                const sockaddr_storage* from) {
  if (!isWholeTsPackets(data, length)) {
    if (rtpTsPayloadType(data, length) >= 0) {
      refuseRtpInRawTs(length);
    } else {
      refuseDatagram("is not whole TS packets", length, refusedNotTs);
    }
    return;
  }
  selectRawSender(data, length, from, false);
}

bool RTPDataSource::makeRawTsSource() {
  if (rawSource != nullptr) return true;
  RTPRawTsSource* made = new (std::nothrow) RTPRawTsSource();
  if (made == nullptr) {
    MM_LOG_ERROR("RTPDataSource:setFraming: out of memory");
    return false;
  }
  rawSource = MM_New(RTPRawTsSource, made);
  // Without the memory to hold a datagram, a sender is taken on its first one, as it used to be.
  if (!rawSource->init()) {
    MM_LOG_ERROR("RTPDataSource:setFraming: no memory for probation; a bare TS sender is taken "
                 "on its first datagram");
  }
  return true;
}

void RTPDataSource::selectRawSender(unsigned char* data, unsigned int length,
                                    const sockaddr_storage* from, bool rtp) {
  // No SSRC here: the sender is the source. Probation and the silence timeout as RTP has them.
  uint64_t nowUs = 0;
  MM_Time_GetTimeUs(&nowUs);
  const RTPRawTsSource::Decision d =
      rawSource->offer(data, length, from, rtp ? RTP_GUESS_RTP : RTP_GUESS_RAW_TS,
                       static_cast<int64_t>(nowUs), sourceTimeoutSetting());
  if (d.discarded != 0) refuseForeignRawTs(nullptr, d.discarded);
  switch (d.verdict) {
    case RTPRawTsSource::TAKE:
      appendRawTs(data, length);
      return;
    case RTPRawTsSource::FOREIGN:
      refuseForeignRawTs(from, 1);
      return;
    case RTPRawTsSource::HELD:
      if (MM_LOG_ENABLED(MM_PRIO_LOW)) {
        char sender[INET6_ADDRSTRLEN + 8];
        formatOrigin(from, sender, sizeof sender);
        MM_LOG_LOW("RTPDataSource:Sender %s on probation", sender);
      }
      return;
    case RTPRawTsSource::PASSED:
      takeConfirmedSender(data, length, from, rtp, d.tookOver, d.silentUs);
      return;
  }
}

void RTPDataSource::takeConfirmedSender(unsigned char* data, unsigned int length,
                                        const sockaddr_storage* from, bool rtp, bool tookOver,
                                        int64_t silentUs) {
  if (framingInUse.load(std::memory_order_relaxed) == RTP_FRAMING_AUTO) {
    const RTPFraming found = rtp ? RTP_FRAMING_RTP : RTP_FRAMING_RAW_TS;
    MM_LOG_TRACE("RTPDataSource:Framing taken from the first datagram: %s",
                 found == RTP_FRAMING_RTP ? "RTP"
                                          : "bare TS (loss is estimated from the "
                                            "continuity counters)");
    framingInUse.store(found, std::memory_order_relaxed);
  }
  if (tookOver) {
    // A new sender's counters owe nothing to the old one's: no loss across the change.
    continuity->reset();
    countOne(rawSourceChanges);
    if (MM_LOG_ENABLED(MM_PRIO_TRACE)) {
      char silent[INET6_ADDRSTRLEN + 8];
      char sender[INET6_ADDRSTRLEN + 8];
      formatOrigin(&rawSource->previousSender(), silent, sizeof silent);
      formatOrigin(from, sender, sizeof sender);
      MM_LOG_TRACE("RTPDataSource:Bare TS sender %s was silent for %lld ms; following %s", silent,
                   static_cast<long long>(silentUs / 1000), sender);
    }
  }
  // What came before, in arrival order, under the framing taken: RTP goes to the parser (which
  // refuses what is not RTP), bare TS is the stream's only from the sender now locked.
  RTPRawTsSource::Held held;
  while (rawSource->takeOldest(&held)) {
    if (rtp) {
      rtpParser->processRTPPacketFrom(held.data, held.length, held.from);
    } else if (held.kind != RTP_GUESS_RAW_TS) {
      refuseDatagram("is not whole TS packets", held.length, refusedNotTs);
    } else if (!sameOrigin(held.from, from)) {
      refuseForeignRawTs(held.from, 1);
    } else {
      appendRawTs(held.data, held.length);
    }
  }
  if (rtp) {
    rtpParser->processRTPPacketFrom(data, length, from);
  } else {
    appendRawTs(data, length);
  }
}

void RTPDataSource::appendRawTs(unsigned char* data, unsigned int length) {
  countOne(rawTsDatagrams);
  // Counted before the overwrite guard: the estimate is of what the network lost.
  const uint32_t missing = continuity->account(data, length);
  if (missing != 0) {
    ccErrorsEstimatedLost.store(ccErrorsEstimatedLost.load(std::memory_order_relaxed) + missing,
                                std::memory_order_relaxed);
  }
  rtpParser->appendPayload(data, length);
}

void RTPDataSource::refuseForeignRawTs(const sockaddr_storage* from, unsigned int count) {
  rawForeignSenders.store(rawForeignSenders.load(std::memory_order_relaxed) + count,
                          std::memory_order_relaxed);
  if (from == nullptr) {
    RTP_LOG_LIMITED(receiveLog, RTP_LOG_FOREIGN_SENDER,
                    "RTPDataSource:Dropping %u datagrams held on probation: their senders were "
                    "not taken",
                    count);
    return;
  }
  char foreign[INET6_ADDRSTRLEN + 8];
  formatOrigin(from, foreign, sizeof foreign);
  RTP_LOG_LIMITED(receiveLog, RTP_LOG_FOREIGN_SENDER,
                  "RTPDataSource:Dropping a bare TS datagram from %s: not the stream's sender",
                  foreign);
}

void RTPDataSource::refuseUnjoinedSource(const sockaddr_storage* from) {
  refuseSourceDatagram(&unjoinedSourceDatagrams, from, "not a joined source");
}

void RTPDataSource::refuseSourceDatagram(std::atomic<int64_t>* counter,
                                         const sockaddr_storage* from, const char* why) {
  countOne(*counter);
  char foreign[INET6_ADDRSTRLEN + 8];
  formatOrigin(from, foreign, sizeof foreign);
  RTP_LOG_LIMITED(receiveLog, RTP_LOG_FOREIGN_SENDER, "RTPDataSource:Dropping a datagram from %s: %s",
                  foreign, why);
}

void RTPDataSource::refuseDatagram(const char* why,
                                   unsigned int length,
                                   std::atomic<int64_t>& cause) {
  countOne(refusedReceives);
  countOne(cause);
  RTP_LOG_LIMITED(receiveLog, RTP_LOG_RECEIVE, "RTPDataSource:Dropping a %u-byte datagram that %s",
                  length, why);
}

void RTPDataSource::refuseRtpInRawTs(unsigned int length) {
  countOne(refusedReceives);
  countOne(refusedRtp);
  RTP_LOG_LIMITED(receiveLog, RTP_LOG_RECEIVE,
                  "RTPDataSource:Dropping a %u-byte datagram that is RTP carrying TS: bare TS was "
                  "expected",
                  length);
}

void RTPDataSource::refuseTruncatedDatagram(int received) {
  countOne(datagramsReceived);
  countOne(refusedReceives);
  countOne(refusedTooLong);
  RTP_LOG_LIMITED(receiveLog, RTP_LOG_RECEIVE,
                  "RTPDataSource:Dropping a datagram of %d bytes: longer than the %u-byte receive "
                  "buffer",
                  received, static_cast<unsigned>(datagramCapacity));
}

// ---- byte access ----

int RTPDataSource::readAt(long long offset, void* buffer, unsigned int size) {
  const int32_t current = state.load(std::memory_order_acquire);
  // A local playback file is there from init: readable as soon as start is asked for, not
  // only once the worker runs, or a first read just after start would look like its end.
  const bool localReady = localFile != nullptr && current == STATE_INITIALIZED &&
                          startRequested.load(std::memory_order_acquire);
  // Once the worker has ended (peer closed, receive error, stop) the bytes still held stay
  // readable, so a stream's last bytes are not lost; getSize reports the end.
  if (current != STATE_FETCHING && current != STATE_STOPPED && !localReady) {
    MM_LOG_ERROR("RTPDataSource:readAt invalid state %d", static_cast<int>(current));
    return 0;
  }
  if (size > static_cast<unsigned int>(INT_MAX) || (buffer == nullptr && size != 0)) {
    MM_LOG_ERROR("RTPDataSource:readAt refused: %u bytes into buffer %p", size, buffer);
    return 0;
  }
  if (localFile != nullptr) return readLocalFile(offset, buffer, size);
  const long long available = rtpParser->getNumBytesAvailable();
  // offset + size could overflow; available - size cannot.
  if (offset > available - static_cast<long long>(size)) {
    MM_LOG_ERROR("RTPDataSource:readAt data is not available,requested offset %lld, size %d, "
                 "Downloaded bytes %lld",
                 offset, static_cast<int>(size), available);
    return 0;
  }
  return rtpParser->read(offset, buffer, size);
}

unsigned int RTPDataSource::peekAt(long long offset,
                                   unsigned int size,
                                   const unsigned char* data[2],
                                   unsigned int length[2]) {
  data[0] = data[1] = nullptr;
  length[0] = length[1] = 0;
  const int32_t current = state.load(std::memory_order_acquire);
  if ((current != STATE_FETCHING && current != STATE_STOPPED) || localFile != nullptr)
    return 0;
  return rtpParser->peek(offset, size, data, length);
}

bool RTPDataSource::peekIntact(long long offset, unsigned int size) {
  return rtpParser != nullptr && localFile == nullptr && rtpParser->peekIntact(offset, size);
}

int RTPDataSource::readLocalFile(long long offset, void* buffer, unsigned int size) {
  // A failed seek would leave the file where the last read ended: those bytes are not at offset.
  const off_t position = static_cast<off_t>(offset);
  if (offset < 0 || static_cast<long long>(position) != offset ||
      fseeko(localFile, position, SEEK_SET) != 0) {
    return 0;
  }
  return static_cast<int>(fread(buffer, 1, size, localFile));
}

int RTPDataSource::initCheck() const {
  return state.load(std::memory_order_acquire) == STATE_UNINITIALIZED ? RTP_NOT_INITIALIZED
                                                                        : RTP_OK;
}

int RTPDataSource::getSize(long long* size) {
  const int32_t current = state.load(std::memory_order_acquire);
  if (current == STATE_UNINITIALIZED) return RTP_ERROR;
  if (size == nullptr) {
    MM_LOG_ERROR("RTPDataSource:getSize refused: the out-pointer is null");
    return RTP_ERROR;
  }
  *size = localFile != nullptr ? -1 : rtpParser->getNumBytesAvailable();
  if (current == STATE_STOPPED) {
    MM_LOG_TRACE("RTPDataSource:getSize returning ERROR_END_OF_STREAM");
    return ERROR_END_OF_STREAM;
  }
  return RTP_OK;
}

int RTPDataSource::waitForSize(long long length, int timeoutMs, long long* size) {
  uint64_t startMs = 0;
  MM_Time_GetTimeEx(&startMs);
  for (;;) {
    const int status = getSize(size);
    if (status != RTP_OK || localFile != nullptr || *size > length) return status;
    uint64_t nowMs = 0;
    MM_Time_GetTimeEx(&nowMs);
    const uint64_t waited = nowMs >= startMs ? nowMs - startMs : 0;
    if (timeoutMs <= 0 || waited >= static_cast<uint64_t>(timeoutMs)) return status;
    rtpParser->waitForLength(length, timeoutMs - static_cast<int>(waited));
  }
}

int RTPDataSource::getOldestOffset(long long* offset) const {
  if (offset == nullptr) {
    MM_LOG_ERROR("RTPDataSource:getOldestOffset refused: the out-pointer is null");
    return RTP_ERROR;
  }
  *offset = -1;
  if (state.load(std::memory_order_acquire) == STATE_UNINITIALIZED || rtpParser == nullptr) {
    return RTP_ERROR;
  }
  if (localFile != nullptr) {
    *offset = 0;
    return RTP_OK;
  }
  RTPStatistics stats;
  rtpParser->getStatistics(&stats);
  // The head is loaded before the tail: a first byte published in between leaves it at -1,
  // where the writer has just set it to 0.
  if (stats.tailOffset >= 0) *offset = stats.headOffset >= 0 ? stats.headOffset : 0;
  return RTP_OK;
}

long long RTPDataSource::getRTPRefereceTime() {
  if (rtpParser == nullptr) return -1;
  return rtpParser->getRTPReferenceTimeStamp();
}

void RTPDataSource::getStatistics(RTPStatistics* stats) const {
  if (stats == nullptr) return;
  if (rtpParser != nullptr) {
    rtpParser->getStatistics(stats);
  } else {
    memset(stats, 0, sizeof *stats);
    stats->refusedPayloadType = -1;
    stats->headOffset = -1;
    stats->tailOffset = -1;
    stats->maxReadOffset = -1;
  }
  stats->datagramsReceived = datagramsReceived.load(std::memory_order_relaxed);
  stats->emptyDatagrams = emptyDatagrams.load(std::memory_order_relaxed);
  stats->reorderTimeoutFlushes = reorderTimeoutFlushes.load(std::memory_order_relaxed);
  stats->socketReceiveBuffer = socketReceiveBuffer.load(std::memory_order_relaxed);
  stats->invalidPackets += refusedReceives.load(std::memory_order_relaxed);
  stats->invalidTooLong += refusedTooLong.load(std::memory_order_relaxed);
  stats->invalidRtp = refusedRtp.load(std::memory_order_relaxed);
  stats->invalidNotTs = refusedNotTs.load(std::memory_order_relaxed);
  stats->tcpAcceptTimeouts = tcpAcceptTimeouts.load(std::memory_order_acquire);
  stats->foreignSenderPackets += rawForeignSenders.load(std::memory_order_relaxed);
  stats->sourceChanges += rawSourceChanges.load(std::memory_order_relaxed);
  stats->framing = framingInUse.load(std::memory_order_relaxed);
  stats->rawTsDatagrams = rawTsDatagrams.load(std::memory_order_relaxed);
  stats->ccErrorsEstimatedLost = ccErrorsEstimatedLost.load(std::memory_order_relaxed);
  stats->unjoinedSourceDatagrams = unjoinedSourceDatagrams.load(std::memory_order_relaxed);
  if (io != nullptr)
    io->fillHostStatistics(stats);
  stats->disallowedSourceDatagrams = disallowedSourceDatagrams.load(std::memory_order_relaxed);
}

}  // namespace android
