// Seamless protection at the parser: copies of one stream on two paths, driven on the fake
// clock; oracles are the packets each path really carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "LogCapture.h"
#include "parser_test_support.h"
#include "repair/RTPRtcp.h"

namespace parser_test {
namespace {

using android::RTP_ERROR;
using android::RTP_INVALID_PACKET;
using android::RTP_OK;
using android::RTPStatistics;

constexpr unsigned kPayload = 188;
constexpr int64_t kIntervalUs = 1000;
constexpr uint32_t kWindowMs = 150;

struct Arrival {
  int64_t atUs;
  unsigned path;
  uint16_t seq;
};

// The stream: payload bytes of every number, unrelated to the number.
struct Stream {
  explicit Stream(unsigned n, uint32_t seed) {
    std::mt19937 rng(seed);
    for (unsigned i = 0; i < n; ++i)
      payloads.push_back(randomBytes(rng, kPayload));
  }
  // Every number's payload in order: the stream with nothing lost.
  std::vector<uint8_t> whole() const {
    std::vector<uint8_t> out;
    for (const auto& pl : payloads)
      out.insert(out.end(), pl.begin(), pl.end());
    return out;
  }
  std::vector<std::vector<uint8_t>> payloads;
};

// Feeds the arrivals in time order as the receiver's worker does: each one on its path, then
// the deep queue's give-up at that time.
void play(RTPParser* p,
          const Stream& s,
          std::vector<Arrival> arrivals,
          const std::function<void(const Arrival&)>& after = nullptr) {
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.atUs < b.atUs; });
  const sockaddr_storage senders[2] = {senderAt(5000), senderAt(6000)};
  for (const Arrival& a : arrivals) {
    MM_Test_SetClockUs(1000000 + a.atUs);
    p->expireRecoveryGaps();
    std::vector<uint8_t> d =
        datagram(a.seq, s.payloads[a.seq], 0x11223344, static_cast<uint32_t>(a.seq) * 90);
    p->setArrivalPath(a.path);
    p->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &senders[a.path]);
    p->setArrivalPath(0);
    if (after)
      after(a);
  }
}

std::vector<uint8_t> ringBytes(RTPParser* p) {
  RTPStatistics st{};
  p->getStatistics(&st);
  std::vector<uint8_t> out(static_cast<size_t>(st.bytesReceived));
  if (!out.empty()) {
    EXPECT_EQ(p->read(0, out.data(), static_cast<unsigned>(out.size())),
              static_cast<int>(out.size()));
  }
  return out;
}

ParserPtr pathParser(unsigned paths = 2) {
  ParserPtr p = makeParser(4u << 20);
  EXPECT_EQ(p->enablePaths(paths, kWindowMs, 16u << 20), RTP_OK);
  return p;
}

// Each path carries the numbers its mask says, path 1 `skewUs` behind path 0.
std::vector<Arrival> arrivalsOf(const std::vector<bool> on[2], int64_t skewUs) {
  std::vector<Arrival> a;
  for (unsigned path = 0; path < 2; ++path) {
    for (size_t i = 0; i < on[path].size(); ++i) {
      if (on[path][i])
        a.push_back({static_cast<int64_t>(i) * kIntervalUs + (path == 1 ? skewUs : 0), path,
                     static_cast<uint16_t>(i)});
    }
  }
  return a;
}

struct LossCase {
  const char* name;
  bool disjoint;  // each number on exactly one path; otherwise 30 % loss on each, independently
};

class PathLossTest : public ::testing::TestWithParam<std::tuple<LossCase, uint32_t>> {};

