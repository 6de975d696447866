// The depacketiser: RTP header checks, packet admission, the reorder queue, the RTP clock,
// the payload ring that readers address by stream offset, and the direct-receive path.
#include "RTPParser.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "RTPBytes.h"
#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "repair/RTPRecovery.h"
#include "pipeline/RTPSourceProbation.h"
#include "mm_log.h"
#include "pipeline/RTPSequenceCheck.h"
#include "repair/RTPRecoveryRepair.h"
#include "repair/RTPReorderRepair.h"
#include "mm_osal.h"

namespace android {

const uint32_t RTPParser::DATA_AVAILABLE_SIGNAL = 1;

namespace {

// ---- debugging aids' paths ----
// Plain arrays with constant initialisers: usable before any static constructor has run.
constexpr size_t kMaxPathLength = 1024;
char gDumpEnablePath[kMaxPathLength] = "/data/dumpenable";
char gDumpFilePath[kMaxPathLength] = "/data/rtpdump.ts";
char gLocalPlaybackPath[kMaxPathLength] = "/data/play_local.ts";

void storePath(char* target, const char* path) {
  if (path == nullptr) return;
  const size_t length = strlen(path);
  if (length >= kMaxPathLength) {
    MM_LOG_ERROR("RTPParser:debug file path of %u bytes is too long, keeping %s",
                 static_cast<unsigned>(length), target);
    return;
  }
  memcpy(target, path, length + 1);
}

constexpr int64_t kReadDeadlineUs = 15000000;

// (index + by) mod capacity for by <= capacity: one compare instead of a division, and no sum
// that could overflow 32 bits.
uint32_t advanceRingIndex(uint32_t index, uint32_t by, uint32_t capacity) {
  const uint32_t room = capacity - index;
  return by < room ? index + by : by - room;
}

}  // namespace

void setRTPDebugFilePaths(const char* dumpEnablePath, const char* dumpFilePath,
                          const char* localPlaybackPath) {
  storePath(gDumpEnablePath, dumpEnablePath);
  storePath(gDumpFilePath, dumpFilePath);
  storePath(gLocalPlaybackPath, localPlaybackPath);
}
const char* getRTPDumpEnablePath() { return gDumpEnablePath; }
const char* getRTPDumpFilePath() { return gDumpFilePath; }
const char* getRTPLocalPlaybackPath() { return gLocalPlaybackPath; }

// ---- parser object ----

RTPParser* RTPParser::create(long type) {
  MM_LOG_ERROR("RTPParser:create");
  if (type != RTP_PAYLOAD_MPEG2TS) {
    MM_LOG_ERROR("RTPParser:Invalid/Unsupported RTP payload type - %d", static_cast<int>(type));
    return nullptr;
  }
  MM_LOG_ERROR("RTPParser:creating RTP Parser for RTP_PAYLOAD_MPEG2TS");
  RTPParser* parser = new (std::nothrow) RTPParser(RTP_PAYLOAD_MPEG2TS);
  if (parser != nullptr && (parser->sequenceCheck == nullptr || parser->reorder == nullptr)) {
    delete parser;
    parser = nullptr;
  }
  if (parser == nullptr) {
    MM_LOG_ERROR("RTPParser:out of memory making the parser");
    return nullptr;
  }
  return MM_New(RTPParser, parser);
}

RTPParser::RTPParser(RTPPayloadType type)
    : payloadBuffer(nullptr),
      payloadBufferSize(0),
      headOffset(-1),
      tailOffset(-1),
      payloadType(type),
      lastSeqNum(0),
      ssrc(-1),
      refRTPTimeUs(-1),
      lastRTPTimeUs(-1),
      lastSysTimeUs(-1),
      statsEnabled(true),
      totalPackets(0),
      outOfOrderPackets(0),
      invalidPackets(0),
      droppedPackets(0),
      criticalSection(0),
      signalQueue(0),
      dataAvailableSignal(0),
      wakeupsHeld(false),
      wakeupPending(false),
      recvPos1(-1),
      recvPos2(-1),
      recvLen1(0),
      recvLen2(0),
      recvPlanTail(-1),
      dumpFile(nullptr),
      maxReadOffset(-1),
      tailIndex(0),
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
  MM_LOG_ERROR("RTPParser:constructor");
  // Every packet goes through these: create() makes no parser without them.
  sequenceCheck = new (std::nothrow) RTPSequenceCheck();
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
    probation = MM_New(RTPSourceProbation, candidates);
    probation->init();
  }
  if (sequenceCheck != nullptr) sequenceCheck->init();
  RTPLogLimiter* limiter = new (std::nothrow) RTPLogLimiter();
  if (limiter != nullptr) logLimiter = MM_New(RTPLogLimiter, limiter);
}

