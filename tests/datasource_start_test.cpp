// The receiver's start in the repair modes: a start refused at any resource leaves no sibling
// socket bound and no mode on, so a later start succeeds and receives.
#include <sys/socket.h>

#include "LogCapture.h"
#include "ResourceCheck.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

struct RepairMode {
  const char* name;
  bool recovery;
  bool fec;
};

class StartRetryTest : public ::testing::TestWithParam<RepairMode> {
 protected:
  DebugPathsInTempDir paths;
};

// Fault guarded: in recovery or FEC mode a start that failed for memory left the sibling ports
// bound and the mode on in the parser, so every later start failed as well.
TEST_P(StartRetryTest, AFailedStartInARepairMode_can_be_retried) {
  const RepairMode& mode = GetParam();
  bool sawFailure = false;
  // Each of start's acquisitions fails in turn, until a start takes none that can fail.
  for (int64_t n = 1; n <= 32; ++n) {
    SCOPED_TRACE(n);
    // Another test may bind a sibling port (P+1, P+2, P+4) of the even port picked here between
    // the pick and a start: that start is refused for the port, not for memory. A new port then.
    // (The fault refuses every retry for its own sibling ports: no retry then succeeds, and
    // sawFailure stays false.)
    bool taken = true;
    bool done = false;
    for (int attempt = 0; attempt < 5 && taken; ++attempt) {
      LogCapture log;
      SourcePtr s = makeSource(freeEvenPort());
      ASSERT_GE(s->getLocalPort(), 0);
      ASSERT_EQ(s->setRecoveryMode(mode.recovery), 0);
      ASSERT_EQ(s->setFecMode(mode.fec), 0);
      MM_Test_FailAllocation(n);
      const int first = s->start();
      MM_Test_FailAllocation(0);
      const auto siblingTaken = [&] {
        return log.countPrefix("RTPDataSource:start refused: no FEC socket on port") != 0 ||
               log.countPrefix("RTPDataSource:start refused: no RTCP socket on port") != 0;
      };
      if (first == 0) {
        done = true;
        break;
      }
      if (siblingTaken())
        continue;
      const int retry = s->start();
      if (retry != 0 && siblingTaken())
        continue;
      taken = false;
      sawFailure = true;
      ASSERT_EQ(retry, 0) << "the retry was refused";
      ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
      UdpPeer peer(s->getLocalPort());
      peer.send(streamPacket(0));
      peer.send(streamPacket(1));
      EXPECT_TRUE(readWhenThere(*s, 0, 2 * kPayload) == expectedStream({0, 1}));
    }
    if (done)
      break;
  }
  EXPECT_TRUE(sawFailure);
}

INSTANTIATE_TEST_SUITE_P(Modes,
                         StartRetryTest,
                         ::testing::Values(RepairMode{"recovery", true, false},
                                           RepairMode{"fec", false, true}),
                         [](const ::testing::TestParamInfo<RepairMode>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace rx_test
