// The NACK schedule, driven by arrival tables on a clock the test passes in.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "repair/RTPNackScheduler.h"

namespace {

using android::RTCPNackRange;
using android::RTPNackScheduler;
using android::RTPNackTiming;

constexpr int64_t kMs = 1000;
constexpr int64_t kBufferUs = 500 * kMs;

struct Requests {
  std::vector<RTCPNackRange> ranges;
  std::set<uint16_t> numbers;
};

Requests collect(RTPNackScheduler& s, int64_t nowUs, unsigned int maxRanges = 16) {
  Requests r;
  r.ranges.resize(maxRanges);
  uint32_t numbers = 0;
  const unsigned int n = s.collect(nowUs, r.ranges.data(), maxRanges, &numbers);
  r.ranges.resize(n);
  for (const RTCPNackRange& range : r.ranges) {
    for (uint32_t k = 0; k <= range.extra; ++k)
      r.numbers.insert(static_cast<uint16_t>(range.start + k));
  }
  EXPECT_EQ(numbers, r.numbers.size());
  return r;
}

RTPNackScheduler& fresh(RTPNackScheduler& s, uint32_t window = 1024) {
  EXPECT_TRUE(s.allocate(window, kBufferUs, RTPNackTiming{}));
  return s;
}

TEST(NackScheduler, FirstRequestAfterTheGraceAndNoneForAPacketThatCameByItself) {
  RTPNackScheduler s;
  fresh(s);
  // 65535 and 0 are missing when 1 comes (across the wrap), 2 when 3 comes.
  s.onArrival(65533, 0);
  s.onArrival(65534, 1 * kMs);
  s.onArrival(1, 2 * kMs);
  s.onArrival(3, 3 * kMs);  // 2 missing, seen at 3 ms
  EXPECT_EQ(s.missing(), 3u);
  EXPECT_EQ(s.nextDueUs(), 2 * kMs + RTPNackTiming{}.graceUnknownUs);
  EXPECT_TRUE(collect(s, 6 * kMs).numbers.empty()) << "inside the grace";
  s.onArrival(2, 7 * kMs);  // a little out of order: never asked for
  const Requests r = collect(s, 7 * kMs);
  ASSERT_EQ(r.ranges.size(), 1u);
  EXPECT_EQ(r.ranges[0].start, 65535);
  EXPECT_EQ(r.ranges[0].extra, 1) << "65535 and 0 in one range across the wrap";
  EXPECT_TRUE(collect(s, 8 * kMs).numbers.empty());
}

TEST(NackScheduler, RetriesFollowTheRoundTripUntilTheAnswerCouldNotComeInTime) {
  RTPNackScheduler s;
  fresh(s);
  // A steady 40 ms round trip: its variation decays to nothing, retries 40 + 10 ms apart.
  for (int i = 0; i < 100; ++i)
    s.addRttSample(40 * kMs);
  EXPECT_EQ(s.rttUs(), 40 * kMs);
  s.onArrival(100, 0);
  s.onArrival(102, 0);  // 101 missing, given up at 500 ms
  std::vector<int64_t> asked;
  for (int64_t t = 0; t <= 600 * kMs; t += kMs) {
    if (!collect(s, t).numbers.empty())
      asked.push_back(t / kMs);
  }
  // Requests at 10 (the grace), 60, ... while t + 40 ms is before 500 ms; 8 at the most.
  const std::vector<int64_t> want = {10, 60, 110, 160, 210, 260, 310, 360};
  EXPECT_EQ(asked, want);

  // One sample of 100 ms: its variation counts as 50, retries 300 ms apart; the third would be
  // answered after the give-up.
  RTPNackScheduler slow;
  fresh(slow);
  slow.addRttSample(100 * kMs);
  slow.onArrival(7, 0);
  slow.onArrival(9, 0);
  asked.clear();
  for (int64_t t = 0; t <= 600 * kMs; t += kMs) {
    if (!collect(slow, t).numbers.empty())
      asked.push_back(t / kMs);
  }
  EXPECT_EQ(asked, (std::vector<int64_t>{10, 310}));
}

TEST(NackScheduler, RoundTripIsMeasuredOnlyFromAnswersToASingleRequest) {
  RTPNackScheduler s;
  fresh(s);
  s.onArrival(10, 0);
  s.onArrival(13, 0);   // 11, 12 missing
  collect(s, 5 * kMs);  // both asked once at 5 ms
  EXPECT_EQ(s.rttUs(), 0);
  s.onArrival(11, 35 * kMs);
  EXPECT_EQ(s.rttUs(), 30 * kMs);
  // 12 asked again (at 105 ms: the retry before a round trip was known), answered at 125 ms:
  // which request it answers is unknown, so no sample.
  EXPECT_EQ(collect(s, 105 * kMs).numbers, (std::set<uint16_t>{12}));
  s.onArrival(12, 125 * kMs);
  EXPECT_EQ(s.rttUs(), 30 * kMs);
  s.addRttSample(70 * kMs);  // smoothed with gain 1/8
  EXPECT_EQ(s.rttUs(), 30 * kMs - 30 * kMs / 8 + 70 * kMs / 8);
  // A late answer now and then widens the retry spacing instead of asking twice.
  RTPNackScheduler jumpy;
  fresh(jumpy);
  for (int i = 0; i < 20; ++i)
    jumpy.addRttSample((i % 2 == 0 ? 5 : 40) * kMs);
  jumpy.onArrival(1, 0);
  jumpy.onArrival(3, 0);
  const int64_t first = 10 * kMs;
  EXPECT_EQ(collect(jumpy, first).numbers.size(), 1u);
  EXPECT_TRUE(collect(jumpy, first + 45 * kMs).numbers.empty()) << "not before the 40 ms answer";
}

TEST(NackScheduler, GivenUpNumbersAreNotAskedForAndRangesBeyondTheLimitWait) {
  RTPNackScheduler s;
  fresh(s);
  s.onArrival(0, 0);
  // Missing: 1, 3, 5, 7, 9 (five ranges), seen at 0.
  for (uint16_t q = 2; q <= 10; q = static_cast<uint16_t>(q + 2))
    s.onArrival(q, 0);
  s.onFrontMoved(4);  // the receiver gave up 1 and 3
  Requests r = collect(s, 10 * kMs, 2);
  EXPECT_EQ(r.numbers, (std::set<uint16_t>{5, 7}));
  EXPECT_EQ(s.nextDueUs(), 10 * kMs) << "the rest are due at once";
  r = collect(s, 10 * kMs, 2);
  EXPECT_EQ(r.numbers, (std::set<uint16_t>{9}));
}

TEST(NackScheduler, AJumpWiderThanTheWindowKeepsItsLastNumbers) {
  RTPNackScheduler s;
  fresh(s, 64);
  s.onArrival(0, 0);
  s.onArrival(1000, 0);
  EXPECT_EQ(s.missing(), 63u);
  const Requests r = collect(s, 10 * kMs, 4);
  ASSERT_EQ(r.ranges.size(), 1u);
  EXPECT_EQ(r.ranges[0].start, 1000 - 63);
  EXPECT_EQ(r.ranges[0].extra, 62);
}

// Fault guarded: once nothing was missing any more (the gap filled, or given up) the schedule
// kept the past due time of the gap, and a receiver waiting until then woke at once for good.
TEST(NackScheduler, NothingMissingLeavesNoDueTime_does_not_spin) {
  struct Case {
    const char* name;
    bool fill;      // the missing packet comes; otherwise the front moves past it
    bool askOnce;   // asked for once before that
  } const cases[] = {
      {"filled before any request", true, false},
      {"filled after a request", true, true},
      {"given up before any request", false, false},
      {"given up after a request", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTPNackScheduler s;
    fresh(s);
    s.onArrival(10, 0);
    s.onArrival(12, 1 * kMs);  // 11 missing
    ASSERT_NE(s.nextDueUs(), INT64_MAX);
    if (c.askOnce) {
      ASSERT_EQ(collect(s, 20 * kMs).numbers.size(), 1u);
    }
    if (c.fill) {
      s.onArrival(11, 30 * kMs);
    } else {
      s.onFrontMoved(13);
    }
    EXPECT_EQ(s.missing(), 0u);
    EXPECT_EQ(s.nextDueUs(), INT64_MAX);
    EXPECT_TRUE(collect(s, 400 * kMs).numbers.empty());
  }
}

}  // namespace