void RTPParser::init() {
  if (reorder != nullptr) reorder->allocateSlots();
  ssrc = -1;
  headOffset.store(-1, std::memory_order_relaxed);
  tailOffset.store(-1, std::memory_order_relaxed);
  tailIndex = 0;
  recvPos1 = -1;
  recvPos2 = -1;
  recvPlanTail = -1;
  refRTPTimeUs = -1;
  lastRTPTimeUs = -1;
  lastSysTimeUs = -1;
  maxReadOffset.store(-1, std::memory_order_relaxed);
  totalPackets.store(0, std::memory_order_relaxed);
  callsUntilStatistics = STATISTICS_INTERVAL;
  outOfOrderPackets.store(0, std::memory_order_relaxed);
  invalidPackets.store(0, std::memory_order_relaxed);
  droppedPackets.store(0, std::memory_order_relaxed);
  payloadBufferSize = 0;
  payloadBuffer = nullptr;
  recvLen1 = 0;
  recvLen2 = 0;
  dumpFile = nullptr;
  statsEnabled = true;
  criticalSection = 0;

  if (MM_CriticalSection_Create(&criticalSection) != 0) {
    MM_LOG_ERROR("RTPParser:Error in CS creation");
  }
  if (MM_SignalQ_Create(&signalQueue) != 0) {
    MM_LOG_ERROR("RTPParser:error in creating signal queue");
    return;
  }
  // Broadcast: every reader waiting for bytes is woken by the append that brings them.
  if (MM_Signal_Create(signalQueue, &DATA_AVAILABLE_SIGNAL, MM_SIGNAL_BROADCAST,
                       &dataAvailableSignal) != 0) {
    MM_LOG_ERROR("RTPParser:error in creating signal queue");
  }
}

void RTPParser::applyDumpSwitch() {
  // Only whether the marker opens matters; its content is never read.
  FILE* marker = fopen(getRTPDumpEnablePath(), "rb");
  if (marker == nullptr) return;
  dumpFile = fopen(getRTPDumpFilePath(), "wb");
  if (dumpFile == nullptr) MM_LOG_ERROR("RTPParser:Dump file fopen failed");
  fclose(marker);
}

void RTPParser::printStatistics() {
  if (!statsEnabled) return;
  MM_LOG_ERROR(
      "RTPParser:statistics:totalpackets %lld, packets dropped %lld, out of orderPackets %lld, "
      "InvalidPackets %lld",
      static_cast<long long>(totalPackets.load(std::memory_order_relaxed)),
      static_cast<long long>(droppedPackets.load(std::memory_order_relaxed)),
      static_cast<long long>(outOfOrderPackets.load(std::memory_order_relaxed)),
      static_cast<long long>(invalidPackets.load(std::memory_order_relaxed)));
  MM_LOG_ERROR("RTPParser:head offset %lld,tail offser %lld",
               static_cast<long long>(headOffset.load(std::memory_order_acquire)),
               static_cast<long long>(tailOffset.load(std::memory_order_acquire)));
}

