// Where a packet of the locked source stands in its numbering (RFC 3550 A.1), decided once for
// every reception mode: the next one, ahead (a gap before it), a copy, late, or a jump that one
// packet alone does not make. A pure object: the caller owns the counters and the repair.
#pragma once

#include <cstdint>

#include "pipeline/RTPSeq16.h"
#include "rtp_packet.h"

namespace android {

class RTPSequenceCheck {
 public:
  // Up to this far behind the next expected number a packet is late, not a jump.
  static constexpr uint16_t MAX_MISORDER = 100;
  // Up to this far ahead a packet is a gap, unless a repair stage holds more (setMaxDropout).
  static constexpr uint16_t DEFAULT_MAX_DROPOUT = 3000;
  // The most a repair stage may ask for: ahead and behind stay apart.
  static constexpr uint16_t LARGEST_DROPOUT = 0x8000 - MAX_MISORDER - 1;
  // A held jump is confirmed by a packet this close to it in the new numbering, so that a swap
  // right at an encoder restart still confirms it.
  static constexpr uint16_t JUMP_CONFIRM_WINDOW = RTP_REORDER_SLOTS;

  enum class Verdict : uint8_t {
    NEXT,          // the next expected number
    AHEAD,         // ahead within the dropout: there is a gap before it
    COPY,          // seen lately, at or ahead of the front
    COPY_BEHIND,   // seen lately, behind the front
    LATE,          // behind the front, not seen: its gap was given up before it came
    JUMP_HELD,     // far off the numbering: held until the next packet tells
    JUMP_DROPPED,  // as JUMP_HELD, with no memory to hold it
    JUMP_COPY,     // a copy of the packet held as a jump
    RESTART,       // agrees with the held jump: the sender restarted its numbering
  };
  // What became of a held jump that this packet gave up.
  enum class Dropped : uint8_t { NONE, LATE, JUMP };

  struct Result {
    Verdict verdict;
    Dropped dropped;
    uint16_t droppedSeq;
  };

  RTPSequenceCheck() = default;
  ~RTPSequenceCheck();
  RTPSequenceCheck(const RTPSequenceCheck&) = delete;
  RTPSequenceCheck& operator=(const RTPSequenceCheck&) = delete;

  // The memory for a held jump (MM_Malloc); without it jumps are dropped.
  void init();
  void setMaxDropout(uint16_t packets);
  uint16_t maxDropout() const { return maxDropout_; }

  // A new numbering (a new source, or a restart): nothing seen under the old one counts.
  void restart();

  // Where `pkt` stands, with `expected` the next number the stream needs. A packet that was
  // asked for (a retransmission, or rebuilt from FEC) never holds or confirms a jump: behind
  // the front it is late, ahead it is a gap. RESTART leaves the held packet in heldJump() for
  // the caller, who restarts the numbering at restartFirst() and admits both.
  Result classify(const rtp_packet& pkt, RTPSeq16 expected, bool askedFor) {
    // Inline, the common cases of a packet behind a gap: the next one, or a new one ahead.
    const RTPSeq16 s(pkt.seqNum);
    const uint16_t ahead = s.aheadOf(expected);
    if (!jumpHeld_ && (ahead == 0 || (ahead < maxDropout_ && !seen(s)))) {
      return {ahead == 0 ? Verdict::NEXT : Verdict::AHEAD, Dropped::NONE, 0};
    }
    return classifyRest(pkt, expected, askedFor);
  }
  // Gives up the held jump (the end of the stream); NONE when nothing is held.
  Result dropHeld(RTPSeq16 expected);

  bool seen(RTPSeq16 seq) const { return window_[seq.value() & (WINDOW - 1)] == tag(seq); }
  void markSeen(RTPSeq16 seq) { window_[seq.value() & (WINDOW - 1)] = tag(seq); }

  bool holdsJump() const { return jumpHeld_; }
  const rtp_packet& heldJump() const { return jump_; }
  // After RESTART: the earlier of the held packet and the one that confirmed it.
  RTPSeq16 restartFirst() const { return restartFirst_; }

 private:
  // Sequence numbers seen lately, for telling copies from late packets.
  static constexpr unsigned int WINDOW = 1024;
  static constexpr uint32_t VALID = 0x10000;
  static uint32_t tag(RTPSeq16 seq) { return seq.value() | VALID; }
  Dropped giveUpHeld(RTPSeq16 expected);
  Result classifyRest(const rtp_packet& pkt, RTPSeq16 expected, bool askedFor);

  uint32_t window_[WINDOW] = {};
  uint16_t maxDropout_ = DEFAULT_MAX_DROPOUT;
  bool jumpHeld_ = false;
  rtp_packet jump_{};
  unsigned char* jumpPayload_ = nullptr;
  RTPSeq16 restartFirst_;
};

}  // namespace android