// The ring is exactly the numbers at least one path carried, and each path's figures are what
// it really carried and missed.
TEST_P(PathLossTest, RingHoldsEveryNumberAnyPathCarried) {
  FakeClock clock;
  const LossCase c = std::get<0>(GetParam());
  const uint32_t seed = std::get<1>(GetParam());
  constexpr unsigned kCount = 3000;
  Stream s(kCount, seed);
  std::mt19937 rng(seed * 7 + 1);
  std::vector<bool> on[2] = {std::vector<bool>(kCount), std::vector<bool>(kCount)};
  for (unsigned i = 0; i < kCount; ++i) {
    if (c.disjoint) {
      const bool first = (rng() & 1) != 0;
      on[0][i] = first;
      on[1][i] = !first;
    } else {
      on[0][i] = rng() % 100 >= 30;
      on[1][i] = rng() % 100 >= 30;
    }
  }
  // The stream starts on the fast path (probation locks on two numbers in sequence there).
  for (unsigned i = 0; i < 3; ++i)
    on[0][i] = true;
  ParserPtr p = pathParser();
  play(p.get(), s, arrivalsOf(on, 150000));
  p->flushRTPPacketsQueue();

  std::vector<uint8_t> expected;
  int64_t lostOnBoth = 0;
  int64_t lastPresent = 0;
  for (unsigned i = 0; i < kCount; ++i) {
    if (on[0][i] || on[1][i]) {
      expected.insert(expected.end(), s.payloads[i].begin(), s.payloads[i].end());
      lastPresent = i;
    }
  }
  for (int64_t i = 0; i < lastPresent; ++i)
    lostOnBoth += !on[0][i] && !on[1][i];
  EXPECT_EQ(ringBytes(p.get()), expected);

  RTPStatistics st{};
  p->getStatistics(&st);
  EXPECT_EQ(st.lost, lostOnBoth);
  EXPECT_EQ(st.duplicates, 0);
  ASSERT_EQ(st.pathCount, 2);
  int64_t carried[2] = {0, 0}, onlyOther[2] = {0, 0}, both = 0;
  unsigned firstOn1 = 0;
  while (!on[1][firstOn1])
    ++firstOn1;
  for (unsigned i = 0; i < kCount; ++i) {
    carried[0] += on[0][i];
    carried[1] += on[1][i];
    both += on[0][i] && on[1][i];
    onlyOther[0] += !on[0][i] && on[1][i];
    onlyOther[1] += i >= firstOn1 && on[0][i] && !on[1][i];
  }
  EXPECT_EQ(st.paths[0].packets, carried[0]);
  EXPECT_EQ(st.paths[1].packets, carried[1]);
  EXPECT_EQ(st.paths[0].firstArrivals, carried[0]);
  EXPECT_EQ(st.paths[1].firstArrivals, carried[1] - both);
  EXPECT_EQ(st.paths[1].pathDuplicates, both);
  EXPECT_EQ(st.paths[0].pathDuplicates, 0);
  EXPECT_EQ(st.paths[0].lostOnPath, onlyOther[0]);
  EXPECT_EQ(st.paths[1].lostOnPath, onlyOther[1]);
  if (both > 100) {
    EXPECT_NEAR(st.paths[1].skewUs, 150000, 1000);
    EXPECT_EQ(st.paths[0].skewUs, 0);
  }
  EXPECT_EQ(st.paths[0].numberingRefused + st.paths[1].numberingRefused, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds,
                         PathLossTest,
                         ::testing::Combine(::testing::Values(LossCase{"independent30", false},
                                                              LossCase{"disjoint50", true}),
                                            ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).name) + "_seed" +
                                  std::to_string(std::get<1>(param.param));
                         });

// With nothing lost on the fast path, each packet is in the ring as it arrives: the window
// holds only gaps, never the stream.
// Fault guarded: every number the slower path supplied for the faster one's losses counted as
// `reordered`, though no path carried anything out of order; a swap on the paths still counts.
TEST(PathMerge, AnotherPathsFillIsNoReordering_but_a_swap_on_the_paths_is) {
  FakeClock clock;
  const Stream s(400, 9);
  std::vector<bool> on[2] = {std::vector<bool>(400, true), std::vector<bool>(400, true)};
  std::mt19937 rng(4);
  size_t lostOnFast = 0;
  for (unsigned i = 1; i + 1 < 400; ++i) {
    if (rng() % 10 < 3) {
      on[0][i] = false;  // 30 % lost on the fast path, all there on the slow one
      ++lostOnFast;
    }
  }
  ParserPtr p = pathParser();
  play(p.get(), s, arrivalsOf(on, 100000));
  p->flushRTPPacketsQueue();
  EXPECT_EQ(ringBytes(p.get()), s.whole());
  RTPStatistics st{};
  p->getStatistics(&st);
  EXPECT_EQ(st.paths[1].firstArrivals, static_cast<int64_t>(lostOnFast));
  EXPECT_EQ(st.reordered, 0);

  // Numbers 100 and 101 swapped on both paths (a swap before the split): one reordering.
  ParserPtr q = pathParser();
  std::vector<bool> clean[2] = {std::vector<bool>(400, true), std::vector<bool>(400, true)};
  std::vector<Arrival> swapped = arrivalsOf(clean, 100000);
  for (Arrival& a : swapped) {
    if (a.seq == 100 || a.seq == 101)
      a.seq = static_cast<uint16_t>(201 - a.seq);
  }
  play(q.get(), s, swapped);
  q->flushRTPPacketsQueue();
  EXPECT_EQ(ringBytes(q.get()), s.whole());
  q->getStatistics(&st);
  EXPECT_EQ(st.reordered, 1);
}

