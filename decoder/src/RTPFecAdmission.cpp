// FEC reception in the parser: media packets admitted from the locked source feed the
// SMPTE 2022-1 decoder, its rebuilt packets go through admission like originals, and a gap in
// the recovery queue waits for as long as its column's (or row's) FEC can still come.
#include <netinet/in.h>

#include <climits>
#include <cstring>
#include <new>

#include "RTPCounter.h"
#include "RTPFecState.h"
#include "RTPLogLimiter.h"
#include "RTPParser.h"
#include "RTPRecovery.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "pipeline/RTPSequenceCheck.h"
#include "pipeline/RTPStage.h"
#include "repair/RTPRecoveryRepair.h"

namespace android {

namespace {

// The FEC of a stream leaves the sender from other ports than its media: the host alone says
// which sender it is.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family)
    return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// The least a gap waits for FEC (within the host's maximum). The matrix's span comes from the
// packet rate as the worker takes packets; a burst from the network or a worker that was held up
// shrinks it to a fraction of a millisecond, less than the FEC's own trip may take.
constexpr int64_t kLeastWaitUs = 50000;

void setTo(std::atomic<int64_t>& counter, int64_t value) {
  counter.store(value, std::memory_order_relaxed);
}

}  // namespace

void RTPFecRebuiltInput::onRecovered(const uint8_t* packet, size_t length, RTPFecDirection) {
  parser_->admitRebuilt(packet, length);
}

int RTPParser::enableFec(uint32_t maxWaitMs, uint32_t memoryLimit) {
  if (fec != nullptr) {
    MM_LOG_ERROR("RTPParser:FEC refused: it is on already");
    return RTP_ERROR;
  }
  // The deep queue holds what arrives behind a gap while FEC may still rebuild it. With
  // retransmission on, FEC shares its queue: FEC repairs first, and a number is asked for only
  // once FEC could have rebuilt it (see collectNacks); without, no NACK is ever collected.
  if (recovery == nullptr) {
    const int queued = makeRecoveryQueue(maxWaitMs, memoryLimit, false);
    if (queued != RTP_OK)
      return queued;
  }
  RTPFecState* state = new (std::nothrow) RTPFecState(this);
  if (state == nullptr || !state->decoder.ok()) {
    delete state;
    MM_LOG_ERROR("RTPParser:FEC refused: no memory for its decoder");
    return RTP_NO_MEMORY;
  }
  state->maxWaitUs = static_cast<int64_t>(maxWaitMs) * 1000;
  state->decoder.setMaxWaitUs(static_cast<uint64_t>(state->maxWaitUs));
  state->decoder.setOutput(&state->input);
  fec = MM_New(RTPFecState, state);
  recoveryStage->setFecWait(fec);
  // Pairs with the acquire load in getStatistics.
  publishedFec.store(fec, std::memory_order_release);
  MM_LOG_ERROR("RTPParser:FEC reception: gaps wait at most %u ms for FEC",
               static_cast<unsigned>(maxWaitMs));
  return RTP_OK;
}

int RTPParser::admitWithFec(unsigned char* buf,
                            unsigned int len,
                            const sockaddr_storage* from,
                            rtp_packet* record) {
  offeredToProbation = false;
  const uint32_t locksBefore = sourceLocks;
  const uint32_t epochsBefore = epochs;
  const int admitted = selectSource(record, from);
  if (offeredToProbation) {
    const bool lockedNow = sourceLocks != locksBefore;
    takeBeforeLock(buf, len, from, lockedNow);
    if (!lockedNow)
      return admitted;
  }
  // Only the locked source's own packets (not a retransmission SSRC, not a refused sender):
  // the decoder rebuilds under the SSRC it was fed. Copies and late ones do no harm there.
  if (admitted == RTP_INVALID_PACKET || ssrc == -1 || len < RTP_FEC_RTP_HEADER_SIZE ||
      static_cast<int64_t>(record->ssrc) != ssrc) {
    return admitted;
  }
  RTPFecState& f = *fec;
  if (epochs != epochsBefore && f.heldJumpLength != 0) {
    // This packet confirmed a restart: the packet held as its jump starts the new numbering, and
    // the decoder (reset for it) needs it too.
    f.decoder.addMedia(f.heldJump, f.heldJumpLength, static_cast<uint64_t>(arrivalUs));
  }
  f.heldJumpLength = 0;
  if (sequenceCheck->holdsJump() && sequenceCheck->heldJump().seqNum == record->seqNum) {
    // Held as a jump: a stray must not reach the decoder; a restart feeds it when confirmed.
    if (len <= sizeof f.heldJump) {
      memcpy(f.heldJump, buf, len);
      f.heldJumpLength = len;
    }
    return admitted;
  }
  f.decoder.addMedia(buf, len, static_cast<uint64_t>(arrivalUs));
  publishFecStatistics();
  return admitted;
}

void RTPParser::takeBeforeLock(const uint8_t* buf,
                               unsigned int len,
                               const sockaddr_storage* from,
                               bool lockedNow) {
  RTPFecState& f = *fec;
  if (!lockedNow) {
    // On probation: kept in case the next datagram locks its source.
    f.beforeLockLength = len <= sizeof f.beforeLock ? len : 0;
    if (f.beforeLockLength != 0)
      memcpy(f.beforeLock, buf, len);
    f.beforeLockNamed = from != nullptr;
    if (from != nullptr)
      f.beforeLockFrom = *from;
    return;
  }
  // This datagram locked the source (the decoder was reset for it); the one before it, of the
  // same sender and SSRC, was admitted with it. onEpoch forgot it: it is kept here.
  const bool sameSender =
      !f.beforeLockNamed || from == nullptr || sameHost(f.beforeLockFrom, *from);
  if (f.beforeLockLength >= RTP_FEC_RTP_HEADER_SIZE && sameSender &&
      static_cast<int64_t>(readBigEndian32(f.beforeLock + 8)) == ssrc) {
    fec->decoder.addMedia(f.beforeLock, f.beforeLockLength, static_cast<uint64_t>(arrivalUs));
  }
  f.beforeLockLength = 0;
}

void RTPParser::admitRebuilt(const uint8_t* packet, size_t length) {
  if (length > sizeof fec->rebuilt)
    return;  // the decoder never rebuilds more than it protects
  memcpy(fec->rebuilt, packet, length);
  // It enters behind source selection: the decoder was fed the locked source's packets only,
  // and forgot them when the source or its numbering changed.
  rtp_packet record{};
  const int parsed = parseRTPHeader(fec->rebuilt, static_cast<unsigned int>(length), &record);
  if (parsed != 0 || record.payloadLen > RTP_PAYLOAD_SIZE ||
      record.payloadType != RTP_PAYLOAD_MPEG2TS) {
    refuseInvalid(parsed, record);
    return;
  }
  if (static_cast<int64_t>(record.ssrc) != ssrc)
    return;
  admitFromSource(&record, RTPPacketOrigin::REBUILT);
}

bool RTPParser::processFecPacket(const uint8_t* buf,
                                 unsigned int len,
                                 const sockaddr_storage* from,
                                 bool row) {
  if (fec == nullptr)
    return false;
  if (ssrc == -1) {
    RTP_LOG_LIMITED0(logLimiter, RTP_LOG_FEC,
                     "RTPParser:Dropping a FEC packet: no media source is locked yet");
    return false;
  }
  if (from != nullptr && sourceHasOrigin && !sameHost(*from, sourceOrigin)) {
    countOne(foreignSenderPackets);
    RTP_LOG_LIMITED0(logLimiter, RTP_LOG_FOREIGN_SENDER,
                     "RTPParser:Dropping a FEC packet from another host than the stream's sender");
    return false;
  }
  countOne(fec->received);
  uint64_t now = 0;
  MM_Time_GetTimeUs(&now);
  const bool taken =
      fec->decoder.addFec(buf, len, now, row ? RTPFecDirection::ROW : RTPFecDirection::COLUMN);
  publishFecStatistics();
  return taken;
}

void RTPParser::publishFecStatistics() {
  const RTPFecStatistics& s = fec->decoder.statistics();
  setTo(fec->invalid, static_cast<int64_t>(s.fecInvalid));
  setTo(fec->recoveredByColumn, static_cast<int64_t>(s.recoveredByColumn));
  setTo(fec->recoveredByRow, static_cast<int64_t>(s.recoveredByRow));
  setTo(fec->unrecoverable, static_cast<int64_t>(s.unrecoverable));
  setTo(fec->columns, s.columns);
  setTo(fec->rows, s.rows);
}

int64_t RTPFecState::frontGapDeadlineUs(RTPSeq16 front, int64_t foundUs) const {
  // The host's maximum, from when the gap was found; earlier when its matrix is complete.
  const int64_t most = foundUs + maxWaitUs;
  const uint64_t due = decoder.waitDeadlineUs(front.value(), static_cast<uint64_t>(foundUs));
  if (due == 0)
    return most;  // no FEC seen yet: it may still start
  int64_t at = static_cast<int64_t>(due);
  if (at < foundUs + kLeastWaitUs)
    at = foundUs + kLeastWaitUs;
  return at < most ? at : most;
}

int64_t RTPParser::nextFecDeadlineUs() const {
  if (fec == nullptr || recoveryStage == nullptr)
    return INT64_MAX;
  return recoveryStage->fecDeadlineUs();
}

bool RTPParser::fecMediaReached(uint16_t sequence) const {
  if (recovery == nullptr || !recovery->highestKnown)
    return false;
  const uint16_t behind =
      static_cast<uint16_t>(static_cast<uint16_t>(recovery->extendedHighest) - sequence);
  return behind < 0x8000;
}

void RTPParser::fillFecStatistics(RTPStatistics* stats) const {
  // Pairs with the release store in enableFec.
  const RTPFecState* f = publishedFec.load(std::memory_order_acquire);
  const bool fecOn = f != nullptr;
  stats->fecPacketsReceived = fecOn ? f->received.load(std::memory_order_relaxed) : 0;
  stats->fecPacketsInvalid = fecOn ? f->invalid.load(std::memory_order_relaxed) : 0;
  stats->fecRecoveredByColumn = fecOn ? f->recoveredByColumn.load(std::memory_order_relaxed) : 0;
  stats->fecRecoveredByRow = fecOn ? f->recoveredByRow.load(std::memory_order_relaxed) : 0;
  stats->fecUnrecoverable = fecOn ? f->unrecoverable.load(std::memory_order_relaxed) : 0;
  stats->fecColumns = fecOn ? f->columns.load(std::memory_order_relaxed) : 0;
  stats->fecRows = fecOn ? f->rows.load(std::memory_order_relaxed) : 0;
  // In FEC mode the recovery queue holds gaps for FEC: what it gave up is lost for good too.
  if (fecOn)
    stats->residualLost = stats->droppedPackets;
}

void RTPParser::releaseFec() {
  if (fec == nullptr)
    return;
  MM_Delete(fec);
  delete fec;
  fec = nullptr;
}

}  // namespace android
