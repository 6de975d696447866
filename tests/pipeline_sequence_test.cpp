// The 16-bit sequence type and RFC 3550 A.1's sequence check, on their own: tables of numbers
// around the wrap, judged against plain integer arithmetic on unwrapped numbers.
#include <gtest/gtest.h>

#include <vector>

#include "pipeline/RTPSeq16.h"
#include "pipeline/RTPSequenceCheck.h"

namespace {

using android::rtp_packet;
using android::RTPSeq16;
using android::RTPSequenceCheck;
using Verdict = android::RTPSequenceCheck::Verdict;
using Dropped = android::RTPSequenceCheck::Dropped;

// Each pair is built as wide integers and then cut to 16 bits, so the sign of d gives the answer
// the type has to find from the low bits alone. With a = 65535 and d = 2, b is 65537, which
// becomes 1, and 1 must still count as after 65535.
TEST(Seq16, DistancesAndOrderAgreeWithUnwrappedNumbersAcrossTheWrap) {
  // Unwrapped a and b (|a - b| < 32768): the type must order them as the integers are ordered.
  const int64_t bases[] = {0, 1, 100, 32767, 32768, 65534, 65535, 65536, 131071};
  // The distances stop at 32767 either way: at 32768 both directions round the 16-bit circle are
  // equally long and the order has no answer.
  const int64_t deltas[] = {0, 1, 2, 99, 100, 3000, 32767, -1, -2, -100, -32767};
  for (int64_t a : bases) {
    for (int64_t d : deltas) {
      const int64_t b = a + d;
      const RTPSeq16 sa(static_cast<uint16_t>(a & 0xffff));
      const RTPSeq16 sb(static_cast<uint16_t>(b & 0xffff));
      EXPECT_EQ(sb.isAfter(sa), d > 0) << a << " " << d;
      EXPECT_EQ(sb.isAtOrAfter(sa), d >= 0) << a << " " << d;
      // A step back appears as the long way round: d = -1 masks to 65535, which is both the
      // forward distance and the amount that plus() must add below.
      EXPECT_EQ(sb.aheadOf(sa), static_cast<uint16_t>(d & 0xffff)) << a << " " << d;
      EXPECT_EQ(sa.behind(sb), static_cast<uint16_t>(d & 0xffff)) << a << " " << d;
      EXPECT_EQ(RTPSeq16::later(sa, sb), d > 0 ? sb : sa) << a << " " << d;
      EXPECT_EQ(sa.plus(static_cast<uint32_t>(d & 0xffff)), sb);
    }
  }
  EXPECT_EQ(RTPSeq16(65535).next(), RTPSeq16(0));
  EXPECT_EQ(RTPSeq16(0).previous(), RTPSeq16(65535));
}

// The packet only points at the payload, so the caller's four bytes must stay alive while it is in
// use. Fields not set here are zero.
rtp_packet packet(uint16_t seq, unsigned char* payload) {
  rtp_packet p{};
  p.seqNum = seq;
  p.payload = payload;
  p.payloadLen = 4;
  return p;
}

// Each row: the next expected number, what was marked seen, a held jump (or -1), the packet,
// whether it was asked for, and what the check must say.
TEST(SequenceCheck, ClassifiesByRfc3550A1AroundTheWrap) {
  struct Case {
    const char* what;
    uint16_t expected;
    std::vector<uint16_t> seen;
    // Wider than a sequence number, so that -1 can mean "none" while 0 to 65535 stay usable.
    int held;
    uint16_t seq;
    bool askedFor;
    Verdict verdict;
    Dropped dropped;
  };
  // The limits are tested one step to each side. From expected 50, 100 behind is 50 - 100 + 65536
  // = 65486 and still late, while 65485 is a jump. A held packet given up is reported by the side
  // it lay on: 20000 is ahead of 10, so JUMP, but 200 is 300 behind 500, so LATE.
  const Case cases[] = {
      {"the next one", 65535, {}, -1, 65535, false, Verdict::NEXT, Dropped::NONE},
      {"across the wrap, ahead", 65530, {}, -1, 10, false, Verdict::AHEAD, Dropped::NONE},
      {"2999 ahead is a gap", 0, {}, -1, 2999, false, Verdict::AHEAD, Dropped::NONE},
      {"3000 ahead is a jump", 0, {}, -1, 3000, false, Verdict::JUMP_HELD, Dropped::NONE},
      {"100 behind is late", 50, {}, -1, 65486, false, Verdict::LATE, Dropped::NONE},
      {"101 behind is a jump", 50, {}, -1, 65485, false, Verdict::JUMP_HELD, Dropped::NONE},
      {"a copy ahead", 10, {20}, -1, 20, false, Verdict::COPY, Dropped::NONE},
      {"a copy behind", 10, {5}, -1, 5, false, Verdict::COPY_BEHIND, Dropped::NONE},
      {"asked for, far behind: late", 50, {}, -1, 40000, true, Verdict::LATE, Dropped::NONE},
      {"asked for, far ahead: a gap", 50, {}, -1, 20000, true, Verdict::AHEAD, Dropped::NONE},
      {"confirms the held jump", 10, {}, 20000, 20001, false, Verdict::RESTART, Dropped::NONE},
      {"confirms from before it", 10, {}, 20000, 19990, false, Verdict::RESTART, Dropped::NONE},
      {"the held jump again", 10, {}, 20000, 20000, false, Verdict::JUMP_COPY, Dropped::NONE},
      {"the next one drops a stray", 10, {}, 20000, 10, false, Verdict::NEXT, Dropped::JUMP},
      {"a gap drops a stray", 10, {}, 20000, 12, false, Verdict::AHEAD, Dropped::JUMP},
      {"a far-behind one dropped", 500, {}, 200, 500, false, Verdict::NEXT, Dropped::LATE},
      {"a second jump replaces it", 10, {}, 20000, 50000, false, Verdict::JUMP_HELD, Dropped::JUMP},
  };
  unsigned char payload[4] = {1, 2, 3, 4};
  for (const Case& c : cases) {
    // A fresh check for each row, since seen marks and a held jump would change the next row's
    // verdict.
    RTPSequenceCheck check;
    check.init();
    for (uint16_t s : c.seen)
      check.markSeen(RTPSeq16(s));
    if (c.held >= 0) {
      const rtp_packet h = packet(static_cast<uint16_t>(c.held), payload);
      // The held packet gets there through classify() itself, so a row's held number must be a
      // jump from its expected one. If it is not held, the row's own verdict means nothing and the
      // test stops.
      ASSERT_EQ(check.classify(h, RTPSeq16(c.expected), false).verdict, Verdict::JUMP_HELD)
          << c.what;
    }
    const RTPSequenceCheck::Result r =
        check.classify(packet(c.seq, payload), RTPSeq16(c.expected), c.askedFor);
    EXPECT_EQ(r.verdict, c.verdict) << c.what;
    EXPECT_EQ(r.dropped, c.dropped) << c.what;
    if (c.dropped != Dropped::NONE) {
      EXPECT_EQ(r.droppedSeq, c.held) << c.what;
    }
  }
}

TEST(SequenceCheck, ARestartKeepsTheHeldPacketAndForgetsWhatWasSeen) {
  unsigned char a[4] = {9, 8, 7, 6};
  unsigned char b[4] = {0, 0, 0, 0};
  RTPSequenceCheck check;
  check.init();
  check.markSeen(RTPSeq16(5));
  // From 10, number 40000 is nearer going back (25546 behind) than forward, and that is beyond the
  // 100 allowed for late packets.
  ASSERT_EQ(check.classify(packet(40000, a), RTPSeq16(10), false).verdict, Verdict::JUMP_HELD);
  a[0] = 0;  // the caller's datagram is gone: the check holds its own copy
  ASSERT_EQ(check.classify(packet(39999, b), RTPSeq16(10), false).verdict, Verdict::RESTART);
  // The restart begins at the lower of the two numbers, although 39999 arrived second.
  EXPECT_EQ(check.restartFirst(), RTPSeq16(39999));
  EXPECT_EQ(check.heldJump().seqNum, 40000);
  EXPECT_EQ(check.heldJump().payload[0], 9);
  EXPECT_FALSE(check.holdsJump());
  // After a restart, number 5 would be a different packet, so the old mark must not make it look
  // like a copy.
  check.restart();
  EXPECT_FALSE(check.seen(RTPSeq16(5)));
}

TEST(SequenceCheck, WithoutMemoryAJumpIsDroppedAndAWiderDropoutIsAGap) {
  unsigned char a[4] = {};
  RTPSequenceCheck bare;  // init() not called: no memory to hold a jump
  EXPECT_EQ(bare.classify(packet(30000, a), RTPSeq16(0), false).verdict, Verdict::JUMP_DROPPED);
  RTPSequenceCheck deep;
  deep.init();
  // Moves the edge between gap and jump from 3000 to 10000: 9999 ahead is now a gap, and 10000 is
  // the first jump.
  deep.setMaxDropout(10000);
  EXPECT_EQ(deep.classify(packet(9999, a), RTPSeq16(0), false).verdict, Verdict::AHEAD);
  EXPECT_EQ(deep.classify(packet(10000, a), RTPSeq16(0), false).verdict, Verdict::JUMP_HELD);
  deep.setMaxDropout(60000);  // never into the half behind
  EXPECT_EQ(deep.maxDropout(), RTPSequenceCheck::LARGEST_DROPOUT);
}

}  // namespace
