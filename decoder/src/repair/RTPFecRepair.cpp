// The FEC stage: feeds the SMPTE 2022-1 decoder with the locked source's media and FEC, and
// answers how long the front gap may wait for its matrix.
#include "repair/RTPFecRepair.h"

#include <netinet/in.h>

#include <cstring>

#include "RTPBytes.h"
#include "pipeline/RTPSeq16.h"
#include "pipeline/RTPSourceProbation.h"
#include "repair/RTPFec.h"

namespace android {

namespace {

// The least a gap waits for FEC (within the host's maximum). The matrix's span comes from the
// packet rate as the worker takes packets; a burst from the network or a worker that was held up
// shrinks it to a fraction of a millisecond, less than the FEC's own trip may take.
constexpr int64_t kLeastWaitUs = 50000;

void setTo(std::atomic<int64_t>& counter, int64_t value) {
  counter.store(value, std::memory_order_relaxed);
}

}  // namespace

void RTPFecRepair::setMaxWaitUs(int64_t us) {
  maxWaitUs_ = us;
  decoder_.setMaxWaitUs(static_cast<uint64_t>(us));
  decoder_.setOutput(&input_);
}

void RTPFecRebuiltInput::onRecovered(const uint8_t* packet, size_t length, RTPFecDirection by) {
  stage_->onRebuilt(packet, length, by);
}

void RTPFecRepair::onRebuilt(const uint8_t* packet, size_t length, RTPFecDirection by) {
  const RTPSeq16 sequence(readBigEndian16(packet + 2));
  if (haveReceived_ && RTPSeq16(highestReceived_).isAfter(sequence)) {
    admitAndCount(packet, length, by);
    return;
  }
  // Not due yet: the decoder's slot keeps its bytes until a later packet makes it overdue.
  const unsigned at = sequence.value() & (RTPFecDecoder::WINDOW - 1);
  if (heldRebuiltBy_[at] == 0)
    ++heldRebuilt_;
  heldRebuiltSequence_[at] = sequence.value();
  heldRebuiltBy_[at] = static_cast<uint8_t>(1 + static_cast<unsigned>(by));
}

void RTPFecRepair::admitAndCount(const uint8_t* packet, size_t length, RTPFecDirection by) {
  // Counted only where it filled a number the stream lacked, not where the original (or a
  // retransmission) had come first, nor once its gap was given up.
  if (!input_.admit(packet, length))
    return;
  if (by == RTPFecDirection::COLUMN) {
    ++rebuiltByColumn_;
  } else {
    ++rebuiltByRow_;
  }
}

void RTPFecRepair::admitHeld(uint16_t sequence) {
  const unsigned at = sequence & (RTPFecDecoder::WINDOW - 1);
  if (heldRebuiltBy_[at] == 0 || heldRebuiltSequence_[at] != sequence)
    return;
  const auto by = static_cast<RTPFecDirection>(heldRebuiltBy_[at] - 1);
  heldRebuiltBy_[at] = 0;
  --heldRebuilt_;
  size_t length = 0;
  const uint8_t* packet = decoder_.heldPacket(sequence, &length);
  if (packet != nullptr)
    admitAndCount(packet, length, by);
}

void RTPFecRepair::noteReceived(const uint8_t* packet, size_t length) {
  if (length < RTP_FEC_RTP_HEADER_SIZE)
    return;
  const RTPSeq16 sequence(readBigEndian16(packet + 2));
  if (!haveReceived_) {
    haveReceived_ = true;
    highestReceived_ = sequence.value();
  }
  if (heldRebuilt_ != 0) {
    const unsigned at = sequence.value() & (RTPFecDecoder::WINDOW - 1);
    if (heldRebuiltBy_[at] != 0 && heldRebuiltSequence_[at] == sequence.value()) {
      // Its original came before it was needed: the rebuilt copy was no repair.
      heldRebuiltBy_[at] = 0;
      --heldRebuilt_;
    }
  }
  if (!sequence.isAfter(RTPSeq16(highestReceived_)))
    return;
  // The held ones it passes are overdue, in order. A jump past the window lets the decoder
  // drop their bytes: they are looked for within the window only.
  const uint32_t passed = sequence.aheadOf(RTPSeq16(highestReceived_));
  const uint32_t steps = passed < RTPFecDecoder::WINDOW ? passed : RTPFecDecoder::WINDOW;
  for (uint32_t k = 1; k < steps && heldRebuilt_ != 0; ++k)
    admitHeld(RTPSeq16(highestReceived_).plus(k).value());
  highestReceived_ = sequence.value();
}

void RTPFecRepair::onMedia(const uint8_t* buf,
                           unsigned int len,
                           const sockaddr_storage* from,
                           int64_t ssrc,
                           int64_t arrivalUs,
                           bool offered,
                           bool lockedNow,
                           bool epochChanged,
                           bool heldAsJump) {
  const uint64_t at = static_cast<uint64_t>(arrivalUs);
  if (offered && !lockedNow) {
    // On probation: kept in case the next datagram locks its source.
    beforeLockLength_ = len <= sizeof beforeLock_ ? len : 0;
    if (beforeLockLength_ != 0)
      memcpy(beforeLock_, buf, len);
    beforeLockNamed_ = from != nullptr;
    if (from != nullptr)
      beforeLockFrom_ = *from;
    return;
  }
  if (lockedNow) {
    // This datagram locked the source (the decoder was reset for it); the one before it, of the
    // same sender and SSRC, was admitted with it.
    const bool sameSender =
        !beforeLockNamed_ || from == nullptr || sameHost(beforeLockFrom_, *from);
    if (beforeLockLength_ >= RTP_FEC_RTP_HEADER_SIZE && sameSender &&
        static_cast<int64_t>(readBigEndian32(beforeLock_ + 8)) == ssrc) {
      noteReceived(beforeLock_, beforeLockLength_);
      decoder_.addMedia(beforeLock_, beforeLockLength_, at);
    }
    beforeLockLength_ = 0;
  }
  // Only the locked source's own packets (not a retransmission SSRC, not a refused sender): the
  // decoder rebuilds under the SSRC it was fed. Copies and late ones do no harm there.
  if (ssrc == -1 || len < RTP_FEC_RTP_HEADER_SIZE ||
      static_cast<int64_t>(readBigEndian32(buf + 8)) != ssrc) {
    return;
  }
  if (epochChanged && heldJumpLength_ != 0) {
    // This packet confirmed a restart: the packet held as its jump starts the new numbering,
    // and the decoder (reset for it) needs it too.
    noteReceived(heldJump_, heldJumpLength_);
    decoder_.addMedia(heldJump_, heldJumpLength_, at);
  }
  heldJumpLength_ = 0;
  if (heldAsJump) {
    // A stray must not reach the decoder; a restart feeds it once confirmed.
    if (len <= sizeof heldJump_) {
      memcpy(heldJump_, buf, len);
      heldJumpLength_ = len;
    }
    return;
  }
  noteReceived(buf, len);
  decoder_.addMedia(buf, len, at);
  publish();
}

void RTPFecRepair::onRetransmission(const uint8_t* buf,
                                    unsigned int len,
                                    int64_t ssrc,
                                    int64_t arrivalUs) {
  if (ssrc < 0 || len < RTP_FEC_RTP_HEADER_SIZE || len > sizeof retransmitted_)
    return;
  memcpy(retransmitted_, buf, len);
  const uint32_t media = static_cast<uint32_t>(ssrc);
  for (int i = 0; i < 4; ++i)
    retransmitted_[8 + i] = static_cast<uint8_t>(media >> (24 - 8 * i));
  decoder_.addMedia(retransmitted_, len, static_cast<uint64_t>(arrivalUs));
  publish();
}

bool RTPFecRepair::onFec(const uint8_t* buf, unsigned int len, int64_t nowUs, bool row) {
  received_.store(received_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const bool taken = decoder_.addFec(buf, len, static_cast<uint64_t>(nowUs),
                                     row ? RTPFecDirection::ROW : RTPFecDirection::COLUMN);
  publish();
  return taken;
}

uint8_t* RTPFecRepair::rebuiltCopy(const uint8_t* packet, size_t length) {
  if (length > sizeof rebuilt_)
    return nullptr;  // the decoder never rebuilds more
  memcpy(rebuilt_, packet, length);
  return rebuilt_;
}

void RTPFecRepair::onEpoch() {
  // Rebuilt packets still held were never due in the old numbering; the decoder counts what it
  // still missed as it forgets it.
  for (uint8_t& by : heldRebuiltBy_)
    by = 0;
  heldRebuilt_ = 0;
  haveReceived_ = false;
  decoder_.reset();
  publish();
}

void RTPFecRepair::onEndOfStream() {
  // In order from the highest received, within the window the decoder keeps their bytes in.
  for (uint32_t k = 1; k <= RTPFecDecoder::WINDOW && heldRebuilt_ != 0; ++k)
    admitHeld(RTPSeq16(highestReceived_).plus(k).value());
  decoder_.finish();
  publish();
}

void RTPFecRepair::publish() {
  const RTPFecStatistics& s = decoder_.statistics();
  setTo(invalid_, static_cast<int64_t>(s.fecInvalid));
  setTo(recoveredByColumn_, rebuiltByColumn_);
  setTo(recoveredByRow_, rebuiltByRow_);
  setTo(unrecoverable_, static_cast<int64_t>(s.unrecoverable));
  setTo(columns_, s.columns);
  setTo(rows_, s.rows);
}

int64_t RTPFecRepair::frontGapDeadlineUs(RTPSeq16 front, int64_t foundUs) const {
  // The cap from the matrix and rate (within the host's maximum), from when the gap was found;
  // earlier when its matrix is complete.
  const int64_t most = foundUs + static_cast<int64_t>(decoder_.waitCapUs());
  const uint64_t due = decoder_.waitDeadlineUs(front.value(), static_cast<uint64_t>(foundUs));
  if (due == 0)
    return most;  // no FEC seen yet: it may still start
  int64_t at = static_cast<int64_t>(due);
  if (at < foundUs + kLeastWaitUs)
    at = foundUs + kLeastWaitUs;
  return at < most ? at : most;
}

void RTPFecRepair::fillStatistics(RTPStatistics* stats) const {
  stats->fecPacketsReceived = received_.load(std::memory_order_relaxed);
  stats->fecPacketsInvalid = invalid_.load(std::memory_order_relaxed);
  stats->fecRecoveredByColumn = recoveredByColumn_.load(std::memory_order_relaxed);
  stats->fecRecoveredByRow = recoveredByRow_.load(std::memory_order_relaxed);
  stats->fecUnrecoverable = unrecoverable_.load(std::memory_order_relaxed);
  stats->fecColumns = columns_.load(std::memory_order_relaxed);
  stats->fecRows = rows_.load(std::memory_order_relaxed);
}

}  // namespace android
