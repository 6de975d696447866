// RFC 3550 A.1's sequence rules, for every reception mode alike.
#include "pipeline/RTPSequenceCheck.h"

#include <cstring>

#include "mm_osal.h"

namespace android {

// Classifies a packet by its distance from the next expected number: the next one, a copy, a gap
// ahead or a late one, with a jump as what remains. A single jump is held with its own copy of the
// payload until a later packet confirms it as a new numbering or shows it was a stray. Without the
// buffer from init(), jumps are dropped.
RTPSequenceCheck::~RTPSequenceCheck() {
  if (jumpPayload_ != nullptr)
    MM_Free(jumpPayload_);
}

void RTPSequenceCheck::init() {
  if (jumpPayload_ == nullptr) {
    jumpPayload_ = static_cast<unsigned char*>(MM_Malloc(RTP_PAYLOAD_SIZE));
  }
}

void RTPSequenceCheck::setMaxDropout(uint16_t packets) {
  if (packets < DEFAULT_MAX_DROPOUT)
    packets = DEFAULT_MAX_DROPOUT;
  if (packets > LARGEST_DROPOUT)
    packets = LARGEST_DROPOUT;
  maxDropout_ = packets;
}

void RTPSequenceCheck::restart() {
  // A zeroed slot lacks the VALID bit, so it does not pass for number 0 already seen.
  memset(window_, 0, sizeof window_);
  jumpHeld_ = false;
}

RTPSequenceCheck::Dropped RTPSequenceCheck::giveUpHeld(RTPSeq16 expected) {
  jumpHeld_ = false;
  // Behind the front, and nothing followed it: a very late packet. Ahead: a stray.
  return RTPSeq16(jump_.seqNum).behind(expected) < 0x8000 ? Dropped::LATE : Dropped::JUMP;
}

RTPSequenceCheck::Result RTPSequenceCheck::dropHeld(RTPSeq16 expected) {
  if (!jumpHeld_)
    return {Verdict::NEXT, Dropped::NONE, 0};
  const uint16_t seq = jump_.seqNum;
  return {Verdict::NEXT, giveUpHeld(expected), seq};
}

RTPSequenceCheck::Result RTPSequenceCheck::classifyRest(const rtp_packet& pkt,
                                                        RTPSeq16 expected,
                                                        bool askedFor) {
  const RTPSeq16 s(pkt.seqNum);
  const uint16_t ahead = s.aheadOf(expected);
  Result r{Verdict::NEXT, Dropped::NONE, jump_.seqNum};
  // Anything that keeps to the numbering tells that the held jump was a stray.
  auto dropHeldJump = [&] {
    if (jumpHeld_)
      r.dropped = giveUpHeld(expected);
  };
  if (ahead == 0) {
    dropHeldJump();
    return r;
  }
  // Tested before the distances, or a second copy of a late packet would count as late again.
  if (seen(s)) {
    r.verdict = ahead < maxDropout_ ? Verdict::COPY : Verdict::COPY_BEHIND;
    return r;
  }
  if (ahead < maxDropout_ || (askedFor && ahead < 0x8000)) {
    dropHeldJump();
    r.verdict = Verdict::AHEAD;
    return r;
  }
  if (s.behind(expected) <= MAX_MISORDER || askedFor) {
    dropHeldJump();
    // Marked here so that the next copy is COPY_BEHIND; NEXT and AHEAD leave the window untouched.
    markSeen(s);
    r.verdict = Verdict::LATE;
    return r;
  }
  if (jumpHeld_) {
    const RTPSeq16 held(jump_.seqNum);
    if (s == held) {
      r.verdict = Verdict::JUMP_COPY;
      return r;
    }
    // Unsigned distances carry over the wrap: with 65535 held and 1 arriving, after is 2 and
    // before is 65534.
    const uint16_t after = s.aheadOf(held);
    const uint16_t before = s.behind(held);
    const bool follows = after >= 1 && after <= JUMP_CONFIRM_WINDOW;
    if (follows || (before >= 1 && before <= JUMP_CONFIRM_WINDOW)) {
      // Two packets agree on the new numbering: the sender restarted it.
      jumpHeld_ = false;
      restartFirst_ = follows ? held : s;
      r.verdict = Verdict::RESTART;
      return r;
    }
    // This packet disagrees with the held jump as well, so it takes that one's place.
    r.dropped = giveUpHeld(expected);
  }
  if (jumpPayload_ == nullptr) {
    r.verdict = Verdict::JUMP_DROPPED;
    return r;
  }
  jump_ = pkt;
  if (pkt.payloadLen != 0)
    memcpy(jumpPayload_, pkt.payload, pkt.payloadLen);
  // The struct copy still points at the caller's payload; the held packet must not depend on that
  // buffer.
  jump_.payload = jumpPayload_;
  jumpHeld_ = true;
  r.verdict = Verdict::JUMP_HELD;
  return r;
}

}  // namespace android