TEST(PathMerge, CleanFastPathAddsNoLatency) {
  FakeClock clock;
  constexpr unsigned kCount = 600;
  Stream s(kCount, 9);
  std::vector<bool> on[2] = {std::vector<bool>(kCount, true), std::vector<bool>(kCount)};
  for (unsigned i = 0; i < kCount; ++i)
    on[1][i] = i % 3 != 0;
  ParserPtr p = pathParser();
  unsigned behind = 0;
  play(p.get(), s, arrivalsOf(on, 150000), [&](const Arrival& a) {
    if (a.path != 0 || a.seq < 2)
      return;  // probation holds the first number until the second
    RTPStatistics st{};
    p->getStatistics(&st);
    behind += st.bytesReceived != static_cast<int64_t>(a.seq + 1) * kPayload;
  });
  EXPECT_EQ(behind, 0u);
}

// Fault guarded: the jitter compared arrivals across paths, so every number the late path
// supplied read as its skew of network delay.
TEST(PathMerge, SkewBetweenPathsIsNotJitter) {
  FakeClock clock;
  constexpr unsigned kCount = 1000;
  Stream s(kCount, 23);
  std::vector<bool> on[2] = {std::vector<bool>(kCount, true), std::vector<bool>(kCount, true)};
  for (unsigned i = 10; i < kCount; i += 5)
    on[0][i] = false;
  ParserPtr p = pathParser();
  play(p.get(), s, arrivalsOf(on, 100000));
  RTPStatistics st{};
  p->getStatistics(&st);
  EXPECT_EQ(st.lost, 0);
  EXPECT_LT(st.maxJitterUs, 100);  // the timestamps follow the arrivals exactly
}

// Fault guarded: with retransmission on, a gap was asked for after the short reorder grace,
// before the other path's copy, due within the window, could come.
TEST(PathMerge, RetransmissionWaitsForTheOtherPathFirst) {
  FakeClock clock;
  constexpr unsigned kCount = 600;
  Stream s(kCount, 29);
  std::vector<bool> on[2] = {std::vector<bool>(kCount, true), std::vector<bool>(kCount, true)};
  for (unsigned i = 10; i < kCount - 10; i += 7)
    on[0][i] = false;
  on[0][300] = on[1][300] = false;  // on neither: asked for once the window has passed
  ParserPtr p = makeParser(4u << 20);
  ASSERT_EQ(p->enableRecovery(1000, 16u << 20), RTP_OK);
  ASSERT_EQ(p->enablePaths(2, kWindowMs, 16u << 20), RTP_OK);
  std::vector<uint16_t> asked;
  int64_t askedFor300AtUs = -1;
  play(p.get(), s, arrivalsOf(on, 100000), [&](const Arrival& a) {
    android::RTCPNackRange ranges[16];
    const unsigned n = p->collectNacks(1000000 + a.atUs, ranges, 16);
    for (unsigned i = 0; i < n; ++i) {
      for (unsigned k = 0; k <= ranges[i].extra; ++k) {
        asked.push_back(static_cast<uint16_t>(ranges[i].start + k));
        if (ranges[i].start + k == 300 && askedFor300AtUs < 0)
          askedFor300AtUs = a.atUs;
      }
    }
  });
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 300);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 300), static_cast<long>(asked.size()));
  EXPECT_GE(askedFor300AtUs, 301000 + kWindowMs * 1000);
}

