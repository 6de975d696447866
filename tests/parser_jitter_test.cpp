// The interarrival jitter: arrival patterns on the test clock, each checked after every packet
// against RFC 3550's formula computed plainly in double precision, J += (|D| - J) / 16, on the
// packets the case says count. The parser keeps A.8's fixed point in whole ticks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "mm_test.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;

constexpr double kTicksPerUs = 0.09;  // 90 kHz
// A.8's fixed point rounds J to whole ticks at each step (at most half a tick, 5.6 us, once
// the rounding errors have piled up), and the result is given in whole microseconds.
constexpr double kToleranceUs = 7.0;

struct Arrival {
  int64_t atUs;        // on the test clock
  uint16_t seq;
  int64_t mediaTicks;  // the RTP timestamp before it is cut to 32 bits
  uint32_t ssrc;
  bool counts;    // taken by the estimator
  bool restarts;  // the estimate starts again with this packet
};

// n packets, one every spacingUs and tsStep ticks apart, the k-th delayed by delayUs(k).
struct Run {
  int n;
  int64_t startUs;
  int64_t spacingUs;
  uint16_t firstSeq;
  int64_t firstTicks;
  int64_t tsStep;
  uint32_t ssrc;
  std::function<int64_t(int)> delayUs;
};

int64_t noDelay(int) { return 0; }

// A new source is on probation for its first packet, which never counts; the second locks it
// and starts the estimate.
void appendRun(std::vector<Arrival>* out, const Run& r) {
  for (int k = 0; k < r.n; ++k) {
    Arrival a{r.startUs + k * r.spacingUs + r.delayUs(k), static_cast<uint16_t>(r.firstSeq + k),
              r.firstTicks + k * r.tsStep, r.ssrc, k >= 1, k == 1};
    out->push_back(a);
  }
}

std::vector<Arrival> single(const Run& r) {
  std::vector<Arrival> out;
  appendRun(&out, r);
  return out;
}

struct JitterCase {
  const char* name;
  std::vector<Arrival> arrivals;  // in arrival order
  uint32_t sourceTimeoutMs;
  double finalUs;  // known value at the end, -1 when only the model says
};

// Moves arrival i to just after arrival j (i < j), timed 1 ms after it: a packet overtaken by
// the ones behind it.
std::vector<Arrival> overtaken(std::vector<Arrival> v, size_t i, size_t j) {
  Arrival moved = v[i];
  moved.atUs = v[j].atUs + 1000;
  v.erase(v.begin() + static_cast<long>(i));
  v.insert(v.begin() + static_cast<long>(j), moved);
  return v;
}

// Inserts after arrival i a copy of it that arrives afterUs later, which does not count.
std::vector<Arrival> withCopy(std::vector<Arrival> v, size_t i, int64_t afterUs) {
  Arrival copy = v[i];
  copy.atUs += afterUs;
  copy.counts = false;
  copy.restarts = false;
  v.insert(v.begin() + static_cast<long>(i) + 1, copy);
  return v;
}

