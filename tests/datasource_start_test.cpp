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
    SourcePtr s = makeSource(freeEvenPort());
    ASSERT_GE(s->getLocalPort(), 0);
    ASSERT_EQ(s->setRecoveryMode(mode.recovery), 0);
    ASSERT_EQ(s->setFecMode(mode.fec), 0);
    MM_Test_FailAllocation(n);
    const int first = s->start();
    MM_Test_FailAllocation(0);
    if (first == 0)
      break;
    sawFailure = true;
    ASSERT_EQ(s->start(), 0) << "the retry was refused";
    ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
    UdpPeer peer(s->getLocalPort());
    peer.send(streamPacket(0));
    peer.send(streamPacket(1));
    EXPECT_TRUE(readWhenThere(*s, 0, 2 * kPayload) == expectedStream({0, 1}));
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