// A gap neither path fills is given up once the window has passed, not before.
TEST(PathMerge, GapNoPathFillsWaitsTheWindowThenIsGivenUp) {
  FakeClock clock;
  constexpr unsigned kCount = 400;
  Stream s(kCount, 11);
  std::vector<bool> on[2] = {std::vector<bool>(kCount, true), std::vector<bool>(kCount, true)};
  on[0][100] = on[1][100] = false;
  ParserPtr p = pathParser();
  int64_t givenUpAtUs = -1;
  play(p.get(), s, arrivalsOf(on, 20000), [&](const Arrival& a) {
    RTPStatistics st{};
    p->getStatistics(&st);
    if (givenUpAtUs < 0 && st.lost == 1)
      givenUpAtUs = a.atUs;
  });
  // Found missing when 101 came (101 ms), given up at the first arrival 150 ms after that.
  EXPECT_GE(givenUpAtUs, 101000 + kWindowMs * 1000);
  EXPECT_LE(givenUpAtUs, 101000 + kWindowMs * 1000 + kIntervalUs);
  p->flushRTPPacketsQueue();
  RTPStatistics st{};
  p->getStatistics(&st);
  EXPECT_EQ(st.bytesReceived, static_cast<int64_t>(kCount - 1) * kPayload);
}

// One path falls silent for a second and comes back: nothing is lost, its state shows the
// silence while it lasts, and it takes the lead again once back.
TEST(PathMerge, SilentPathRejoinsWithoutLoss) {
  FakeClock clock;
  constexpr unsigned kCount = 3000;
  Stream s(kCount, 13);
  std::vector<bool> on[2] = {std::vector<bool>(kCount, true), std::vector<bool>(kCount, true)};
  for (unsigned i = 1000; i < 2000; ++i)
    on[0][i] = false;
  ParserPtr p = pathParser();
  int64_t silentMid = -2;
  play(p.get(), s, arrivalsOf(on, 100000), [&](const Arrival& a) {
    RTPStatistics st{};
    p->getStatistics(&st);
    if (a.path == 1 && a.seq == 1500)
      silentMid = st.paths[0].silentUs;
  });
  p->flushRTPPacketsQueue();
  EXPECT_EQ(ringBytes(p.get()), s.whole());
  RTPStatistics st{};
  p->getStatistics(&st);
  EXPECT_EQ(st.lost, 0);
  // Path 1's 1500 comes at 1600 ms; path 0 was last heard at 999 ms.
  EXPECT_EQ(silentMid, 601000);
  EXPECT_EQ(st.paths[0].lostOnPath, 1000);
  // Back in the lead: the first copies of 0..999 and 2000..2999 came on path 0.
  EXPECT_EQ(st.paths[0].firstArrivals, 2000);
  EXPECT_EQ(st.paths[1].firstArrivals, 1000);
  EXPECT_EQ(st.paths[1].lostOnPath, 0);
}

// A restarted encoder on one leg numbers far from the stream: that path is kept out and counted
// while the other agrees, and taken again once its numbering agrees.
TEST(PathMerge, PathWithOtherNumberingIsKeptOutUntilItAgrees) {
  FakeClock clock;
  constexpr unsigned kCount = 2000;
  Stream s(kCount, 17);
  ParserPtr p = pathParser();
  std::vector<Arrival> arrivals;
  for (unsigned i = 0; i < kCount; ++i) {
    arrivals.push_back({static_cast<int64_t>(i) * kIntervalUs, 0, static_cast<uint16_t>(i)});
    // Path 1 numbers 500..999 30000 higher, with other bytes (its payload index is the real
    // number, the oracle's; the wire number is far).
    arrivals.push_back({static_cast<int64_t>(i) * kIntervalUs + 5000, 1,
                        static_cast<uint16_t>(i >= 500 && i < 1000 ? i + 30000 : i)});
  }
  Stream wire(kCount + 31000, 17);
  for (unsigned i = 0; i < kCount; ++i)
    wire.payloads[i] = s.payloads[i];
  LogCapture log;
  play(p.get(), wire, arrivals);
  p->flushRTPPacketsQueue();
  EXPECT_EQ(ringBytes(p.get()), s.whole());
  RTPStatistics st{};
  p->getStatistics(&st);
  EXPECT_EQ(st.paths[1].numberingRefused, 500);
  EXPECT_EQ(st.paths[1].pathDuplicates, 1500);  // before and after the foreign numbering
  EXPECT_EQ(st.sequenceRestarts + st.sequenceJumps + st.lost, 0);
  EXPECT_EQ(log.countPrefix("RTPParser:Keeping path 2 out: its sequence number 30500 is far"), 1u);
}

