// FEC reception in the parser, on the fake clock: how long a gap waits for the FEC that can
// rebuild it. It must outlast the time its column's FEC is due from a sender, and never the
// host's maximum from when the gap was found.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "FecStreams.h"
#include "RTPReceiverSettings.h"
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

// Feeds a stream of media 1 ms x intervalUs apart with the FEC of `fec`, each FEC packet after
// the media packet its tag names plus `fecDelay` packets, or, with `rowFecFirst`, a row's FEC
// before that row's last packet, as GStreamer's encoder may put it on the wire. Packets in
// `dropped` never come, nor FEC that `withhold` says no to. Gaps are expired as the clock goes,
// then for `tailUs` more, then the stream ends (the final flush).
struct Wire {
  std::vector<std::vector<uint8_t>> media;
  std::vector<FecOut> fec;
  int64_t intervalUs = 1000;
  size_t fecDelay = 0;
  bool rowFecFirst = false;
  std::set<size_t> dropped;
  std::function<bool(const FecOut&)> withhold = [](const FecOut&) { return false; };
  int64_t tailUs = 0;
};

struct Outcome {
  RTPStatistics stats{};
  std::vector<uint8_t> ring;
  int64_t firstGivenUpUs = -1;  // from the stream's start
};

Outcome play(const Wire& w, uint32_t maxWaitMs) {
  Outcome o;
  MM_Test_UseFakeClock(true);
  MM_Test_SetClockUs(kStartUs);
  ParserPtr p = makeParser(1u << 22);
  EXPECT_EQ(p->setSourceProbation(1), 0);
  EXPECT_EQ(p->enableFec(maxWaitMs, 16u << 20), 0);
  auto sendFec = [&](const FecOut& f) {
    if (!w.withhold(f))
      p->processFecPacket(f.bytes.data(), static_cast<unsigned>(f.bytes.size()), nullptr, f.row);
  };
  auto watch = [&](int64_t atUs) {
    p->expireRecoveryGaps();
    RTPStatistics s{};
    p->getStatistics(&s);
    if (o.firstGivenUpUs < 0 && s.lost > 0)
      o.firstGivenUpUs = atUs;
  };
  std::vector<bool> sent(w.fec.size(), false);
  const size_t n = w.media.size();
  for (size_t t = 0; t < n + w.fecDelay; ++t) {
    const int64_t atUs = static_cast<int64_t>(t) * w.intervalUs;
    MM_Test_SetClockUs(static_cast<uint64_t>(kStartUs + atUs));
    for (size_t k = 0; w.rowFecFirst && k < w.fec.size(); ++k) {
      if (!sent[k] && w.fec[k].row && w.fec[k].afterIndex == t) {
        sent[k] = true;
        sendFec(w.fec[k]);
      }
    }
    if (t < n && !w.dropped.count(t))
      feed(p.get(), w.media[t]);
    for (size_t k = 0; k < w.fec.size(); ++k) {
      if (!sent[k] && w.fec[k].afterIndex + w.fecDelay == t) {
        sent[k] = true;
        sendFec(w.fec[k]);
      }
    }
    watch(atUs);
  }
  const int64_t endUs = static_cast<int64_t>(n + w.fecDelay) * w.intervalUs;
  for (int64_t us = 0; us <= w.tailUs; us += 10000) {
    MM_Test_SetClockUs(static_cast<uint64_t>(kStartUs + endUs + us));
    watch(endUs + us);
  }
  p->flushRTPPacketsQueue();
  p->getStatistics(&o.stats);
  o.ring = ringBytes(p.get(), 0, static_cast<size_t>(p->getNumBytesAvailable()));
  p.reset();
  MM_Test_UseFakeClock(false);
  return o;
}

std::vector<std::vector<uint8_t>> mediaOf(size_t n) {
  std::vector<std::vector<uint8_t>> media;
  for (size_t i = 0; i < n; ++i)
    media.push_back(datagram(static_cast<uint16_t>(kFirst + i), payloadOf(i), kSsrc,
                             static_cast<uint32_t>(i * 90)));
  return media;
}

std::vector<uint8_t> streamLess(size_t n, const std::set<size_t>& gone) {
  std::vector<uint8_t> want;
  for (size_t i = 0; i < n; ++i) {
    if (gone.count(i))
      continue;
    const std::vector<uint8_t> pl = payloadOf(i);
    want.insert(want.end(), pl.begin(), pl.end());
  }
  return want;
}