RTPParser::~RTPParser() {
  MM_LOG_ERROR("RTPParser:destructor");
  if (payloadBuffer != nullptr) MM_Free(payloadBuffer);
  delete reorder;
  delete recoveryStage;
  releaseStageOutput();
  MM_CriticalSection_Release(criticalSection);
  if (signalQueue != 0) MM_SignalQ_Release(signalQueue);
  if (dataAvailableSignal != 0) MM_Signal_Release(dataAvailableSignal);
  if (dumpFile != nullptr) fclose(dumpFile);
  // Queued packets are not delivered here: the receiver flushes before it destroys the parser.
  delete sequenceCheck;
  if (probation != nullptr) {
    MM_Delete(probation);
    delete probation;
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
}

void RTPParser::getStatistics(RTPStatistics* stats) const {
  if (stats == nullptr) return;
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
  stats->headOffset = headOffset.load(std::memory_order_acquire);
  stats->tailOffset = tailOffset.load(std::memory_order_acquire);
  stats->bytesReceived = stats->tailOffset + 1;
  stats->maxReadOffset = maxReadOffset.load(std::memory_order_acquire);
  stats->ringCapacity = payloadBufferSize;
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
  // Pairs with the release store in enableRecovery: a state seen is a whole one.
  const RTPRecoveryState* r = publishedRecovery.load(std::memory_order_acquire);
  const bool on = r != nullptr;
  stats->recoveredPackets = on ? r->recovered.load(std::memory_order_relaxed) : 0;
  stats->nackedPackets = on ? r->nacked.load(std::memory_order_relaxed) : 0;
  stats->nackPacketsSent = on ? r->nackPacketsSent.load(std::memory_order_relaxed) : 0;
  stats->retransmissionsReceived = on ? r->retransmissions.load(std::memory_order_relaxed) : 0;
  stats->retransmissionsDuplicate =
      on ? r->retransmissionsDuplicate.load(std::memory_order_relaxed) : 0;
  stats->retransmissionsLate = on ? r->retransmissionsLate.load(std::memory_order_relaxed) : 0;
  stats->residualLost = on ? stats->droppedPackets : 0;
  stats->rttUs = on ? r->rttUs.load(std::memory_order_relaxed) : 0;
  stats->recoveryBufferFill = on ? r->held.load(std::memory_order_relaxed) : 0;
  stats->recoveryOverflowGaps = on ? r->overflowGaps.load(std::memory_order_relaxed) : 0;
  fillFecStatistics(stats);
}

// ---- payload ring ----

int RTPParser::allocatePayloadBuffer(unsigned int size) {
  if (payloadBuffer != nullptr) {
    // Readers may be copying out of the storage in use: it is never swapped or freed early.
    MM_LOG_ERROR("RTPParser:payload buffer of %u bytes is already allocated; keeping it",
                 static_cast<unsigned>(payloadBufferSize));
    return RTP_ERROR;
  }
  payloadBufferSize = size;
  MM_LOG_ERROR("RTPParser:allocating payload buffer of size %d bytes", static_cast<int>(size));
  if (size == 0) {
    MM_LOG_ERROR("RTPParser:a payload buffer of 0 bytes cannot hold any stream");
    return RTP_ERROR;
  }
  payloadBuffer = static_cast<unsigned char*>(MM_Malloc(payloadBufferSize));
  if (payloadBuffer == nullptr) {
    MM_LOG_ERROR("RTPParser:Error in payload buffer memory allocation");
    return RTP_NO_MEMORY;
  }
  return RTP_OK;
}

void RTPParser::pushPayload(rtp_packet* pkt) {
  if (pkt == nullptr) return;
  if (payloadBuffer == nullptr) {
    MM_LOG_ERROR("RTPParser:no payload buffer yet; dropping %u payload bytes",
                 static_cast<unsigned>(pkt->payloadLen));
    return;
  }
  if (dumpFile != nullptr && pkt->payloadLen != 0) {
    fwrite(pkt->payload, 1, pkt->payloadLen, dumpFile);
  }
  const uint32_t capacity = payloadBufferSize;
  const unsigned char* source = pkt->payload;
  uint32_t remaining = pkt->payloadLen;
  // One writer: its own offsets can be loaded relaxed. The head is loaded again at each piece
  // rather than kept in a local that the copy's call would make the compiler spill.
  int64_t tail = tailOffset.load(std::memory_order_relaxed);
  uint32_t index = tailIndex;  // (tail + 1) mod capacity
  if (remaining != 0 && headOffset.load(std::memory_order_relaxed) == -1) {
    headOffset.store(0, std::memory_order_release);
  }
  while (remaining != 0) {
    const uint32_t room = capacity - index;
    const uint32_t piece = remaining < room ? remaining : room;
    const uint32_t next = piece == room ? 0 : index + piece;
    // The ring holds the newest `capacity` bytes at most, so after this piece the oldest byte
    // kept is tail + piece + 1 - capacity. The head moves by exactly what the piece overwrites,
    // however the held range came to be (appends, or direct receive that keeps its spans out),
    // and it is announced before the overwrite.
    const int64_t oldestKept = tail + 1 + static_cast<int64_t>(piece) - capacity;
    if (headOffset.load(std::memory_order_relaxed) < oldestKept) {
      headOffset.store(oldestKept, std::memory_order_relaxed);
      // Orders the head store before the copy below; pairs with the acquire fence in read()
      // between its copy and its re-check of the head.
      std::atomic_thread_fence(std::memory_order_release);
    }
    memcpy(payloadBuffer + index, source, piece);
    tail += piece;
    index = next;
    // Publishes the copied bytes; pairs with the acquire load of tailOffset in read().
    tailOffset.store(tail, std::memory_order_release);
    source += piece;
    remaining -= piece;
  }
  tailIndex = index;
  // After the release store, so a woken reader finds the bytes.
  if (wakeupsHeld) {
    wakeupPending = true;
  } else {
    MM_Signal_Set(dataAvailableSignal);
  }
}

int RTPParser::appendPayload(unsigned char* buf, unsigned int len) {
  if (wouldOverwriteUnread(len)) {
    refuseOverwrite();
    return RTP_ERROR;
  }
  rtp_packet record{};
  record.payloadType = RTP_PAYLOAD_MPEG2TS;
  record.payload = buf;
  record.payloadLen = len;
  pushPayload(&record);
  return RTP_OK;
}

bool RTPParser::isUnReadDataOverWritten(rtp_packet* pkt) {
  if (pkt == nullptr) return false;
  if (pkt->payloadLen == 0) {
    // Nothing to write; it still counts as overwriting while unread bytes exist, as the end
    // index of an empty payload is the newest byte itself.
    const int64_t maxRead = maxReadOffset.load(std::memory_order_acquire);
    const int64_t tail = tailOffset.load(std::memory_order_relaxed);
    return maxRead >= 0 && tail >= 0 && maxRead < tail;
  }
  return wouldOverwriteUnread(pkt->payloadLen);
}

long long RTPParser::getNumBytesAvailable() {
  return tailOffset.load(std::memory_order_acquire) + 1;
}

bool RTPParser::waitForLength(long long length, int timeoutMs) {
  if (getNumBytesAvailable() > length) return true;
  if (timeoutMs <= 0 || signalQueue == 0) return false;
  // A set after the check above is still reported to this thread (broadcast), so no append
  // between the check and the wait is missed.
  const void* userValue = nullptr;
  int timedOut = 0;
  if (MM_SignalQ_TimedWait(signalQueue, timeoutMs, &userValue, &timedOut) != 0) return false;
  return getNumBytesAvailable() > length;
}

void RTPParser::wakeReaders() {
  if (dataAvailableSignal != 0) MM_Signal_Set(dataAvailableSignal);
}

void RTPParser::releaseReaderWakeups() {
  wakeupsHeld = false;
  // The bytes were published by their appends' release stores, before this set.
  if (wakeupPending) MM_Signal_Set(dataAvailableSignal);
  wakeupPending = false;
}

// ---- RTP clock ----

long long RTPParser::getCurrentSystemTimeMicroS() {
  uint64_t nowMs = 0;
  MM_Time_GetTimeEx(&nowMs);
  return static_cast<long long>(nowMs) * 1000;
}

void RTPParser::updateRTPTimeStamp(long long ts) {
  MM_CriticalSection_Enter(criticalSection);
  // 90 kHz ticks: product first, truncating division.
  lastRTPTimeUs = (static_cast<int64_t>(ts) * 100) / 9;
  lastSysTimeUs = getCurrentSystemTimeMicroS();
  if (refRTPTimeUs == -1) refRTPTimeUs = lastRTPTimeUs;
  MM_CriticalSection_Leave(criticalSection);
}

long long RTPParser::getRTPReferenceTimeStamp() {
  MM_CriticalSection_Enter(criticalSection);
  const int64_t value = lastRTPTimeUs;
  MM_CriticalSection_Leave(criticalSection);
  return value;
}

// ---- blocking read ----

void RTPParser::copyRingPiece(void* out, const unsigned char* in, size_t len) {
  // The writer may be overwriting these bytes right now (a reader at the head of a full ring);
  // read() discards the piece when its re-check finds the head moved past it.
  memcpy(out, in, len);
}

void RTPParser::raiseMaxReadOffset(int64_t end) {
  int64_t seen = maxReadOffset.load(std::memory_order_relaxed);
  // Release: this read's copies happen before the writer's acquire load in
  // isUnReadDataOverWritten lets it overwrite the bytes.
  while (seen < end && !maxReadOffset.compare_exchange_weak(seen, end, std::memory_order_release,
                                                            std::memory_order_relaxed)) {
  }
}

int RTPParser::read(long long offset, void* buffer, unsigned int size) {
  if (buffer == nullptr && size != 0) {
    MM_LOG_ERROR("RTPParser:read() of %u bytes into a null buffer", static_cast<unsigned>(size));
    return 0;
  }
  const int64_t start = getCurrentSystemTimeMicroS();
  int64_t current = offset;
  uint32_t wanted = size;
  int32_t copied = 0;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  while (wanted != 0) {
    // Pair with the writer's release stores: bytes up to the tail seen are in place.
    const int64_t head = headOffset.load(std::memory_order_acquire);
    const int64_t tail = tailOffset.load(std::memory_order_acquire);
    // A negative offset names no stream byte, also while nothing has been written.
    if (current < head || current < 0) {
      MM_LOG_ERROR("Data at requested offset %lld is already overwritten",
                   static_cast<long long>(current));
      return copied;
    }
    if (current <= tail) {
      const int64_t capacity = payloadBufferSize;
      const int64_t index = current % capacity;
      int64_t piece = wanted;
      if (tail - current + 1 < piece) piece = tail - current + 1;
      if (capacity - index < piece) piece = capacity - index;
      copyRingPiece(out, payloadBuffer + index, static_cast<size_t>(piece));
#ifdef RTPTS_TEST_SEAMS
      if (readPieceHook != nullptr) readPieceHook(readPieceHookContext);
#endif
      // Pairs with the release fence in pushPayload after its head announcement: if any byte
      // copied above was overwritten, the head seen now has passed the piece's start.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (headOffset.load(std::memory_order_relaxed) > current) {
        MM_LOG_ERROR("Data at requested offset %lld is already overwritten",
                     static_cast<long long>(current));
        return copied;
      }
      out += piece;
      current += piece;
      copied += static_cast<int32_t>(piece);
      wanted -= static_cast<uint32_t>(piece);
      continue;
    }
    int64_t elapsed = getCurrentSystemTimeMicroS() - start;
    if (elapsed < 0) elapsed = 0;  // a clock set back never stretches the deadline
    if (elapsed > kReadDeadlineUs) {
      MM_LOG_ERROR("RTPParser:read() requested data is not available.Returning %d bytes",
                   static_cast<int>(copied));
      return copied;
    }
    const int64_t left = kReadDeadlineUs - elapsed;
    MM_LOG_ERROR(
        "RTPParser:Requested offset %lld is more than tail offset %lld,hence waiting for %lld "
        "milli seconds",
        static_cast<long long>(current), static_cast<long long>(tail),
        static_cast<long long>(left / 1000));
    const void* userValue = nullptr;
    int timedOut = 0;
    if (MM_SignalQ_TimedWait(signalQueue, static_cast<int>(left / 1000), &userValue, &timedOut) !=
        0) {
      MM_LOG_ERROR("RTPParser:read() MM_SignalQ_TimedWait returned error");
      return 0;
    }
    MM_LOG_ERROR("RTPParser:read() MM_SignalQ_TimedWait success");
  }
  if (copied == 0) {
    // A zero-byte read consumes nothing, so it marks nothing past the newest byte as read:
    // a mark beyond the tail would make the overwrite guard refuse the packets that reach it,
    // and the stream would stall. At the lowest offset, offset - 1 would also overflow.
    if (offset == INT64_MIN) return 0;
    int64_t end = static_cast<int64_t>(offset) - 1;
    const int64_t tail = tailOffset.load(std::memory_order_acquire);
    if (end > tail) end = tail;
    raiseMaxReadOffset(end);
    return 0;
  }
  raiseMaxReadOffset(static_cast<int64_t>(offset) + copied - 1);
  return copied;
}

