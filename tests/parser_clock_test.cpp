// The RTP clock: 90 kHz ticks to microseconds, moved only by packets the reorder queue releases.
#include <gtest/gtest.h>

#include <vector>

#include "parser_test_support.h"

namespace {

using namespace parser_test;

TEST(ParserClock, TicksToMicroseconds) {
  struct Case {
    long long ticks, us;
  };
  // One tick is 100/9 microseconds and the fraction is cut off: 1 tick is 11.11, so 11, while 9
  // ticks give exactly 100. The last row is the largest 32-bit timestamp.
  const Case cases[] = {{0, 0}, {1, 11}, {9, 100}, {90000, 1000000},
                        {4294967295LL, 47721858833LL}};
  for (const Case& c : cases) {
    ParserPtr p = makeParser();
    // -1 means no update yet, which keeps it distinct from the valid time 0 of the first case;
    // hence a new parser for each case.
    EXPECT_EQ(p->getRTPReferenceTimeStamp(), -1);
    p->updateRTPTimeStamp(c.ticks);
    EXPECT_EQ(p->getRTPReferenceTimeStamp(), c.us) << c.ticks;
  }
}

TEST(ParserClock, ReferenceKeepsTheFirstUpdateAndTheWrapIsNotUndone) {
  MM_Test_UseFakeClock(true);
  MM_Test_SetClock(1500);
  ParserPtr p = makeParser();
  EXPECT_EQ(p->getCurrentSystemTimeMicroS(), 1500000);
  p->updateRTPTimeStamp(90000);
  p->updateRTPTimeStamp(180000);
  RTPParserTestPeer peer(p.get());
  EXPECT_EQ(p->getRTPReferenceTimeStamp(), 2000000);
  // The first update, 90000 ticks, stays here while the getter above follows the latest one.
  EXPECT_EQ(peer.refRTPTimeUs(), 1000000);
  EXPECT_EQ(peer.lastSysTimeUs(), 1500000);
  p->updateRTPTimeStamp(4294967295LL);
  p->updateRTPTimeStamp(0);
  // Time falls from 47721858833 back to 0, so a caller can't assume it only grows.
  EXPECT_EQ(p->getRTPReferenceTimeStamp(), 0);
  MM_Test_UseFakeClock(false);
}

TEST(ParserClock, OnlyReleasedPacketsMoveIt) {
  ParserPtr p = makeParser(100000);
  for (uint16_t s = 1; s <= 50; ++s) feed(p.get(), datagram(s, patternBytes(0, 10), 0x1, s * 3000u));
  EXPECT_EQ(p->getRTPReferenceTimeStamp(), -1) << "an in-order stream never sets the clock";
  // 51 never arrives, so 53 and 52 both wait behind that gap until the flush.
  feed(p.get(), datagram(53, patternBytes(0, 10), 0x1, 90000));
  feed(p.get(), datagram(52, patternBytes(0, 10), 0x1, 87000));
  EXPECT_EQ(p->getRTPReferenceTimeStamp(), -1) << "queued packets do not move it";
  p->flushRTPPacketsQueue();
  // Release goes by sequence number, so 53 with 90000 ticks comes last; arrival order would end on
  // 52 and give 966666.
  EXPECT_EQ(p->getRTPReferenceTimeStamp(), 1000000) << "the last released packet's time";
}

}  // namespace