// Fault: the wait was capped at 500 ms whatever the rate, so below about 2.5 Mbit/s a 10 x 10
// matrix (463 ms at 216 packets a second) lost packets its column FEC could rebuild. With the
// defaults, the cap follows the rate: a column FEC a matrix late still rebuilds, and a gap
// whose FEC never comes is given up within the derived cap, not at the host's bound of 5 s.
TEST(ParserFec, ALowRateGap_is_not_cut_off_before_its_column_fec) {
  const uint32_t defaultWaitMs = android::RTPReceiverSettings{}.fecMaxWaitMs;
  for (const bool withheld : {false, true}) {
    Wire w;
    w.media = mediaOf(1000);
    w.intervalUs = 4630;  // 216 packets a second: 2.3 Mbit/s of 7 TS packets each
    w.fec = fec_streams::fecFor(w.media, 10, 10, false);
    w.fecDelay = 100;   // each column FEC a matrix late, as a sender spreading them sends it
    w.dropped = {302};  // row 0 of the fourth matrix: its column completes 90 packets on
    const uint16_t lostSeq = static_cast<uint16_t>(kFirst + 302);
    if (withheld) {
      w.withhold = [lostSeq](const FecOut& f) {
        const std::vector<uint16_t> covers = fec_streams::protectedBy(f.bytes);
        return std::find(covers.begin(), covers.end(), lostSeq) != covers.end();
      };
    }
    w.tailUs = 6000000;
    const Outcome o = play(w, defaultWaitMs);
    const char* what = withheld ? "column FEC withheld" : "column FEC a matrix late";
    EXPECT_EQ(o.ring, streamLess(w.media.size(), withheld ? w.dropped : std::set<size_t>{}))
        << what;
    EXPECT_EQ(o.stats.fecRecoveredByColumn, withheld ? 0 : 1) << what;
    EXPECT_EQ(o.stats.lost, withheld ? 1 : 0) << what;
    EXPECT_EQ(o.stats.fecUnrecoverable, o.stats.lost) << what;
    if (withheld) {
      // Found when 303 came; two spans of the matrix and a row, twice, at the rate: 1.94 s.
      const int64_t foundUs = 303 * w.intervalUs;
      EXPECT_GT(o.firstGivenUpUs - foundUs, 900000) << what;
      EXPECT_LE(o.firstGivenUpUs - foundUs, 2 * 210 * w.intervalUs + 10000) << what;
    }
  }
}

// Fault: on a perfect link with GStreamer's encoder, which may send a row's FEC before the
// row's last packet, that packet was rebuilt before it was due and its original counted as a
// copy: "rebuilt 34", "duplicates 34, out of order 34". And gaps still in the decoder's window
// at the end of the stream were not counted unrecoverable ("unrecoverable 0" with "lost 4").
// A rebuilt packet counts only where it filled a number the stream lacked; with FEC alone on a
// link that only drops, rebuilt + lost = dropped and unrecoverable = lost.
TEST(ParserFec, RowFecAheadOfItsRowsLastPacket_is_not_a_repair) {
  constexpr unsigned kL = 5, kD = 5;
  const size_t n = 10 * kL * kD;
  struct Case {
    const char* what;
    std::set<size_t> dropped;
    int64_t rebuilt;
    int64_t lost;
  } cases[] = {
      {"nothing lost", {}, 0, 0},
      {"a row's last packet lost", {104}, 1, 0},
      {"the stream's last packet lost", {n - 1}, 1, 0},
      {"a square near the end: no row or column can rebuild it", {226, 227, 231, 232}, 0, 4},
      {"lost here and there", {7, 33, 104, 160, 161, 199}, 6, 0},
  };
  for (const Case& c : cases) {
    Wire w;
    w.media = mediaOf(n);
    w.fec = fec_streams::fecFor(w.media, kL, kD, true);
    w.rowFecFirst = true;
    w.dropped = c.dropped;
    w.tailUs = 1000000;
    const Outcome o = play(w, 500);
    const RTPStatistics& s = o.stats;
    std::set<size_t> gone;
    if (c.lost != 0)
      gone = c.dropped;
    EXPECT_EQ(o.ring, streamLess(n, gone)) << c.what;
    EXPECT_EQ(s.fecRecoveredByColumn + s.fecRecoveredByRow, c.rebuilt) << c.what;
    EXPECT_EQ(s.lost, c.lost) << c.what;
    EXPECT_EQ(s.fecRecoveredByColumn + s.fecRecoveredByRow + s.lost,
              static_cast<int64_t>(c.dropped.size()))
        << c.what;
    EXPECT_EQ(s.fecUnrecoverable, s.lost) << c.what;
    EXPECT_EQ(s.duplicates, 0) << c.what;
    EXPECT_EQ(s.outOfOrderPackets, 0) << c.what;
    EXPECT_EQ(s.late, 0) << c.what;
  }
}

}  // namespace