// ---- direct receive ----

namespace {
const char* directReceiveRefusal(const unsigned char* storage, uint32_t capacity) {
  if (storage == nullptr) return "the ring has no storage yet";
  if (capacity < RTP_PAYLOAD_SIZE) return "the ring is smaller than one 1316-byte datagram";
  return nullptr;
}
}  // namespace

void RTPParser::planRecvSpans(int64_t tail) {
  // From the next stream byte, wherever the last writer left it. capacity >= RTP_PAYLOAD_SIZE,
  // so the spans pass the end of the storage at most once; the second starts at 0.
  const uint32_t room = payloadBufferSize - tailIndex;
  recvPos1 = tailIndex;
  recvLen1 = room > RTP_PAYLOAD_SIZE ? RTP_PAYLOAD_SIZE : room;
  recvLen2 = RTP_PAYLOAD_SIZE - recvLen1;
  recvPos2 = recvLen2 != 0 ? 0 : -1;
  recvPlanTail = tail;
}

void RTPParser::excludeFromHeld(int64_t oldestKept) {
  if (headOffset.load(std::memory_order_relaxed) >= oldestKept) return;
  headOffset.store(oldestKept, std::memory_order_relaxed);
  // The outside receiver writes into the spans only after this returns; pairs with the acquire
  // fence in read() after its copy, so a reader that copied those bytes sees the head past them.
  std::atomic_thread_fence(std::memory_order_release);
}