// Fault guarded: a packet under another SSRC near the stream's numbers was taken as the first
// copy of its number, which selection then refused, and the stream's own copy from the other
// path was dropped as a path duplicate.
TEST(PathMerge, PacketSelectionRefusesDoesNotHideTheOtherPathsCopy) {
  FakeClock clock;
  constexpr unsigned kCount = 300;
  Stream s(kCount, 31);
  std::vector<bool> on[2] = {std::vector<bool>(kCount, true), std::vector<bool>(kCount, true)};
  for (unsigned i = 15; i < kCount; i += 10)
    on[1][i] = false;  // only path 0 carries those
  ParserPtr p = pathParser();
  const sockaddr_storage second = senderAt(6000);
  play(p.get(), s, arrivalsOf(on, 20000), [&](const Arrival& a) {
    if (a.path != 0 || a.seq < 10 || a.seq % 10 != 0)
      return;
    // On the late path, ahead of its own copy: the number of a packet path 0 has yet to send.
    std::vector<uint8_t> d = datagram(static_cast<uint16_t>(a.seq + 5),
                                      std::vector<uint8_t>(kPayload, 0xEE), 0x55667788);
    p->setArrivalPath(1);
    p->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &second);
    p->setArrivalPath(0);
  });
  p->flushRTPPacketsQueue();
  EXPECT_EQ(ringBytes(p.get()), s.whole());
  RTPStatistics st{};
  p->getStatistics(&st);
  EXPECT_EQ(st.invalidForeignSsrc, 29);
  EXPECT_EQ(st.lost, 0);
}

// A second sender on a path whose own sender is live is refused there; the stream is untouched.
TEST(PathMerge, OtherSenderOnAPathIsRefused) {
  FakeClock clock;
  constexpr unsigned kCount = 200;
  Stream s(kCount, 19);
  std::vector<bool> on[2] = {std::vector<bool>(kCount, true), std::vector<bool>(kCount, true)};
  ParserPtr p = pathParser();
  const sockaddr_storage stranger = senderAt(7000);
  play(p.get(), s, arrivalsOf(on, 1000), [&](const Arrival& a) {
    if (a.path != 1 || a.seq % 10 != 0)
      return;
    std::vector<uint8_t> d =
        datagram(static_cast<uint16_t>(a.seq + 5), std::vector<uint8_t>(kPayload, 0xEE));
    p->setArrivalPath(1);
    EXPECT_EQ(p->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &stranger),
              RTP_INVALID_PACKET);
    p->setArrivalPath(0);
  });
  p->flushRTPPacketsQueue();
  EXPECT_EQ(ringBytes(p.get()), s.whole());
  RTPStatistics st{};
  p->getStatistics(&st);
  EXPECT_EQ(st.foreignSenderPackets, 20);
}

TEST(PathMerge, SettingsOutOfRangeAreRefused) {
  ParserPtr p = makeParser(1u << 20);
  EXPECT_EQ(p->enablePaths(1, 150, 1u << 20), RTP_ERROR);
  EXPECT_EQ(p->enablePaths(5, 150, 1u << 20), RTP_ERROR);
  EXPECT_EQ(p->enablePaths(2, 0, 1u << 20), RTP_ERROR);
  EXPECT_EQ(p->enablePaths(2, 2001, 1u << 20), RTP_ERROR);
  EXPECT_EQ(p->enablePaths(2, 2000, 1u << 20), RTP_OK);
  EXPECT_EQ(p->enablePaths(2, 150, 1u << 20), RTP_ERROR);  // once
  RTPStatistics st{};
  p->getStatistics(&st);
  EXPECT_EQ(st.pathCount, 2);
  EXPECT_EQ(st.paths[0].silentUs, -1);
  ParserPtr one = makeParser(1u << 20);
  one->getStatistics(&st);
  EXPECT_EQ(st.pathCount, 1);
}

}  // namespace
}  // namespace parser_test