std::vector<JitterCase> cases() {
  const auto alternating1ms = [](int k) -> int64_t { return k % 2 == 1 ? 2000 : 0; };
  std::vector<JitterCase> out;
  out.push_back({"constant spacing", single({60, 1000000, 10000, 100, 5000, 900, 1, noDelay}), 0,
                 0.0});
  // 3000 ticks are 33333.3 us: packets 33333 us apart differ by 0.03 ticks each, a jitter of
  // next to nothing. A millisecond clock would make it 30 ticks (333 us) every time.
  out.push_back({"spacing a third of a microsecond short of the timestamps'",
                 single({300, 1000000, 33333, 7, 0, 3000, 2, noDelay}), 0, -1});
  // Transit times of 0 and 2 ms in turn: |D| is 2 ms every time, J tends to 2 ms.
  out.push_back(
      {"alternating +-1 ms", single({400, 1000000, 10000, 60000, 0, 900, 3, alternating1ms}), 0,
       2000.0});
  out.push_back({"one packet 5 ms late",
                 single({80, 1000000, 10000, 10, 0, 900, 4,
                         [](int k) -> int64_t { return k == 40 ? 5000 : 0; }}),
                 0, -1});
  // The timestamps pass 2^32 halfway: a difference across the wrap is one step like the others.
  out.push_back({"timestamps wrap at 2^32",
                 single({100, 1000000, 10000, 65500, 4294967296LL - 50 * 900, 900, 5,
                         [](int k) -> int64_t { return k % 3 == 0 ? 700 : 0; }}),
                 0, -1});
  out.push_back({"reordered packets count in the order they arrive",
                 overtaken(single({60, 1000000, 10000, 300, 0, 900, 6, alternating1ms}), 20, 23),
                 0, -1});
  out.push_back({"a copy does not count",
                 withCopy(single({60, 1000000, 10000, 300, 0, 900, 7, noDelay}), 30, 3000), 0,
                 0.0});
  // A stray 30000 ahead in sequence with any timestamp: held as a jump, then dropped.
  {
    std::vector<Arrival> v = single({60, 1000000, 10000, 300, 0, 900, 8, noDelay});
    Arrival stray{v[30].atUs + 500, static_cast<uint16_t>(30300), 123456789, 8, false, false};
    v.insert(v.begin() + 31, stray);
    out.push_back({"a packet held as an unconfirmed jump does not count", v, 0, 0.0});
  }
  // The sender restarts its numbering and its timestamps: confirmed by the second packet of
  // the new numbering, which starts the estimate again.
  {
    std::vector<Arrival> v =
        single({60, 1000000, 10000, 1000, 0, 900, 9, alternating1ms});
    std::vector<Arrival> after = single({30, 1610000, 10000, 40000, 777777777, 900, 9, noDelay});
    v.insert(v.end(), after.begin(), after.end());
    out.push_back({"a restarted numbering starts the estimate again", v, 0, 0.0});
  }
  // The locked source falls silent and a new one (another SSRC, its own timestamps) takes over
  // after the source timeout: the current figure starts again, the maximum stays.
  {
    std::vector<Arrival> v = single({60, 1000000, 10000, 1000, 0, 900, 10, alternating1ms});
    std::vector<Arrival> after = single({30, 1900000, 10000, 5, 3000000000LL, 900, 11, noDelay});
    v.insert(v.end(), after.begin(), after.end());
    out.push_back({"a source that takes over starts the estimate again", v, 200, 0.0});
  }
  return out;
}

TEST(ParserJitter, FollowsRfc3550OnEveryArrivalPattern) {
  LogCapture quiet(false, false, false);
  for (const JitterCase& c : cases()) {
    SCOPED_TRACE(c.name);
    MM_Test_UseFakeClock(true);
    ParserPtr p = makeParser(1 << 20);
    if (c.sourceTimeoutMs != 0) p->setSourceTimeout(c.sourceTimeoutMs);
    // The model: plain doubles, arrival in ticks from the microsecond clock.
    double j = 0, maxJ = 0, lastTransit = 0;
    bool primed = false;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      const Arrival& a = c.arrivals[i];
      MM_Test_SetClockUs(static_cast<uint64_t>(a.atUs));
      feed(p.get(), datagram(a.seq, patternBytes(0, 10), a.ssrc,
                             static_cast<uint32_t>(a.mediaTicks & 0xFFFFFFFF)));
      if (a.restarts) {
        j = 0;
        primed = false;
      }
      if (a.counts) {
        const double transit = static_cast<double>(a.atUs) * kTicksPerUs -
                               static_cast<double>(a.mediaTicks);
        if (primed) j += (std::fabs(transit - lastTransit) - j) / 16;
        lastTransit = transit;
        primed = true;
        maxJ = std::max(maxJ, j);
      }
      android::RTPStatistics s{};
      p->getStatistics(&s);
      const double wantUs = j / kTicksPerUs;
      const double wantMaxUs = maxJ / kTicksPerUs;
      if (std::fabs(static_cast<double>(s.jitterUs) - wantUs) > kToleranceUs ||
          std::fabs(static_cast<double>(s.maxJitterUs) - wantMaxUs) > kToleranceUs) {
        ADD_FAILURE() << "after arrival " << i << " (seq " << a.seq << "): jitter " << s.jitterUs
                      << " us, max " << s.maxJitterUs << " us; the formula gives " << wantUs
                      << " us, max " << wantMaxUs << " us";
        break;  // the rest of this case follows from here
      }
    }
    android::RTPStatistics s{};
    p->getStatistics(&s);
    if (c.finalUs >= 0) {
      EXPECT_NEAR(static_cast<double>(s.jitterUs), c.finalUs, kToleranceUs);
    }
    if (c.sourceTimeoutMs != 0) {
      EXPECT_EQ(s.sourceChanges, 1);
    }
    MM_Test_UseFakeClock(false);
  }
}

}  // namespace
