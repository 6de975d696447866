// Seamless protection in the receiver over loopback: two senders, one on the receiver's port
// and one on its second path's, each carrying its share of the stream.
#include <random>

#include "LogCapture.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

using android::RTP_FRAMING_RAW_TS;
using android::RTPNetworkPath;

struct PathShare {
  const char* name;
  int onFirst;    // percent of numbers path 1 carries
  int onSecond;   // percent path 2 carries (drawn independently)
  bool disjoint;  // each number on exactly one path
  int mode;       // 0: the path window's own queue; 1: with FEC on; 2: with recovery on
};

class DataSourcePathsTest : public ::testing::TestWithParam<PathShare> {
 protected:
  DebugPathsInTempDir paths;
};

// The stream read back is exactly the numbers either sender carried, each once; the figures of
// each path are what its sender sent.
TEST_P(DataSourcePathsTest, StreamIsEveryNumberEitherPathCarried) {
  const PathShare c = GetParam();
  // The repair modes wait in their own deep queue, which the paths then share.
  SourcePtr s = makeSource(c.mode == 0 ? 0 : freeEvenPort());
  if (c.mode == 1) {
    ASSERT_EQ(s->setFecMode(true), 0);
  }
  if (c.mode == 2) {
    ASSERT_EQ(s->setRecoveryMode(true), 0);
  }
  RTPNetworkPath extra{};
  ASSERT_EQ(s->setPaths(&extra, 1, 150), 0);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  const int second = s->getPathLocalPort(1);
  ASSERT_GT(second, 0);
  UdpPeer a(s->getLocalPort());
  UdpPeer b(second);
  std::mt19937 rng(static_cast<uint32_t>(c.onFirst * 100 + c.onSecond));
  constexpr uint64_t kCount = 600;
  std::vector<uint64_t> carried;
  int64_t sent[2] = {0, 0};
  int64_t both = 0;
  for (uint64_t k = 0; k < kCount; ++k) {
    bool onA = k < 2 || static_cast<int>(rng() % 100) < c.onFirst;
    bool onB = static_cast<int>(rng() % 100) < c.onSecond;
    if (c.disjoint && k >= 2)
      onB = !onA;
    if (k == kCount - 1)
      onA = true;  // the last number comes, so every gap before it shows
    if (onA)
      a.send(streamPacket(k));
    if (onB)
      b.send(streamPacket(k));
    sent[0] += onA;
    sent[1] += onB;
    both += onA && onB;
    if (onA || onB)
      carried.push_back(k);
    if (k % 50 == 49)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // within the buffers
  }
  const std::vector<unsigned char> want = expectedStream(carried);
  const std::vector<unsigned char> got = readWhenThere(*s, 0, static_cast<unsigned>(want.size()));
  EXPECT_TRUE(got == want);
  ASSERT_EQ(s->stop(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.bytesReceived, static_cast<int64_t>(want.size()));
  EXPECT_EQ(st.lost, static_cast<int64_t>(carried.back() + 1 - carried.size()));
  EXPECT_EQ(st.duplicates, 0);
  ASSERT_EQ(st.pathCount, 2);
  EXPECT_EQ(st.paths[0].packets, sent[0]);
  EXPECT_EQ(st.paths[1].packets, sent[1]);
  EXPECT_EQ(st.paths[0].firstArrivals + st.paths[1].firstArrivals,
            static_cast<int64_t>(carried.size()));
  EXPECT_EQ(st.paths[0].pathDuplicates + st.paths[1].pathDuplicates, both);
  EXPECT_GE(st.paths[0].silentUs, 0);
  EXPECT_GE(st.paths[1].silentUs, c.onSecond == 0 ? -1 : 0);
  EXPECT_EQ(st.datagramsReceived, sent[0] + sent[1]);
}

INSTANTIATE_TEST_SUITE_P(Shares,
                         DataSourcePathsTest,
                         ::testing::Values(PathShare{"disjoint50", 50, 50, true, 0},
                                           PathShare{"fullCopies", 100, 100, false, 0},
                                           PathShare{"independent30", 70, 70, false, 0},
                                           PathShare{"disjoint50WithFec", 50, 50, true, 1},
                                           PathShare{"disjoint50WithRecovery", 50, 50, true, 2}),
                         [](const auto& param) { return std::string(param.param.name); });

// Fault guarded: a pass that read the media socket without a poll (a full batch, the end of a
// coalescing wait) left the paths unread, so while the primary kept sending the second path's
// copies waited in its socket until their gaps had been given up.
TEST(DataSourcePaths, BusyPrimaryDoesNotStarveTheOtherPath) {
  DebugPathsInTempDir dirs;
  SourcePtr s = makeSource(0);
  RTPNetworkPath extra{};
  ASSERT_EQ(s->setPaths(&extra, 1, 150), 0);
  ASSERT_EQ(s->setReceiveCoalescing(500), 0);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  UdpPeer a(s->getLocalPort());
  UdpPeer b(s->getPathLocalPort(1));
  // Every 10th number only on the second path; the primary sends one every 200 us for 0.5 s.
  constexpr uint64_t kCount = 2500;
  for (uint64_t k = 0; k < kCount; ++k) {
    if (k % 10 == 5) {
      b.send(streamPacket(k));
    } else {
      a.send(streamPacket(k));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::vector<uint64_t> all;
  for (uint64_t k = 0; k < kCount; ++k)
    all.push_back(k);
  const std::vector<unsigned char> want = expectedStream(all);
  const std::vector<unsigned char> got = readWhenThere(*s, 0, static_cast<unsigned>(want.size()));
  EXPECT_TRUE(got == want) << "got " << got.size() << " of " << want.size() << " bytes";
  EXPECT_EQ(statsOf(*s).lost, 0);
}

// The port's options carry the paths to its receiver.
TEST(DataSourcePaths, StreamPortTakesItsPathsFromTheOptions) {
  DebugPathsInTempDir dirs;
  RTPStreamPortOptions options;
  const int second = freeEvenPort();
  options.extraPaths[0].port = static_cast<uint16_t>(second);
  options.extraPathCount = 1;
  options.pathWindowMs = 50;
  RTPStreamPort port(0, options);
  RTPStreamPortTestPeer(&port).shortenReceiveTimeout();
  ASSERT_EQ(port.Start(), 0);
  UdpPeer a(port.GetLocalPort());
  UdpPeer b(second);
  std::vector<uint64_t> all;
  for (uint64_t k = 0; k < 100; ++k) {
    (k % 3 == 1 ? b : a).send(streamPacket(k));
    all.push_back(k);
  }
  const std::vector<unsigned char> want = expectedStream(all);
  EXPECT_TRUE(readThroughPort(port, want.size()) == want);
  RTPStatistics st{};
  port.GetStatistics(&st);
  EXPECT_EQ(st.pathCount, 2);
  EXPECT_EQ(st.paths[1].firstArrivals, 33);
}

TEST(DataSourcePaths, SettingsAndModesThatCannotCarryPathsAreRefused) {
  DebugPathsInTempDir dirs;
  LogCapture log(true, false, false);
  RTPNetworkPath extra[4] = {};
  SourcePtr s = makeSource(0);
  EXPECT_EQ(s->setPaths(extra, 4, 150), -1);
  EXPECT_EQ(s->setPaths(extra, 1, 0), -1);
  EXPECT_EQ(s->setPaths(extra, 1, 2001), -1);
  EXPECT_EQ(s->setPaths(extra, 3, 2000), 0);
  EXPECT_EQ(s->setPaths(extra, 1, 150), 0);
  ASSERT_EQ(s->setFraming(RTP_FRAMING_RAW_TS), 0);
  EXPECT_EQ(s->start(), -1);
  EXPECT_TRUE(log.contains(
      "RTPDataSource:start refused: paths need RTP framing (their copies are merged by sequence "
      "number)"));
  SourcePtr tcp = makeSource(0, 33, 1);
  EXPECT_EQ(tcp->setPaths(extra, 1, 150), 0);
  EXPECT_EQ(tcp->start(), -1);
  EXPECT_TRUE(log.contains("RTPDataSource:start refused: paths need UDP"));
}

}  // namespace
}  // namespace rx_test
