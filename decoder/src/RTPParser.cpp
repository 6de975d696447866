// The depacketiser's object (its stages made and released, its statistics), the RTP clock, and
// the hand-overs to the payload ring (ring/RTPRing), the dump of what is appended included.
#include "RTPParser.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "RTPBytes.h"
#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "pipeline/RTPSequenceCheck.h"
#include "pipeline/RTPSourceProbation.h"
#include "pipeline/RTPSourceWatch.h"
#include "repair/RTPRecovery.h"
#include "repair/RTPRecoveryRepair.h"
#include "repair/RTPReorderRepair.h"
#include "ring/RTPRing.h"

namespace android {

// The ring gets the address of this constant in init(), not its value, so it has to stay an object
// with static storage.
const uint32_t RTPParser::DATA_AVAILABLE_SIGNAL = 1;

namespace {

// ---- debugging aids' paths ----
// Plain arrays with constant initialisers: usable before any static constructor has run.
constexpr size_t kMaxPathLength = 1024;
// These three defaults hold until setRTPDebugFilePaths() replaces them. Creating this dump marker
// is what turns dumping on, because applyDumpSwitch() only tests whether it can be opened.
char gDumpEnablePath[kMaxPathLength] = "/data/dumpenable";
char gDumpFilePath[kMaxPathLength] = "/data/rtpdump.ts";
char gLocalPlaybackPath[kMaxPathLength] = "/data/play_local.ts";

// Leaves the target as it was when the path is null or does not fit, so an array always holds a
// whole, terminated string. With 1024 bytes per array, a path of 1023 characters is stored and one
// of 1024 is refused, since the terminator needs the last byte.
void storePath(char* target, const char* path) {
  if (path == nullptr)
    return;
  const size_t length = strlen(path);
  if (length >= kMaxPathLength) {
    MM_LOG_ERROR("RTPParser:debug file path of %u bytes is too long, keeping %s",
                 static_cast<unsigned>(length), target);
    return;
  }
  // The extra byte copies the terminator, which also cuts off what is left of a longer earlier
  // path.
  memcpy(target, path, length + 1);
}

}  // namespace

// Takes each path on its own: a null argument or one that is too long keeps that path and still
// lets the others change. The dump paths are read while a parser is constructed, so a change
// affects only parsers made afterwards. The arrays have no lock, so set them before other threads
// make parsers.
void setRTPDebugFilePaths(const char* dumpEnablePath,
                          const char* dumpFilePath,
                          const char* localPlaybackPath) {
  storePath(gDumpEnablePath, dumpEnablePath);
  storePath(gDumpFilePath, dumpFilePath);
  storePath(gLocalPlaybackPath, localPlaybackPath);
}
// Returns the array itself, not a copy: a pointer kept by the caller shows the new text after a
// later setRTPDebugFilePaths().
const char* getRTPDumpEnablePath() {
  return gDumpEnablePath;
}
const char* getRTPDumpFilePath() {
  return gDumpFilePath;
}
const char* getRTPLocalPlaybackPath() {
  return gLocalPlaybackPath;
}

// ---- parser object ----

RTPParser* RTPParser::create(long type) {
  MM_LOG_TRACE("RTPParser:create");
  // Only MPEG-2 TS is accepted; any other type ends here with nullptr, before anything is
  // allocated.
  if (type != RTP_PAYLOAD_MPEG2TS) {
    MM_LOG_ERROR("RTPParser:Invalid/Unsupported RTP payload type - %d", static_cast<int>(type));
    return nullptr;
  }
  MM_LOG_TRACE("RTPParser:creating RTP Parser for RTP_PAYLOAD_MPEG2TS");
  RTPParser* parser = new (std::nothrow) RTPParser(RTP_PAYLOAD_MPEG2TS);
  // The constructor has no return value and its allocations do not throw, so a failed one shows
  // only as a null member. The three tested here are needed for every packet, and later methods
  // use ring without a null check. The optional helpers from initAdmission() are not tested,
  // because a parser can work without them.
  if (parser != nullptr &&
      (parser->sequenceCheck == nullptr || parser->reorder == nullptr || parser->ring == nullptr)) {
    // The destructor has to cope with a half-built parser because of this path. The parser has not
    // been through MM_New yet, so plain delete is enough.
    delete parser;
    parser = nullptr;
  }
  if (parser == nullptr) {
    MM_LOG_ERROR("RTPParser:out of memory making the parser");
    return nullptr;
  }
  return MM_New(RTPParser, parser);
}

// Runs to the end even when an allocation fails, so what it calls must accept null stages until
// create() has checked them. The -1 and NO_RTP_TIME values mean that no source and no timestamp
// has been seen yet.
RTPParser::RTPParser(RTPPayloadType type)
    : ring(new (std::nothrow) RTPRing()),
      payloadType(type),
      lastSeqNum(0),
      ssrc(-1),
      refRTPTicks(NO_RTP_TIME),
      lastRTPTicks(NO_RTP_TIME),
      lastSysTimeUs(-1),
      statsEnabled(true),
      totalPackets(0),
      outOfOrderPackets(0),
      invalidPackets(0),
      droppedPackets(0),
      criticalSection(0),
      dumpFile(nullptr),
      callsUntilStatistics(STATISTICS_INTERVAL),
      duplicatePackets(0),
      overwriteDiscards(0),
      queuedCount(0),
      reorderedPackets(0),
      latePackets(0),
      duplicateCopies(0),
      sourceChanges(0),
      probationDiscards(0),
      sequenceJumps(0),
      foreignSenderPackets(0),
      sourceHasOrigin(false),
      sourceOrigin(),
      sourceTimeoutMs(0),
      lastSourceUs(0),
      probationPackets(2),
      probation(nullptr),
      foreignReported(false),
      lastForeignReportMs(0),
      foreignSinceReport(0),
      logLimiter(nullptr),
      arrivalUs(0),
      jitterPrimed(false),
      jitterLastTimestamp(0),
      jitterLastArrivalUs(0),
      jitterScaled(0),
      maxJitterScaled(0),
      publishedJitter(0),
      publishedMaxJitter(0) {
  MM_LOG_TRACE("RTPParser:constructor");
  // Every packet goes through these: create() makes no parser without them.
  sequenceCheck = new (std::nothrow) RTPSequenceCheck();
  // The order matters: init() uses the reorder stage, so the stages are made first, and it sets
  // dumpFile to null, so applyDumpSwitch() comes last. The other way round, an open dump file
  // would be forgotten without being closed.
  makeStages();
  init();
  initAdmission();
  applyDumpSwitch();
}

void RTPParser::initAdmission() {
  // Probation and the held jump; without this memory sources lock on their first packet and
  // jumps are dropped, and without the limiter per-packet lines are not printed.
  RTPSourceProbation* candidates = new (std::nothrow) RTPSourceProbation();
  if (candidates != nullptr) {
    // What goes through MM_New here has to go through MM_Delete before its delete in the
    // destructor. The sequence check is made with plain new and is deleted without that step.
    probation = MM_New(RTPSourceProbation, candidates);
    probation->init();
  }
  if (sequenceCheck != nullptr)
    sequenceCheck->init();
  RTPSourceWatch* sourceWatch = new (std::nothrow) RTPSourceWatch();
  if (sourceWatch != nullptr) {
    watch = MM_New(RTPSourceWatch, sourceWatch);
    watch->init();
  }
  RTPLogLimiter* limiter = new (std::nothrow) RTPLogLimiter();
  if (limiter != nullptr)
    logLimiter = MM_New(RTPLogLimiter, limiter);
}

// Meant to run once per parser, from the constructor: it creates the lock that the destructor
// releases, and it overwrites dumpFile without closing it.
void RTPParser::init() {
  // The stage may be null here, because create() tests for it only after the constructor has
  // returned.
  if (reorder != nullptr)
    reorder->allocateSlots();
  ssrc = -1;
  refRTPTicks = NO_RTP_TIME;
  lastRTPTicks = NO_RTP_TIME;
  lastSysTimeUs = -1;
  totalPackets.store(0, std::memory_order_relaxed);
  callsUntilStatistics = STATISTICS_INTERVAL;
  outOfOrderPackets.store(0, std::memory_order_relaxed);
  invalidPackets.store(0, std::memory_order_relaxed);
  resetRefusals();
  droppedPackets.store(0, std::memory_order_relaxed);
  dumpFile = nullptr;
  statsEnabled = true;
  criticalSection = 0;

  if (MM_CriticalSection_Create(&criticalSection) != 0) {
    MM_LOG_ERROR("RTPParser:Error in CS creation");
  }
  // The ring's signal queue and signal come after the lock, as they always have.
  if (ring != nullptr)
    ring->init(&DATA_AVAILABLE_SIGNAL);
}

void RTPParser::applyDumpSwitch() {
  // Only whether the marker opens matters; its content is never read.
  FILE* marker = fopen(getRTPDumpEnablePath(), "rb");
  if (marker == nullptr)
    return;
  // Mode "wb" empties an existing file, so each parser made while the marker exists starts the
  // dump again. If the open fails, dumpFile stays null and payload goes to the ring without a
  // dump.
  dumpFile = fopen(getRTPDumpFilePath(), "wb");
  if (dumpFile == nullptr)
    MM_LOG_ERROR("RTPParser:Dump file fopen failed");
  fclose(marker);
}

void RTPParser::printStatistics() {
  if (!statsEnabled)
    return;
  MM_LOG_TRACE(
      "RTPParser:statistics:totalpackets %lld, packets dropped %lld, out of orderPackets %lld, "
      "InvalidPackets %lld",
      static_cast<long long>(totalPackets.load(std::memory_order_relaxed)),
      static_cast<long long>(droppedPackets.load(std::memory_order_relaxed)),
      static_cast<long long>(outOfOrderPackets.load(std::memory_order_relaxed)),
      static_cast<long long>(invalidPackets.load(std::memory_order_relaxed)));
  MM_LOG_TRACE("RTPParser:head offset %lld,tail offser %lld", static_cast<long long>(ring->head()),
               static_cast<long long>(ring->tail()));
}

// Also runs on a parser that create() gives up on, so each optional part is tested before
// MM_Delete, while plain delete accepts null by itself. No other thread may still be reading from
// the ring or asking for statistics.
RTPParser::~RTPParser() {
  MM_LOG_TRACE("RTPParser:destructor");
  delete ring;
  delete reorder;
  delete recoveryStage;
  releaseStageOutput();
  MM_CriticalSection_Release(criticalSection);
  if (dumpFile != nullptr)
    fclose(dumpFile);
  // Queued packets are not delivered here: the receiver flushes before it destroys the parser.
  delete sequenceCheck;
  if (probation != nullptr) {
    MM_Delete(probation);
    delete probation;
  }
  if (watch != nullptr) {
    MM_Delete(watch);
    delete watch;
  }
  if (logLimiter != nullptr) {
    MM_Delete(logLimiter);
    delete logLimiter;
  }
  if (recovery != nullptr) {
    MM_Delete(recovery);
    delete recovery;
  }
  releaseFec();
  releasePaths();
}

// Callable while packets are being processed. Each counter is loaded on its own with relaxed
// order, so every value is whole, but the set is not one instant: a packet counted between two
// loads may show in one field and not in another.
void RTPParser::getStatistics(RTPStatistics* stats) const {
  if (stats == nullptr)
    return;
  stats->totalPackets = totalPackets.load(std::memory_order_relaxed);
  stats->droppedPackets = droppedPackets.load(std::memory_order_relaxed);
  stats->outOfOrderPackets = outOfOrderPackets.load(std::memory_order_relaxed);
  stats->invalidPackets = invalidPackets.load(std::memory_order_relaxed);
  stats->duplicatePackets = duplicatePackets.load(std::memory_order_relaxed);
  stats->overwriteDiscards = overwriteDiscards.load(std::memory_order_relaxed);
  stats->queuedPackets = queuedCount.load(std::memory_order_relaxed);
  stats->reordered = reorderedPackets.load(std::memory_order_relaxed);
  stats->late = latePackets.load(std::memory_order_relaxed);
  stats->duplicates = duplicateCopies.load(std::memory_order_relaxed);
  // Refused packets consume their numbers, so every number found missing was never received.
  stats->lost = stats->droppedPackets;
  stats->sourceChanges = sourceChanges.load(std::memory_order_relaxed);
  stats->probationDiscards = probationDiscards.load(std::memory_order_relaxed);
  stats->sequenceJumps = sequenceJumps.load(std::memory_order_relaxed);
  stats->sequenceRestarts = sequenceRestarts.load(std::memory_order_relaxed);
  stats->secondSenderPackets = secondSenderPackets.load(std::memory_order_relaxed);
  stats->replayedPackets = replayedPackets.load(std::memory_order_relaxed);
  stats->disallowedSourceDatagrams = 0;  // filled by the receiver
  ring->fillStatistics(stats);
  // Filled by the receiver.
  stats->datagramsReceived = 0;
  stats->emptyDatagrams = 0;
  stats->foreignSenderPackets = foreignSenderPackets.load(std::memory_order_relaxed);
  stats->reorderTimeoutFlushes = 0;
  stats->socketReceiveBuffer = -1;
  stats->tcpAcceptTimeouts = 0;
  stats->jitterUs = jitterMicroseconds(publishedJitter.load(std::memory_order_relaxed));
  stats->maxJitterUs = jitterMicroseconds(publishedMaxJitter.load(std::memory_order_relaxed));
  stats->framing = 0;  // RTP_FRAMING_RTP: a parser alone only takes RTP
  stats->rawTsDatagrams = 0;
  stats->ccErrorsEstimatedLost = 0;
  stats->unjoinedSourceDatagrams = 0;
  stats->hostDroppedPackets = 0;
  stats->fecHostDroppedPackets = 0;
  stats->receiveBufferRequested = 0;
  stats->receiveBufferGranted = -1;
  // Pairs with the release store in enableRecovery: a state seen is a whole one.
  const RTPRecoveryState* r = publishedRecovery.load(std::memory_order_acquire);
  // While recovery was never enabled there is no state to read, and its fields are reported as 0.
  const bool on = r != nullptr;
  stats->recoveredPackets = on ? r->recovered.load(std::memory_order_relaxed) : 0;
  stats->nackedPackets = on ? r->nacked.load(std::memory_order_relaxed) : 0;
  stats->nackPacketsSent = on ? r->nackPacketsSent.load(std::memory_order_relaxed) : 0;
  stats->retransmissionsReceived = on ? r->retransmissions.load(std::memory_order_relaxed) : 0;
  stats->retransmissionsDuplicate =
      on ? r->retransmissionsDuplicate.load(std::memory_order_relaxed) : 0;
  stats->retransmissionsLate = on ? r->retransmissionsLate.load(std::memory_order_relaxed) : 0;
  // What is still missing although recovery was on. With 5 dropped packets, lost is 5 either way,
  // while residualLost is 5 with recovery and 0 without it.
  stats->residualLost = on ? stats->droppedPackets : 0;
  stats->rttUs = on ? r->rttUs.load(std::memory_order_relaxed) : 0;
  stats->recoveryBufferFill = on ? r->held.load(std::memory_order_relaxed) : 0;
  stats->recoveryOverflowGaps = on ? r->overflowGaps.load(std::memory_order_relaxed) : 0;
  stats->senderRtcpPackets = on ? r->senderRtcp.load(std::memory_order_relaxed) : 0;
  stats->recoveryQueueSlots = on ? r->queueSlots.load(std::memory_order_relaxed) : 0;
  stats->measuredPacketRate = on ? r->publishedRate.load(std::memory_order_relaxed) : 0;
  stats->recoveryLongestWaitUs = on ? r->longestWaitUs.load(std::memory_order_relaxed) : 0;
  fillFecStatistics(stats);
  fillPathStatistics(stats);
  fillRefusalStatistics(stats);
}

// ---- payload ring: hand-overs ----

int RTPParser::allocatePayloadBuffer(unsigned int size) {
  return ring->allocate(size);
}

bool RTPParser::wouldOverwriteUnread(uint64_t bytes) const {
  return ring->wouldOverwriteUnread(bytes);
}

// Does not ask whether unread bytes would be overwritten. A caller that must keep them asks first,
// as appendPayload() does.
void RTPParser::pushPayload(rtp_packet* pkt) {
  if (pkt == nullptr)
    return;
  // Without a dump file, the usual case, payload goes straight to the ring. The file work sits in
  // a separate function that is kept from being inlined, so this path stays small.
  if (dumpFile == nullptr)
    return ring->append(pkt->payload, pkt->payloadLen);
  dumpAndAppend(*pkt);
}

__attribute__((noinline)) void RTPParser::dumpAndAppend(const rtp_packet& pkt) {
  // The dump is of what the ring is given: nothing while it has no storage to take it.
  if (pkt.payloadLen != 0 && ring->hasStorage())
    fwrite(pkt.payload, 1, pkt.payloadLen, dumpFile);
  ring->append(pkt.payload, pkt.payloadLen);
}

// Takes the buffer whole or not at all: if it would run over unread data, nothing is appended and
// RTP_ERROR is returned.
int RTPParser::appendPayload(unsigned char* buf, unsigned int len) {
  if (wouldOverwriteUnread(len)) {
    refuseOverwrite();
    return RTP_ERROR;
  }
  // Lives only for this call. pushPayload() uses just the payload pointer and length, so the
  // remaining fields can stay zero.
  rtp_packet record{};
  record.payloadType = RTP_PAYLOAD_MPEG2TS;
  record.payload = buf;
  record.payloadLen = len;
  pushPayload(&record);
  return RTP_OK;
}

bool RTPParser::isUnReadDataOverWritten(rtp_packet* pkt) {
  if (pkt == nullptr)
    return false;
  // An empty payload cannot overwrite anything, so for length 0 the answer is instead whether the
  // ring holds unread data at all.
  if (pkt->payloadLen == 0)
    return ring->holdsUnread();
  return wouldOverwriteUnread(pkt->payloadLen);
}

long long RTPParser::getNumBytesAvailable() {
  return ring->bytesAvailable();
}

bool RTPParser::waitForLength(long long length, int timeoutMs) {
  return ring->waitForLength(length, timeoutMs);
}

void RTPParser::wakeReaders() {
  ring->wakeReaders();
}
void RTPParser::holdReaderWakeups() {
  ring->holdReaderWakeups();
}
void RTPParser::releaseReaderWakeups() {
  ring->releaseReaderWakeups();
}

int RTPParser::read(long long offset, void* buffer, unsigned int size) {
  return ring->read(offset, buffer, size);
}

// Returns the range as up to two pieces, to be read in order, because it may run past the end of
// the ring's storage and go on at its start. The caller gets pointers instead of a copy; the
// return value is the number of bytes the ring reports.
unsigned int RTPParser::peek(long long offset,
                             unsigned int size,
                             const unsigned char* data[2],
                             unsigned int length[2]) {
  RTPRing::Spans spans;
  const uint32_t got = ring->peek(offset, size, &spans);
  data[0] = spans.first;
  length[0] = spans.firstLength;
  data[1] = spans.second;
  length[1] = spans.secondLength;
  return got;
}

bool RTPParser::peekIntact(long long offset, unsigned int size) {
  return ring->peekIntact(offset, size);
}

int RTPParser::getRecvDataPositions(unsigned char** pos1,
                                    long* len1,
                                    unsigned char** pos2,
                                    long* len2) {
  return ring->getRecvDataPositions(pos1, len1, pos2, len2);
}

// Second half of receiving straight into the ring: getRecvDataPositions() gives the places to
// write to, and this call then reports how many bytes arrived.
int RTPParser::processRecvDataVector(unsigned int len) {
  // Starts zeroed, so if the ring fills in nothing, the first length stays 0 and nothing is
  // dumped.
  RTPRing::Spans taken{};
  const int rc = ring->processRecvDataVector(len, &taken);
  // Here the bytes are already in the ring, so the dump is written from the pieces it took, in
  // stream order. For example, 1500 bytes with 1000 left before the end of storage are written as
  // 1000 and then 500.
  if (dumpFile != nullptr && taken.firstLength != 0) {
    fwrite(taken.first, 1, taken.firstLength, dumpFile);
    if (taken.secondLength != 0)
      fwrite(taken.second, 1, taken.secondLength, dumpFile);
  }
  return rc;
}

// ---- RTP clock ----

long long RTPParser::getCurrentSystemTimeMicroS() {
  uint64_t nowMs = 0;
  MM_Time_GetTimeEx(&nowMs);
  // The clock counts milliseconds, so the result moves in steps of 1000: 1234 ms gives 1234000.
  // The cast comes first so that the product is signed 64-bit.
  return static_cast<long long>(nowMs) * 1000;
}

// Ticks and arrival time are stored under one lock, so a reader holding it sees a matching pair.
void RTPParser::updateRTPTimeStamp(long long ts) {
  MM_CriticalSection_Enter(criticalSection);
  lastRTPTicks = static_cast<int64_t>(ts);
  lastSysTimeUs = getCurrentSystemTimeMicroS();
  // Only the first timestamp after init() becomes the reference; later ones move lastRTPTicks
  // alone.
  if (refRTPTicks == NO_RTP_TIME)
    refRTPTicks = lastRTPTicks;
  MM_CriticalSection_Leave(criticalSection);
}

// Converts the latest timestamp, not refRTPTicks. The ticks are copied under the lock and
// converted after it, which keeps the lock short. Before the first update, NO_RTP_TIME is what
// reaches rtpTimeUs().
long long RTPParser::getRTPReferenceTimeStamp() {
  MM_CriticalSection_Enter(criticalSection);
  const int64_t ticks = lastRTPTicks;
  MM_CriticalSection_Leave(criticalSection);
  return rtpTimeUs(ticks);
}

}  // namespace android
