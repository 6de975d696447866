// FEC reception in the parser, on the fake clock: how long a gap waits for the FEC that can
// rebuild it. It must outlast the time its column's FEC is due from a sender, and never the
// host's maximum from when the gap was found.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "FecStreams.h"
#include "mm_test.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;
using android::RTPStatistics;
using fec_streams::FecOut;

constexpr uint32_t kSsrc = 0x51c0ffee;  // odd: FEC reception must not take it for a retransmission
constexpr uint16_t kFirst = 65530;      // across the wrap
constexpr int64_t kStartUs = 1000000;

std::vector<uint8_t> payloadOf(size_t i) {
  std::vector<uint8_t> p(188);
  for (size_t k = 0; k < p.size(); ++k)
    p[k] = static_cast<uint8_t>(i * 11 + k * 3 + (i >> 8));
  return p;
}

struct Plan {
  const char* name;
  unsigned columns, rows;
  bool fec;          // any FEC on the wire
  bool withholdFec;  // the FEC that would rebuild the lost packet never comes
  uint32_t maxWaitMs;
  int64_t earliestMs;  // the gap may not be given up before (the sender's FEC is due then)
  int64_t latestMs;    // and must be by then
  bool rebuilt;
};

// Packets 1 ms apart, packet 2 lost (found missing when packet 3 comes, at 3 ms); L x D column
// FEC sent as the encoder makes it: the column of packet 2 completes with packet L*(D-1)+2.
TEST(ParserFec, AGapWaitsForItsColumnFecAndNoLongerThanTheHostMaximum) {
  const Plan plans[] = {
      {"column FEC comes in time", 5, 5, true, false, 500, 0, 0, true},
      {"column FEC withheld", 5, 5, true, true, 500, 23, 503, false},
      {"host maximum below the matrix", 5, 5, true, true, 10, 13, 13, false},
      {"no FEC at all: the host maximum", 5, 5, false, false, 200, 203, 203, false},
  };
  for (const Plan& plan : plans) {
    MM_Test_UseFakeClock(true);
    MM_Test_SetClockUs(kStartUs);
    ParserPtr p = makeParser(1u << 20);
    ASSERT_EQ(p->setSourceProbation(1), 0);
    ASSERT_EQ(p->enableFec(plan.maxWaitMs, 16u << 20), 0);
    const size_t n = 200;
    std::vector<std::vector<uint8_t>> media;
    for (size_t i = 0; i < n; ++i)
      media.push_back(datagram(static_cast<uint16_t>(kFirst + i), payloadOf(i), kSsrc,
                               static_cast<uint32_t>(i * 90)));
    std::vector<FecOut> fec;
    if (plan.fec)
      fec = fec_streams::fecFor(media, plan.columns, plan.rows, false);
    const uint16_t lostSeq = static_cast<uint16_t>(kFirst + 2);
    int64_t givenUpMs = -1;
    size_t nextFec = 0;
    for (int64_t t = 0; t < static_cast<int64_t>(n) + 1000; ++t) {
      MM_Test_SetClockUs(static_cast<uint64_t>(kStartUs + t * 1000));
      if (t < static_cast<int64_t>(n)) {
        if (t != 2)
          feed(p.get(), media[static_cast<size_t>(t)]);
        for (; nextFec < fec.size() && fec[nextFec].afterIndex == static_cast<size_t>(t);
             ++nextFec) {
          const std::vector<uint16_t> covers = fec_streams::protectedBy(fec[nextFec].bytes);
          const bool rebuildsLost =
              std::find(covers.begin(), covers.end(), lostSeq) != covers.end();
          if (plan.withholdFec && rebuildsLost)
            continue;
          p->processFecPacket(fec[nextFec].bytes.data(),
                              static_cast<unsigned>(fec[nextFec].bytes.size()), nullptr, false);
        }
      }
      p->expireRecoveryGaps();
      RTPStatistics s{};
      p->getStatistics(&s);
      if (givenUpMs < 0 && s.lost > 0)
        givenUpMs = t;
    }
    RTPStatistics s{};
    p->getStatistics(&s);
    std::vector<uint8_t> want;
    for (size_t i = 0; i < n; ++i) {
      if (i == 2 && !plan.rebuilt)
        continue;
      const std::vector<uint8_t> pl = payloadOf(i);
      want.insert(want.end(), pl.begin(), pl.end());
    }
    EXPECT_EQ(ringBytes(p.get(), 0, static_cast<size_t>(p->getNumBytesAvailable())), want)
        << plan.name;
    if (plan.rebuilt) {
      EXPECT_EQ(givenUpMs, -1) << plan.name;
      EXPECT_EQ(s.fecRecoveredByColumn, 1) << plan.name;
    } else {
      EXPECT_GE(givenUpMs, plan.earliestMs) << plan.name;
      EXPECT_LE(givenUpMs, plan.latestMs) << plan.name;
      EXPECT_EQ(s.lost, 1) << plan.name;
      EXPECT_EQ(s.fecRecoveredByColumn, 0) << plan.name;
    }
    EXPECT_EQ(s.late, 0) << plan.name;
    EXPECT_EQ(s.invalidPackets, 0) << plan.name;
    EXPECT_EQ(s.fecColumns, plan.fec ? 5 : 0) << plan.name;
    EXPECT_EQ(s.fecRows, plan.fec ? 5 : 0) << plan.name;
    p.reset();
    MM_Test_UseFakeClock(false);
  }
}

