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

#include "RTPBatchReceive.h"
#include "RTPCounter.h"
#include "RTPFecReceiver.h"
#include "RTPLogLimiter.h"
#include "RTPNetworkSource.h"
#include "RTPRecoverySession.h"
#include "RTPSourceProbation.h"
#include "RTPTcpRecords.h"
#include "RTPTsFraming.h"
#include "mm_log.h"
#include "mm_osal.h"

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
constexpr int kReceiveBufferThreshold = 0x80000;
constexpr int kReceiveBufferDefault = 0x40000;  // half the threshold
constexpr int kListenBacklog = 1;
// The wait for a peer looks at the exit signal this often, so stop and destroy act at once.
constexpr int kAcceptSliceMs = 50;
constexpr unsigned int kWorkerStackSize = 16384;
constexpr int32_t kDefaultCacheSize = 0xA00000;
constexpr int kIdleWaitMs = 500;
// The largest UDP payload, and more than the 65535 bytes an RFC 4571 frame can announce: a
// datagram with CSRCs, an extension or padding can outgrow 1328 bytes while its payload fits.
constexpr uint32_t kDatagramCapacity = 65536;

bool isRetryable(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Deletes an object made with new and registered with MM_New, and forgets it.
template <typename T>
void releaseTracked(T** object) {
  if (*object == nullptr)
    return;
  MM_Delete(*object);
  delete *object;
  *object = nullptr;
}

}  // namespace

// One block taken at init for all the worker receives into: the receive path never allocates.
struct RTPReceiveArea {
  RTPLogLimiter log;
  unsigned char datagram[kDatagramCapacity];
};

// ---- object ----

RTPDataSource::RTPDataSource(long port, long payloadType, unsigned char tcp)
    : RTPDataSource(port, payloadType, tcp, nullptr) {}

RTPDataSource::RTPDataSource(long port,
                             long payloadType,
                             unsigned char tcp,
                             const RTPNetworkSettings* networkSettings)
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
      rawSenderLocked(false),
      rawSender(),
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
  MM_LOG_ERROR("RTPDataSource:constructor");
  init(port, payloadType, networkSettings);
}

RTPDataSource::RTPDataSource(long port, long payloadType, const RTPNetworkSettings& networkSettings)
    : RTPDataSource(port, payloadType, 0, &networkSettings) {}

RTPDataSource::~RTPDataSource() {
  MM_LOG_ERROR("RTPDataSource:destructor");
  closeDataSource();
}