int RTPParser::getRecvDataPositions(unsigned char** pos1, long* len1, unsigned char** pos2,
                                    long* len2) {
  if (pos1 == nullptr || len1 == nullptr || pos2 == nullptr || len2 == nullptr) {
    MM_LOG_ERROR("RTPParser:getRecvDataPositions() refused: an out-argument is null");
    return RTP_ERROR;
  }
  if (const char* why = directReceiveRefusal(payloadBuffer, payloadBufferSize)) {
    MM_LOG_ERROR("RTPParser:getRecvDataPositions() refused: %s", why);
    *pos1 = nullptr;
    *len1 = 0;
    *pos2 = nullptr;
    *len2 = 0;
    return payloadBuffer == nullptr ? RTP_NOT_INITIALIZED : RTP_ERROR;
  }
  // Planned afresh each time: an append may have moved the tail since the last commit. After
  // an append the spans may cover held bytes (a full ring), so they leave the held range first;
  // after a commit the head is already there.
  const int64_t tail = tailOffset.load(std::memory_order_relaxed);
  planRecvSpans(tail);
  if (tail >= 0) excludeFromHeld(tail + 1 + RTP_PAYLOAD_SIZE - payloadBufferSize);
  *pos1 = payloadBuffer + recvPos1;
  *len1 = static_cast<long>(recvLen1);
  if (recvLen2 != 0) {
    *pos2 = payloadBuffer + recvPos2;
    *len2 = static_cast<long>(recvLen2);
  } else {
    *pos2 = nullptr;
    *len2 = 0;
  }
  return RTP_OK;
}