// A packet rebuilt from FEC arrives with the FEC, a matrix after it was sent: the jitter must
// read the same as the same stream without the loss (the fault: the rebuilt packet's late
// arrival counted as network delay).
TEST(ParserFec, RebuiltPacketsLeaveTheJitterAlone) {
  int64_t jitter[2] = {0, 0};
  for (int lossy = 0; lossy < 2; ++lossy) {
    MM_Test_UseFakeClock(true);
    MM_Test_SetClockUs(kStartUs);
    ParserPtr p = makeParser(1u << 20);
    ASSERT_EQ(p->setSourceProbation(1), 0);
    ASSERT_EQ(p->enableFec(500, 16u << 20), 0);
    std::vector<std::vector<uint8_t>> media;
    for (size_t i = 0; i < 100; ++i)
      media.push_back(datagram(static_cast<uint16_t>(kFirst + i), payloadOf(i), kSsrc,
                               static_cast<uint32_t>(i * 90)));  // 1 ms at 90 kHz
    const std::vector<FecOut> fec = fec_streams::fecFor(media, 10, 10, false);
    size_t nextFec = 0;
    for (size_t i = 0; i < media.size(); ++i) {
      MM_Test_SetClockUs(static_cast<uint64_t>(kStartUs) + i * 1000 + (i % 3) * 100);
      if (!(lossy && (i == 4 || i == 15)))
        feed(p.get(), media[i]);
      for (; nextFec < fec.size() && fec[nextFec].afterIndex == i; ++nextFec)
        p->processFecPacket(fec[nextFec].bytes.data(),
                            static_cast<unsigned>(fec[nextFec].bytes.size()), nullptr, false);
    }
    RTPStatistics s{};
    p->getStatistics(&s);
    EXPECT_EQ(s.lost, 0);
    EXPECT_EQ(s.fecRecoveredByColumn, lossy ? 2 : 0);
    jitter[lossy] = s.jitterUs;
    p.reset();
    MM_Test_UseFakeClock(false);
  }
  EXPECT_GT(jitter[0], 0);
  // The two lost packets leave two transit differences out: the estimate moves a little.
  EXPECT_NEAR(static_cast<double>(jitter[1]), static_cast<double>(jitter[0]),
              static_cast<double>(jitter[0]) * 0.1);
}

}  // namespace