void RTPDataSource::init(long port, long payloadType, const RTPNetworkSettings* settings) {
  MM_LOG_ERROR("RTPDataSource:init");
  if (settings != nullptr) {
    // A failure here is start's to report: the receiver is otherwise made whole.
    if (openNetwork(*settings) != RTP_OK)
      networkFailed = true;
  } else {
    socketFd = createSocket(port);
    if (socketFd < 0) {
      MM_LOG_ERROR("RTPDataSource:Error in creating socket");
      return;
    }
    setSocketOptions(socketFd);
  }

  MM_LOG_ERROR("RTPDataSource:creating RTPParser for payload type %d",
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
  receiveArea = new (area) RTPReceiveArea();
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

  if (MM_Thread_CreateEx(MM_Thread_DefaultPriority, 0, rtpThreadEntry, this, kWorkerStackSize,
                         "RTPDataSource", &rtpThread) != 0) {
    MM_LOG_ERROR("RTPDataSource:Error in creating thread");
    return;
  }

  localFile = fopen(getRTPLocalPlaybackPath(), "rb");
  state.store(STATE_INITIALIZED, std::memory_order_release);
}

void RTPDataSource::closeDataSource() {
  MM_LOG_ERROR("RTPDataSource:Closing RTPDataSource");
  if (rtpThread != 0) {
    const int32_t current = state.load(std::memory_order_acquire);
    if (current == STATE_INITIALIZED || current == STATE_FETCHING) {
      MM_LOG_ERROR("RTPDataSource:Sending RTP Thread exit signal");
      exitAsked.store(true, std::memory_order_release);
      MM_Signal_Set(threadExitSignal);
    }
    MM_LOG_ERROR("RTPDataSource:Waiting for RTP thread exit");
    int exitCode = 0;
    MM_Thread_Join(rtpThread, &exitCode);
    MM_LOG_ERROR("RTPDataSource:releasing RTP thread");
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
  MM_LOG_ERROR("RTPDataSource:releasing signals");
  if (fetchDataSignal != 0)
    MM_Signal_Release(fetchDataSignal);
  if (threadExitSignal != 0)
    MM_Signal_Release(threadExitSignal);
  if (signalQueue != 0)
    MM_SignalQ_Release(signalQueue);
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
  if (connectionFd >= 0)
    close(connectionFd);
  if (socketFd >= 0)
    close(socketFd);
  connectionFd = -1;
  socketFd = -1;
  if (localFile != nullptr)
    fclose(localFile);
  localFile = nullptr;
  releaseTracked(&network);
  sourceFilter = nullptr;
  releaseTracked(&continuity);
  state.store(STATE_UNINITIALIZED, std::memory_order_release);
  MM_LOG_ERROR("RTPDataSource:Closing RTPDataSource completed");
}

int RTPDataSource::start() {
  MM_LOG_ERROR("RTPDataSource:start");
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
  // Everything that can be taken back first, the repair modes last (the parser takes each only
  // once): a start refused anywhere leaves no socket bound and no mode on, so it can be retried.
  if (validateSettings() != RTP_OK || takeResources() != RTP_OK || enableRepairModes() != RTP_OK) {
    undoStart();
    startRequested.store(false, std::memory_order_release);
    return RTP_ERROR;
  }
  rtpParser->setSourceTimeout(receiverSettings.sourceTimeoutMs);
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
  // FEC reception takes media and FEC datagrams one at a time, in the order they came, so a
  // parity packet never runs ahead of the media it protects: no batches there.
  if (!isTCP && receiverSettings.receiveBatch > 1 && batch == nullptr && !receiverSettings.fec) {
    RTPBatchReceive* made = new (std::nothrow) RTPBatchReceive();
    if (made == nullptr || !made->init(receiverSettings.receiveBatch, kDatagramCapacity)) {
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
    if (receiver == nullptr) {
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
  if (receiverSettings.fec &&
      rtpParser->enableFec(receiverSettings.fecMaxWaitMs, receiverSettings.recoveryMemoryLimit) !=
          RTP_OK) {
    MM_LOG_ERROR("RTPDataSource:start refused: no FEC decoder");
    return RTP_ERROR;
  }
  const int port = getLocalPort();
  if (receiverSettings.recovery) {
    MM_LOG_ERROR("RTPDataSource:Recovery mode: RTP on port %d, RTCP on port %d, %u ms buffer", port,
                 port + 1, static_cast<unsigned>(receiverSettings.recoveryBufferMs));
  }
  if (receiverSettings.fec) {
    MM_LOG_ERROR(
        "RTPDataSource:FEC reception: RTP on port %d, column FEC on %d, row FEC on %d, "
        "at most %u ms of wait",
        port, port + 2, port + 4, static_cast<unsigned>(receiverSettings.fecMaxWaitMs));
  }
  return RTP_OK;
}

void RTPDataSource::undoStart() {
  // The sibling sockets go with their owners; the ring, once taken, stays (see takeResources).
  releaseTracked(&recoverySession);
  releaseTracked(&fecReceiver);
  releaseTracked(&batch);
}

int RTPDataSource::stop() {
  MM_LOG_ERROR("RTPDataSource:stop");
  const int32_t current = state.load(std::memory_order_acquire);
  if (current == STATE_INITIALIZED || current == STATE_FETCHING) {
    MM_LOG_ERROR("RTPDataSource:Sending RTP Thread exit signal");
    exitAsked.store(true, std::memory_order_release);
    MM_Signal_Set(threadExitSignal);
  }
  return RTP_OK;
}

// ---- socket transport ----

int RTPDataSource::createSocket(long port) {
  const int portNumber = static_cast<int>(port);
  if (isTCP) {
    MM_LOG_ERROR("RTPDataSource:Creating TCP port on %d", portNumber);
  } else {
    MM_LOG_ERROR("RTPDataSource:Creating UDP port on %d", portNumber);
  }
  // The listener accepts only once poll says a peer waits; non-blocking, a peer gone in between
  // cannot hold the worker in accept.
  const int fd =
      socket(AF_INET, (isTCP ? SOCK_STREAM | SOCK_NONBLOCK : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd >= 0 && isTCP) {
    // A listener restarted while an old connection lingers in TIME_WAIT must still bind.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(static_cast<unsigned long>(port) & 0xFFFFu));
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    MM_LOG_ERROR("RTPDataSource:Error in binding socket to port %d", portNumber);
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

int RTPDataSource::setSocketOptions(long fdArg) {
  const int fd = static_cast<int>(fdArg);
  MM_LOG_ERROR("RTPDataSource:Setting socket receive time out %d", receiveTimeoutMs);
  timeval timeout;
  timeout.tv_sec = static_cast<time_t>(receiveTimeoutMs / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((receiveTimeoutMs % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    const int error = errno;
    MM_LOG_ERROR("RTPDataSource:Error %d in setting socket receive time out ", error);
    return RTP_ERROR;
  }
  int size = 0;
  socklen_t length = sizeof size;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
  if (size >= kReceiveBufferThreshold) {
    recordReceiveBuffer(fd);
    return RTP_OK;
  }
  MM_LOG_ERROR("RTPDataSource:Setting socket receive buffer size %d", kReceiveBufferDefault);
  const int wanted = kReceiveBufferDefault;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) {
    const int error = errno;
    MM_LOG_ERROR("RTPDataSource:Error %d in setting socket in receive buffer", error);
    recordReceiveBuffer(fd);
    return RTP_ERROR;
  }
  recordReceiveBuffer(fd);
  return RTP_OK;
}

void RTPDataSource::recordReceiveBuffer(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  const int64_t granted =
      getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? static_cast<int64_t>(size) : -1;
  socketReceiveBuffer.store(granted, std::memory_order_relaxed);
}

void RTPDataSource::applyReceiveBufferSize(int fd) {
  if (fd < 0 || receiverSettings.receiveBufferSize <= 0)
    return;
  const int asked = receiverSettings.receiveBufferSize;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  int granted = 0;
  socklen_t length = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
#ifdef SO_RCVBUFFORCE
  if (granted < asked) {
    // Beyond the system's limit: allowed to privileged processes only.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) == 0) {
      length = sizeof granted;
      getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    }
  }
#endif
  socketReceiveBuffer.store(granted, std::memory_order_relaxed);
  if (granted < asked) {
    MM_LOG_ERROR(
        "RTPDataSource:Asked for a socket receive buffer of %d bytes but the kernel "
        "granted %d bytes; raise net.core.rmem_max or run with CAP_NET_ADMIN",
        asked, granted);
  } else {
    MM_LOG_LOW("RTPDataSource:Socket receive buffer of %d bytes granted (asked for %d)", granted,
               asked);
  }
}

int RTPDataSource::acceptTCPConnection(long fdArg) {
  const int fd = static_cast<int>(fdArg);
  if (listen(fd, kListenBacklog) != 0)
    return -1;
  uint64_t startMs = 0;
  MM_Time_GetTimeEx(&startMs);
  MM_LOG_ERROR("RTPDataSource:Ready to accept connection on TCP port");
  // Short slices, with the exit signal looked at between them as the worker loop does between
  // receives; the wait itself is measured on the platform clock.
  for (;;) {
    pollfd listener;
    listener.fd = fd;
    listener.events = POLLIN;
    listener.revents = 0;
    const int ready = poll(&listener, 1, kAcceptSliceMs);
    const int pollError = errno;
    if (ready > 0) {
      const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        connectionAcceptedMs = 0;
        MM_Time_GetTimeEx(&connectionAcceptedMs);
        MM_LOG_ERROR("RTPDataSource:Accepted connection with port %d", connection);
        return connection;
      }
      const int error = errno;
      // Retryable: the peer left the backlog between the poll and the accept.
      if (!isRetryable(error) && error != EINTR && error != ECONNABORTED) {
        MM_LOG_ERROR("RTPDataSource:Error in TCP accept with errno %d", error);
        return -1;
      }
    } else if (ready < 0 && pollError != EINTR) {
      MM_LOG_ERROR("RTPDataSource:Error in TCP accept with errno %d", pollError);
      return -1;
    }
    if (takeExitSignal())
      return -1;
    if (acceptTimeoutPassed(startMs)) {
      tcpAcceptTimeouts.store(tcpAcceptTimeouts.load(std::memory_order_relaxed) + 1,
                              std::memory_order_release);
      MM_LOG_ERROR("RTPDataSource:No TCP peer connected in %u ms; ending reception",
                   static_cast<unsigned>(receiverSettings.acceptTimeoutMs));
      return -1;
    }
    MM_LOG_LOW("RTPDataSource:Polling over accept");
  }
}

bool RTPDataSource::takeExitSignal() {
  // While fetching, the exit signal is the only one that can be pending: start is refused.
  const void* userValue = nullptr;
  int timedOut = 0;
  if (MM_SignalQ_TimedWait(signalQueue, 0, &userValue, &timedOut) != 0 || timedOut != 0 ||
      userValue == nullptr || *static_cast<const uint32_t*>(userValue) != THREAD_EXIT_SIGNAL) {
    return false;
  }
  MM_LOG_ERROR("RTPDataSource:THREAD_EXIT_SIGNAL received");
  exitSignalTaken = true;
  return true;
}

bool RTPDataSource::acceptTimeoutPassed(uint64_t sinceMs) const {
  uint64_t nowMs = 0;
  MM_Time_GetTimeEx(&nowMs);
  // A clock set back (a test's) restarts nothing and never underflows.
  return nowMs >= sinceMs && nowMs - sinceMs >= receiverSettings.acceptTimeoutMs;
}

int RTPDataSource::receiveRTPPacket(unsigned char* buf) {
  MM_LOG_LOW("RTPDataSource:Polling over socket to recv RTP packet");
  ssize_t received;
  if (isTCP) {
    // Into the record being assembled, never past its end.
    unsigned char* target = buf;
    size_t room = RTP_PACKET_SIZE;
    if (tcpRecords != nullptr && buf == packetBuffer) {
      target = tcpRecords->writePosition();
      room = tcpRecords->writeRoom();
    }
    received = recvfrom(connectionFd, target, room, MSG_WAITALL, nullptr, nullptr);
  } else {
    // Whole datagrams: MSG_TRUNC flags one longer than the room (and makes Linux return its
    // real length), so a cut datagram is refused instead of being parsed as a shorter one.
    const size_t room = buf == packetBuffer ? datagramCapacity : RTP_PACKET_SIZE;
    iovec piece;
    piece.iov_base = buf;
    piece.iov_len = room;
    msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_name = &sourceAddress;
    message.msg_namelen = sizeof sourceAddress;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    received = recvmsg(socketFd, &message, MSG_TRUNC);
    datagramTruncated = received >= 0 && ((message.msg_flags & MSG_TRUNC) != 0 ||
                                          static_cast<size_t>(received) > room);
  }
  // The caller tells a timeout from a failure by errno; logging must not disturb it.
  const int error = errno;
  MM_LOG_LOW("RTPDataSource:recvfrom packet length recvd %d", static_cast<int>(received));
  errno = error;
  return static_cast<int>(received);
}

// ---- worker ----

int RTPDataSource::rtpThreadEntry(void* arg) {
  static_cast<RTPDataSource*>(arg)->rtpThreadWorker();
  return 0;
}

void RTPDataSource::rtpThreadWorker() {
  MM_LOG_ERROR("RTPDataSource:RTP worker thread started");
  for (;;) {
    const int32_t current = state.load(std::memory_order_acquire);
    const void* userValue = nullptr;
    // While fetching, only the exit signal can be pending (start is refused), and its flag
    // comes first (acquire pairs with the release in stop): without it there is nothing to poll.
    const bool nothingToPoll =
        current == STATE_FETCHING && !coalesceNext && !exitAsked.load(std::memory_order_acquire);
    int timedOut = nothingToPoll ? 1 : 0;
    const int waitMs = current == STATE_FETCHING ? 0 : kIdleWaitMs;
    // The coalescing wait is this poll of the signals made longer: a stop ends it at once.
    const int waited =
        nothingToPoll ? 0
        : current == STATE_FETCHING && coalesceNext
            ? MM_SignalQ_TimedWaitUs(signalQueue,
                                     static_cast<int>(receiverSettings.receiveCoalescingUs),
                                     &userValue, &timedOut)
            : MM_SignalQ_TimedWait(signalQueue, waitMs, &userValue, &timedOut);
    if (waited != 0)
      continue;
    if (timedOut != 0) {
      if (current == STATE_FETCHING && fetchData() != 0) {
        if (!exitSignalTaken)
          MM_LOG_ERROR("RTPDataSource:Error in fetchData. Stopping RTP thread");
        break;
      }
      continue;
    }
    if (userValue == nullptr)
      continue;
    const uint32_t value = *static_cast<const uint32_t*>(userValue);
    if (value == FETCH_DATA_SIGNAL) {
      MM_LOG_ERROR("RTPDataSource:FETCH_DATA_SIGNAL received");
      state.store(STATE_FETCHING, std::memory_order_release);
    } else if (value == THREAD_EXIT_SIGNAL) {
      MM_LOG_ERROR("RTPDataSource:THREAD_EXIT_SIGNAL received");
      break;
    } else {
      MM_LOG_ERROR("RTPDataSource:invalid signal %u", static_cast<unsigned>(value));
    }
  }
  MM_LOG_ERROR("RTPDataSource:Exiting RTP thread");
  // Stopped: the group is left now, not only when the receiver is destroyed.
  if (network != nullptr)
    leaveNetworkGroups(network, socketFd);
  // Nothing can close a gap any more: what waits in the reorder queue goes into the ring before
  // readers learn that the stream has ended, so its length then counts every byte received.
  if (rtpParser != nullptr) {
    rtpParser->releaseReaderWakeups();  // a stop may come between two full batches
    rtpParser->flushRTPPacketsQueue();
  }
  state.store(STATE_STOPPED, std::memory_order_release);
  // Readers waiting for more bytes learn of the end now, not at the end of their wait.
  if (rtpParser != nullptr)
    rtpParser->wakeReaders();
  MM_Thread_Exit(rtpThread, 0);
}

int RTPDataSource::fetchData() {
  if (isTCP && connectionFd < 0) {
    connectionFd = acceptTCPConnection(socketFd);
    if (connectionFd < 0) {
      if (!exitSignalTaken)
        MM_LOG_ERROR("RTPDataSource:Error in accepting TCP connection");
      return RTP_ERROR;
    }
    setSocketOptions(connectionFd);
    applyReceiveBufferSize(connectionFd);
    if (tcpRecords != nullptr)
      tcpRecords->reset(receiverSettings.tcpFraming);
    connectionDelivered = false;
  }
  if (recoverySession != nullptr) {
    // Both sockets and the schedule's next deadline: media, or RTCP and timers only.
    const int waited = waitInRecovery();
    if (waited <= 0)
      return waited == 0 ? RTP_OK : receiveFailure(EAGAIN);
  } else if (fecReceiver != nullptr) {
    // Media, the two FEC sockets, and the front gap's give-up time.
    const int waited = fecReceiver->waitForMedia(socketFd, receiveTimeoutMs);
    if (waited <= 0)
      return waited == 0 ? RTP_OK : receiveFailure(EAGAIN);
  }
  if (batch != nullptr)
    return fetchBatch();
  const int received = receiveRTPPacket(packetBuffer);
  const int error = errno;
  int result = RTP_OK;
  if (isTCP) {
    result = handleTcpReceive(received, error);
  } else if (received >= 0) {
    takeDatagram(packetBuffer, received, datagramTruncated, &sourceAddress);
  } else {
    result = receiveFailure(error);
  }
  if (result == RTP_OK && receiverSettings.reorderTimeoutMs != 0)
    checkReorderTimeout();
  // What this packet made due (a NACK for the gap it showed) goes out at once.
  if (recoverySession != nullptr)
    recoverySession->tick();
  return result;
}

int RTPDataSource::fetchBatch() {
  const int got = batch->receive(socketFd, datagramCapacity);
  coalesceNext = false;
  if (got < 0) {
    const int error = errno;
    rtpParser->releaseReaderWakeups();
    const int result = receiveFailure(error);
    if (result == RTP_OK && receiverSettings.reorderTimeoutMs != 0)
      checkReorderTimeout();
    return result;
  }
  // Each datagram as the one-datagram receive would have taken it, in arrival order. Readers
  // are woken once the socket is drained: a full batch is followed by the next one at once.
  if (got > 1)
    rtpParser->holdReaderWakeups();
  for (int i = 0; i < got; ++i) {
    const unsigned int at = static_cast<unsigned int>(i);
    takeDatagram(batch->data(at), static_cast<int>(batch->length(at)), batch->truncated(at),
                 batch->sender(at));
    if (receiverSettings.reorderTimeoutMs != 0)
      checkReorderTimeout();
  }
  const bool drained = static_cast<unsigned int>(got) < batch->slots();
  if (drained)
    rtpParser->releaseReaderWakeups();
  // The socket is empty: a wait now lets the next datagrams gather.
  coalesceNext = receiverSettings.receiveCoalescingUs != 0 && drained;
  // What the batch made due (NACKs for the gaps it showed) goes out at once.
  if (recoverySession != nullptr)
    recoverySession->tick();
  return RTP_OK;
}

void RTPDataSource::takeDatagram(unsigned char* data,
                                 int received,
                                 bool truncated,
                                 const sockaddr_storage* from) {
  if (received >= 1 && truncated) {
    refuseTruncatedDatagram(received);
  } else if (received >= 1) {
    handleDatagram(data, static_cast<unsigned int>(received), from);
  } else {
    // An empty datagram is no error and carries nothing.
    countOne(emptyDatagrams);
    MM_LOG_LOW("RTPDataSource:Ignoring an empty datagram");
  }
}

int RTPDataSource::receiveFailure(int error) {
  if (isRetryable(error)) {
    MM_LOG_ERROR("RTPDataSource:No data is available for %d ms", receiveTimeoutMs);
    return RTP_OK;
  }
  if (error == EINTR)
    return RTP_OK;  // a signal to the process is no reason to stop receiving
  MM_LOG_ERROR("RTPDataSource:Error %d in receiving data", error);
  return RTP_ERROR;
}

void RTPDataSource::handleDatagram(unsigned char* data,
                                   unsigned int length,
                                   const sockaddr_storage* from) {
  countOne(datagramsReceived);
  // The kernel may deliver a non-joined source's datagram (another socket of the host joined
  // the group for it): it never reaches the parser.
  if (sourceFilter != nullptr && !isJoinedSource(*sourceFilter, from)) {
    refuseUnjoinedSource(from);
    return;
  }
  if (framingInUse.load(std::memory_order_relaxed) != RTP_FRAMING_RTP) {
    handleOtherFraming(data, length, from);
    return;
  }
  // The parser follows one source, its sender's address and SSRC together.
  rtpParser->processRTPPacketFrom(data, length, from);
}

void RTPDataSource::handleOtherFraming(unsigned char* data,
                                       unsigned int length,
                                       const sockaddr_storage* from) {
  if (framingInUse.load(std::memory_order_relaxed) == RTP_FRAMING_AUTO) {
    const RTPFramingGuess guess = guessFraming(data, length);
    if (guess == RTP_GUESS_UNKNOWN) {
      refuseDatagram("is neither RTP carrying TS nor bare TS packets", length);
      return;
    }
    const RTPFraming found = guess == RTP_GUESS_RTP ? RTP_FRAMING_RTP : RTP_FRAMING_RAW_TS;
    MM_LOG_ERROR("RTPDataSource:Framing taken from the first datagram: %s",
                 found == RTP_FRAMING_RTP ? "RTP"
                                          : "bare TS (loss is estimated from the "
                                            "continuity counters)");
    framingInUse.store(found, std::memory_order_relaxed);
    if (found == RTP_FRAMING_RTP) {
      rtpParser->processRTPPacketFrom(data, length, from);
      return;
    }
  }
  handleRawTs(data, length, from);
}

void RTPDataSource::handleRawTs(unsigned char* data,
                                unsigned int length,
                                const sockaddr_storage* from) {
  if (!isWholeTsPackets(data, length)) {
    refuseDatagram("is not whole TS packets", length);
    return;
  }
  // No SSRC here: the first sender is the stream, as the RTP path locks its first source.
  if (!rawSenderLocked) {
    rawSender = *from;
    rawSenderLocked = true;
  } else if (!sameOrigin(&rawSender, from)) {
    countOne(rawForeignSenders);
    char foreign[INET6_ADDRSTRLEN + 8];
    formatOrigin(from, foreign, sizeof foreign);
    RTP_LOG_LIMITED(receiveLog, RTP_LOG_FOREIGN_SENDER,
                    "RTPDataSource:Dropping a bare TS datagram from %s: not the stream's sender",
                    foreign);
    return;
  }
  countOne(rawTsDatagrams);
  // Counted before the overwrite guard: the estimate is of what the network lost.
  const uint32_t missing = continuity->account(data, length);
  if (missing != 0) {
    ccErrorsEstimatedLost.store(ccErrorsEstimatedLost.load(std::memory_order_relaxed) + missing,
                                std::memory_order_relaxed);
  }
  rtpParser->appendPayload(data, length);
}

void RTPDataSource::refuseUnjoinedSource(const sockaddr_storage* from) {
  countOne(unjoinedSourceDatagrams);
  char foreign[INET6_ADDRSTRLEN + 8];
  formatOrigin(from, foreign, sizeof foreign);
  RTP_LOG_LIMITED(receiveLog, RTP_LOG_FOREIGN_SENDER,
                  "RTPDataSource:Dropping a datagram from %s: not a joined source", foreign);
}

void RTPDataSource::refuseDatagram(const char* why, unsigned int length) {
  countOne(refusedReceives);
  RTP_LOG_LIMITED(receiveLog, RTP_LOG_RECEIVE, "RTPDataSource:Dropping a %u-byte datagram that %s",
                  length, why);
}

void RTPDataSource::refuseTruncatedDatagram(int received) {
  countOne(datagramsReceived);
  countOne(refusedReceives);
  RTP_LOG_LIMITED(receiveLog, RTP_LOG_RECEIVE,
                  "RTPDataSource:Dropping a datagram of %d bytes: longer than the %u-byte receive "
                  "buffer",
                  received, static_cast<unsigned>(datagramCapacity));
}

int RTPDataSource::handleTcpReceive(int received, int error) {
  if (tcpRecords == nullptr)
    return RTP_ERROR;
  if (received > 0) {
    const RTPTcpRecords::Event event = tcpRecords->commit(static_cast<uint32_t>(received));
    if (event == RTPTcpRecords::RECORD_READY) {
      connectionDelivered = true;
      deliverRecord(packetBuffer, tcpRecords->recordLength());
    } else if (event == RTPTcpRecords::FRAME_SKIPPED) {
      countOne(refusedReceives);
      RTP_LOG_LIMITED(receiveLog, RTP_LOG_RECEIVE,
                      "RTPDataSource:Skipping a TCP frame of %u bytes: longer than the %u-byte "
                      "receive unit",
                      static_cast<unsigned>(tcpRecords->lastFrameLength()),
                      static_cast<unsigned>(kDatagramCapacity));
    } else {
      // The peer paused inside a record: keep its bytes, the next receives complete it.
      MM_LOG_LOW("RTPDataSource:Holding %u bytes of an incomplete TCP record",
                 static_cast<unsigned>(tcpRecords->pendingBytes()));
    }
    return connectionDelivered ? RTP_OK : awaitFirstRecord();
  }
  if (received < 0 && (isRetryable(error) || error == EINTR)) {
    const int result = receiveFailure(error);
    return connectionDelivered ? result : awaitFirstRecord();
  }
  if (!connectionDelivered) {
    // A port scan or a failed attempt, not the stream: its sender may be next in the backlog.
    if (received == 0) {
      MM_LOG_ERROR(
          "RTPDataSource:TCP peer closed the connection before sending a complete "
          "record");
    } else {
      MM_LOG_ERROR("RTPDataSource:Error %d on a TCP connection before a complete record", error);
    }
    abandonConnection();
    return RTP_OK;
  }
  // The connection is over: a last shorter record still carries stream bytes.
  const uint32_t held = tcpRecords->pendingBytes();
  const uint32_t last = tcpRecords->finish();
  if (last != 0) {
    deliverRecord(packetBuffer, last);
  } else {
    reportIncompleteRecord(held);
  }
  // No later packet can close a gap now: what waits in the reorder queue goes into the ring, so
  // the stream's length counts it once the worker has ended.
  rtpParser->flushRTPPacketsQueue();
  if (received == 0) {
    MM_LOG_ERROR("RTPDataSource:TCP peer closed the connection");
    return RTP_ERROR;
  }
  return receiveFailure(error);
}

void RTPDataSource::deliverRecord(unsigned char* data, unsigned int length) {
  countOne(datagramsReceived);
  rtpParser->processRTPPacket(data, length);
}

void RTPDataSource::reportIncompleteRecord(uint32_t held) {
  if (held == 0)
    return;
  MM_LOG_ERROR(
      "RTPDataSource:Dropping %u bytes of an incomplete TCP record at the end of the "
      "connection",
      static_cast<unsigned>(held));
}

int RTPDataSource::awaitFirstRecord() {
  // The accept timeout again, for this peer: a silent one must not hold the port for good.
  if (!acceptTimeoutPassed(connectionAcceptedMs))
    return RTP_OK;
  MM_LOG_ERROR("RTPDataSource:No complete TCP record in %u ms; dropping the connection",
               static_cast<unsigned>(receiverSettings.acceptTimeoutMs));
  abandonConnection();
  return RTP_OK;
}

void RTPDataSource::abandonConnection() {
  reportIncompleteRecord(tcpRecords->pendingBytes());
  close(connectionFd);
  connectionFd = -1;
  MM_LOG_ERROR("RTPDataSource:Accepting another TCP connection");
}

void RTPDataSource::checkReorderTimeout() {
  const long long oldest = rtpParser->getOldestQueuedTimeMs();
  if (oldest < 0)
    return;
  uint64_t nowMs = 0;
  MM_Time_GetTimeEx(&nowMs);
  const long long waited = static_cast<long long>(nowMs) - oldest;
  if (waited < static_cast<long long>(receiverSettings.reorderTimeoutMs))
    return;
  // Only the front gap is given up; a later gap keeps waiting for its own packet.
  MM_LOG_ERROR(
      "RTPDataSource:Releasing the reorder queue past its front gap: the oldest packet "
      "behind it waited %lld ms",
      waited);
  const int givenUp = rtpParser->expireFrontGaps(receiverSettings.reorderTimeoutMs);
  reorderTimeoutFlushes.store(reorderTimeoutFlushes.load(std::memory_order_relaxed) + givenUp,
                              std::memory_order_relaxed);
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
  if (localFile != nullptr)
    return readLocalFile(offset, buffer, size);
  const long long available = rtpParser->getNumBytesAvailable();
  // offset + size could overflow; available - size cannot.
  if (offset > available - static_cast<long long>(size)) {
    MM_LOG_ERROR(
        "RTPDataSource:readAt data is not available,requested offset %lld, size %d, "
        "Downloaded bytes %lld",
        offset, static_cast<int>(size), available);
    return 0;
  }
  return rtpParser->read(offset, buffer, size);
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
  if (current == STATE_UNINITIALIZED)
    return RTP_ERROR;
  if (size == nullptr) {
    MM_LOG_ERROR("RTPDataSource:getSize refused: the out-pointer is null");
    return RTP_ERROR;
  }
  *size = localFile != nullptr ? -1 : rtpParser->getNumBytesAvailable();
  if (current == STATE_STOPPED) {
    MM_LOG_ERROR("RTPDataSource:getSize returning ERROR_END_OF_STREAM");
    return ERROR_END_OF_STREAM;
  }
  return RTP_OK;
}

int RTPDataSource::waitForSize(long long length, int timeoutMs, long long* size) {
  uint64_t startMs = 0;
  MM_Time_GetTimeEx(&startMs);
  for (;;) {
    const int status = getSize(size);
    if (status != RTP_OK || localFile != nullptr || *size > length)
      return status;
    uint64_t nowMs = 0;
    MM_Time_GetTimeEx(&nowMs);
    const uint64_t waited = nowMs >= startMs ? nowMs - startMs : 0;
    if (timeoutMs <= 0 || waited >= static_cast<uint64_t>(timeoutMs))
      return status;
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
  if (stats.tailOffset >= 0)
    *offset = stats.headOffset >= 0 ? stats.headOffset : 0;
  return RTP_OK;
}

long long RTPDataSource::getRTPRefereceTime() {
  if (rtpParser == nullptr)
    return -1;
  return rtpParser->getRTPReferenceTimeStamp();
}

void RTPDataSource::getStatistics(RTPStatistics* stats) const {
  if (stats == nullptr)
    return;
  if (rtpParser != nullptr) {
    rtpParser->getStatistics(stats);
  } else {
    memset(stats, 0, sizeof *stats);
    stats->headOffset = -1;
    stats->tailOffset = -1;
    stats->maxReadOffset = -1;
  }
  stats->datagramsReceived = datagramsReceived.load(std::memory_order_relaxed);
  stats->emptyDatagrams = emptyDatagrams.load(std::memory_order_relaxed);
  stats->reorderTimeoutFlushes = reorderTimeoutFlushes.load(std::memory_order_relaxed);
  stats->socketReceiveBuffer = socketReceiveBuffer.load(std::memory_order_relaxed);
  stats->invalidPackets += refusedReceives.load(std::memory_order_relaxed);
  stats->tcpAcceptTimeouts = tcpAcceptTimeouts.load(std::memory_order_acquire);
  stats->foreignSenderPackets += rawForeignSenders.load(std::memory_order_relaxed);
  stats->framing = framingInUse.load(std::memory_order_relaxed);
  stats->rawTsDatagrams = rawTsDatagrams.load(std::memory_order_relaxed);
  stats->ccErrorsEstimatedLost = ccErrorsEstimatedLost.load(std::memory_order_relaxed);
  stats->unjoinedSourceDatagrams = unjoinedSourceDatagrams.load(std::memory_order_relaxed);
}

int RTPDataSource::getLocalPort() const {
  if (socketFd < 0)
    return -1;
  sockaddr_storage address;
  memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  if (getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  // Both families keep the port at the same place, but say which is read.
  if (address.ss_family == AF_INET6) {
    return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port));
  }
  return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port));
}

}  // namespace android
