// The receive loop's waits: once a gap is filled or given up, in every mode the worker waits
// for the whole receive timeout again, on the test clock, whether or not an RTCP peer is known.
#include <sys/socket.h>

#include "LogCapture.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

// An RTCP SR of the stream's SSRC: the receiver then knows where to send its reports.
std::vector<unsigned char> senderReport(uint32_t ssrc) {
  std::vector<unsigned char> d = {0x80, 200, 0x00, 0x06};  // V=2, RC=0, SR, 7 words
  for (int i = 0; i < 4; ++i)
    d.push_back(static_cast<unsigned char>(ssrc >> (24 - 8 * i)));
  for (int i = 0; i < 20; ++i)
    d.push_back(static_cast<unsigned char>(0x10 + i));  // sender info
  return d;
}

enum Mode { PLAIN, REORDER_TIMEOUT, RECOVERY, FEC, FEC_AND_RECOVERY };

struct GapCase {
  const char* name;
  Mode mode;
  bool peer;         // an RTCP peer is known (recovery mode)
  bool fill;         // the missing packet comes; otherwise its time passes
  uint64_t afterMs;  // then the clock moves this far
  bool waiting = false;  // and the gap still waits (FEC's time has passed, the buffer's not)
};

class LoopWaitTest : public ::testing::TestWithParam<GapCase> {
 protected:
  DebugPathsInTempDir paths;
};

// Fault guarded (recovery mode): after the first reordered or lost packet the worker used 100 %
// of a core for good, while streaming and after the stream stopped: the NACK schedule kept the
// past due time of a gap no longer missing, and without an RTCP peer nothing ever collected it,
// so every wait ended at once.
TEST_P(LoopWaitTest, RecoveryModeAfterAGap_does_not_spin) {
  const GapCase& c = GetParam();
  FakeClock clock(1000);
  const int port = freeEvenPort();
  SourcePtr s = makeSource(port);
  RTPDataSourceTestPeer peer(s.get());
  ASSERT_EQ(s->setReorderTimeout(c.mode == REORDER_TIMEOUT ? 100 : 0), 0);
  ASSERT_EQ(s->setRecoveryMode(c.mode == RECOVERY || c.mode == FEC_AND_RECOVERY), 0);
  ASSERT_EQ(s->setFecMode(c.mode == FEC || c.mode == FEC_AND_RECOVERY), 0);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  UdpPeer media(port);
  UdpPeer rtcp(port + 1);
  for (uint64_t k = 0; k < 3; ++k)
    media.send(streamPacket(k));
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).bytesReceived == 3 * kPayload; }));
  if (c.peer) {
    LogCapture log;
    rtcp.send(senderReport(kSsrc));
    ASSERT_TRUE(waitUntil([&] {
      return log.countPrefix("RTPDataSource:Sending RTCP (reports and NACKs) to the sender") == 1;
    }));
  }
  media.send(streamPacket(4));  // 3 is missing
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).datagramsReceived == 4; }));
  // The datagram is counted before the parser takes its arrival time from the clock: the clock
  // moves only once the worker has begun a later pass, or a slow worker (qemu) would date the
  // gap after the move and never give it up.
  const uint64_t counted = peer.loopPasses();
  ASSERT_TRUE(waitUntil([&] { return peer.loopPasses() > counted; }));
  if (c.fill) {
    media.send(streamPacket(3));
    ASSERT_TRUE(waitUntil([&] { return statsOf(*s).bytesReceived == 5 * kPayload; }));
  }
  clock.advance(c.afterMs);
  if (c.waiting) {
    EXPECT_EQ(statsOf(*s).droppedPackets, 0);
  } else if (!c.fill) {
    ASSERT_TRUE(waitUntil([&] { return statsOf(*s).bytesReceived == 4 * kPayload; }));
    EXPECT_EQ(statsOf(*s).droppedPackets, 1);
  }
  // Nothing is missing and the clock stands still: each of the next passes waits for the whole
  // receive timeout (20 ms here), where the fault made every wait 0 ms.
  const uint64_t passes = peer.loopPasses();
  ASSERT_TRUE(waitUntil([&] { return peer.loopPasses() >= passes + 3; }));
  EXPECT_EQ(peer.lastLoopWaitMs(), 20);
  EXPECT_LE(peer.loopPasses(), passes + 4 + 1000 / 20) << "more passes than waits could make";
}

INSTANTIATE_TEST_SUITE_P(
    Modes,
    LoopWaitTest,
    ::testing::Values(GapCase{"plainFilled", PLAIN, false, true, 50},
                      GapCase{"reorderTimeoutGivenUp", REORDER_TIMEOUT, false, false, 100},
                      GapCase{"recoveryFilledNoPeer", RECOVERY, false, true, 50},
                      GapCase{"recoveryGivenUpNoPeer", RECOVERY, false, false, 1000},
                      GapCase{"recoveryFilledWithPeer", RECOVERY, true, true, 50},
                      GapCase{"recoveryGivenUpWithPeer", RECOVERY, true, false, 1000},
                      GapCase{"fecGivenUp", FEC, false, false, 500},
                      GapCase{"fecAndRecoveryFilledWithPeer", FEC_AND_RECOVERY, true, true, 50},
                      // Fault guarded: once FEC's time had passed, its deadline stayed in the past
                      // while the gap waited for its retransmission.
                      GapCase{"fecAndRecoveryWaitingWithPeer", FEC_AND_RECOVERY, true, false, 600,
                              true},
                      GapCase{"fecAndRecoveryGivenUpWithPeer", FEC_AND_RECOVERY, true, false,
                              1000}),
    [](const ::testing::TestParamInfo<GapCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace rx_test