int RTPParser::processRecvDataVector(unsigned int len) {
  if (const char* why = directReceiveRefusal(payloadBuffer, payloadBufferSize)) {
    MM_LOG_ERROR("RTPParser:processRecvDataVector() refused: %s", why);
    return payloadBuffer == nullptr ? RTP_NOT_INITIALIZED : RTP_ERROR;
  }
  if (len == 0) {
    MM_LOG_ERROR("RTPParser:No data recevived. Nothing to process");
    return RTP_OK;
  }
  if (recvPos1 == -1) {
    MM_LOG_ERROR("RTPParser:processRecvDataVector() refused: no spans were handed out yet");
    return RTP_ERROR;
  }
  int64_t tail = tailOffset.load(std::memory_order_relaxed);
  if (recvPlanTail != tail) {
    // The append wrote its bytes where the spans are: what was received there is gone.
    MM_LOG_ERROR("RTPParser:processRecvDataVector() refused: the ring was appended to after "
                 "the spans were handed out");
    return RTP_ERROR;
  }
  const uint32_t handedOut = recvLen1 + recvLen2;
  if (len > handedOut) {
    // The tail must never cover bytes that did not arrive.
    MM_LOG_ERROR("RTPParser:processRecvDataVector() count %u is more than the %u bytes handed "
                 "out; taking %u",
                 static_cast<unsigned>(len), static_cast<unsigned>(handedOut),
                 static_cast<unsigned>(handedOut));
    len = handedOut;
  }
  if (dumpFile != nullptr) {
    fwrite(payloadBuffer + recvPos1, 1, recvLen1, dumpFile);
    if (recvLen2 != 0) fwrite(payloadBuffer + recvPos2, 1, recvLen2, dumpFile);
  }
  const uint32_t capacity = payloadBufferSize;
  tail += static_cast<int64_t>(len);
  // len <= RTP_PAYLOAD_SIZE <= capacity, so the index passes the end at most once.
  tailIndex = advanceRingIndex(tailIndex, len, capacity);
  planRecvSpans(tail);

  // The ring keeps all but the next spans, which the outside receiver overwrites next: the
  // oldest byte kept is a ring's length before their end. Before the stream is that long the
  // head stays where it is; a short commit moves it only by what it added.
  int64_t head = headOffset.load(std::memory_order_relaxed);
  if (head == -1) head = 0;
  const int64_t oldestKept = tail + 1 + RTP_PAYLOAD_SIZE - capacity;
  if (head < oldestKept) head = oldestKept;
  headOffset.store(head, std::memory_order_relaxed);
  // Publishes the received bytes (and the head before it); pairs with the acquire load of
  // tailOffset in read().
  tailOffset.store(tail, std::memory_order_release);
  // The outside receiver's next writes into the spans come after the head that excludes them;
  // pairs with the acquire fence in read() after its copy.
  std::atomic_thread_fence(std::memory_order_release);
  MM_Signal_Set(dataAvailableSignal);
  return RTP_OK;
}

}  // namespace android
