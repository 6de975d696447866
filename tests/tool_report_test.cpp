// The capture's timeline and its picture, driven with made-up figures: samples as the growth
// of the running figures, columns that keep every event of a long capture, and an SVG that is
// well-formed and carries exactly the figures it was given.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "MiniXml.h"
#include "ReportSvg.h"
#include "Timeline.h"

namespace {

using rtpts::TimelineColumn;
using rtpts::TimelineSample;

// The running figures at `elapsedS`, with `read` stream bytes copied out of a 13160-byte ring.
struct Figures {
  // Everything but jitterUs is a running total since the start; jitterUs is the value at that
  // moment. The rows of the test fill the members in this order.
  double elapsedS;
  long long received, read, lost, late, reordered, duplicates, releases, changes, jitterUs;
};
// The {} zeroes every figure not set here. Bytes received but not yet read are what the ring
// holds, so received minus read, over the capacity of 13160, gives the ring fill.
rtpts::CopyProgress progressOf(const Figures& f) {
  rtpts::CopyProgress p{};
  p.elapsedS = f.elapsedS;
  p.bytes = f.read;
  p.stats.bytesReceived = f.received;
  p.stats.ringCapacity = 13160;
  p.stats.lost = f.lost;
  p.stats.late = f.late;
  p.stats.reordered = f.reordered;
  p.stats.duplicates = f.duplicates;
  p.stats.reorderTimeoutFlushes = f.releases;
  p.stats.sourceChanges = f.changes;
  p.stats.jitterUs = f.jitterUs;
  return p;
}

TEST(Timeline, SamplesAreTheGrowthOfTheRunningFiguresBetweenCalls) {
  const Figures calls[] = {
      {0.1, 13160, 11844, 0, 0, 0, 0, 0, 0, 100},
      {0.2, 32900, 32900, 2, 0, 3, 0, 1, 0, 250},
      {0.3, 32900, 32900, 2, 0, 3, 1, 1, 1, 0},
      // The final figures, 20 ms later: added to the last sample, not a sample of 20 ms.
      {0.32, 34216, 30000, 2, 1, 3, 1, 1, 1, 40},
  };
  rtpts::Timeline timeline;
  for (const Figures& f : calls) timeline.add(progressOf(f), 0.1);
  struct Want {
    uint32_t endMs, bytes, lost, late, reordered, duplicates, releases, changes, jitterUs;
    uint16_t ringPermille;
  };
  const Want want[] = {
      {100, 13160, 0, 0, 0, 0, 0, 0, 100, 100},  // 1316 of 13160 unread
      {200, 19740, 2, 0, 3, 0, 1, 0, 250, 0},
      {320, 1316, 0, 1, 0, 1, 0, 1, 40, 320},  // 4216 unread: 320.4 per mille
  };
  const std::vector<TimelineSample>& got = timeline.samples();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Want& w = want[i];
    EXPECT_EQ(got[i].endMs, w.endMs);
    EXPECT_EQ(got[i].bytes, w.bytes);
    const uint32_t events[] = {w.lost, w.late, w.reordered, w.duplicates, w.releases, w.changes};
    for (int e = 0; e < 6; ++e) EXPECT_EQ(got[i].events[e], events[e]) << e;
    EXPECT_EQ(got[i].jitterUs, w.jitterUs);
    EXPECT_EQ(got[i].ringPermille, w.ringPermille);
  }
}

// Samples of pseudo-random figures, 100 ms each, with exactly one lost packet at `lossAt`.
std::vector<TimelineSample> madeUpSamples(size_t n, size_t lossAt, uint32_t seed) {
  std::mt19937 rng(seed);
  std::mt19937 more(seed + 1);
  std::vector<TimelineSample> out(n);
  for (size_t i = 0; i < n; ++i) {
    TimelineSample& s = out[i];
    s.endMs = static_cast<uint32_t>((i + 1) * 100);
    s.bytes = rng() % 300000;
    for (int e = rtpts::EVENT_LATE; e <= rtpts::EVENT_SOURCE_CHANGES; ++e) {
      s.events[e] = rng() % 97 == 0 ? rng() % 5 : 0;
    }
    // Drawn apart, so that the events above stay what each seed has always given.
    for (int e = rtpts::EVENT_SOURCE_CHANGES + 1; e < rtpts::TIMELINE_EVENTS; ++e) {
      s.events[e] = more() % 97 == 0 ? more() % 5 : 0;
    }
    s.events[rtpts::EVENT_LOST] = i == lossAt ? 1 : 0;
    s.jitterUs = rng() % 20000;
    s.ringPermille = static_cast<uint16_t>(rng() % 1001);
  }
  return out;
}

TEST(TimelineColumns, KeepEveryEventAndTheWholeTimeWhateverTheLength) {
  // Up to a day of 100 ms samples.
  for (size_t n : {size_t{1}, size_t{1999}, size_t{2000}, size_t{2001}, size_t{864000}}) {
    SCOPED_TRACE(n);
    // Always a valid index, as a half and a seventh make less than one: 0 for a single sample,
    // 1285 for 2001, 555428 for 864000.
    const size_t lossAt = n / 2 + n / 7;
    const std::vector<TimelineSample> samples = madeUpSamples(n, lossAt, static_cast<uint32_t>(n));
    const std::vector<TimelineColumn> columns = rtpts::timelineColumns(samples, 2000);
    // Up to 2000 samples get a column each; beyond that the number of columns stays at 2000.
    ASSERT_EQ(columns.size(), std::min<size_t>(n, 2000));
    double bytes = 0;
    uint64_t sums[rtpts::TIMELINE_EVENTS] = {};
    uint32_t jitterPeak = 0;
    uint16_t ringPeak = 0;
    for (const TimelineSample& s : samples) {
      bytes += s.bytes;
      for (int e = 0; e < rtpts::TIMELINE_EVENTS; ++e) sums[e] += s.events[e];
      jitterPeak = std::max(jitterPeak, s.jitterUs);
      ringPeak = std::max(ringPeak, s.ringPermille);
    }
    double columnBytes = 0;
    uint64_t columnSums[rtpts::TIMELINE_EVENTS] = {};
    uint32_t columnJitter = 0;
    uint16_t columnRing = 0;
    size_t covered = 0;
    size_t lossColumns = 0;
    // Samples are spread so that columns differ by one at most. 2001 samples in 2000 columns give
    // one column of 2 and the others 1; 864000 give 432 in each.
    const size_t fewest = n / columns.size();
    for (size_t k = 0; k < columns.size(); ++k) {
      const TimelineColumn& c = columns[k];
      // Every column starts where the one before ended, so the time axis has neither gaps nor
      // overlaps.
      EXPECT_DOUBLE_EQ(c.startS, k == 0 ? 0.0 : columns[k - 1].endS) << k;
      EXPECT_GE(c.samples, fewest) << k;
      EXPECT_LE(c.samples, fewest + 1) << k;
      covered += c.samples;
      // covered already includes this column, so covered - 1 is its last sample, and the column
      // has to end when that sample does.
      EXPECT_DOUBLE_EQ(c.endS, samples[covered - 1].endMs / 1000.0) << k;
      columnBytes += c.bytes;
      for (int e = 0; e < rtpts::TIMELINE_EVENTS; ++e) {
        columnSums[e] += c.eventSum[e];
        // The peak is the count of one sample in the column, so it cannot exceed the sum over all
        // of them.
        EXPECT_LE(c.eventPeak[e], c.eventSum[e]) << k;
      }
      columnJitter = std::max(columnJitter, c.jitterPeakUs);
      columnRing = std::max(columnRing, c.ringPeakPermille);
      // The one loss shows as one, in the column that holds its sample, however wide.
      if (c.eventPeak[rtpts::EVENT_LOST] != 0) {
        ++lossColumns;
        EXPECT_EQ(c.eventPeak[rtpts::EVENT_LOST], 1u);
        // The column holds the samples from covered - c.samples up to but not including covered,
        // and the loss must lie in that range.
        EXPECT_LT(lossAt, covered);
        EXPECT_GE(lossAt, covered - c.samples);
      }
    }
    EXPECT_EQ(covered, n);
    EXPECT_EQ(lossColumns, 1u);
    // The totals are whole numbers far below 2^53, so adding them as doubles loses nothing
    // whatever the order.
    EXPECT_DOUBLE_EQ(columnBytes, bytes);
    for (int e = 0; e < rtpts::TIMELINE_EVENTS; ++e) EXPECT_EQ(columnSums[e], sums[e]) << e;
    EXPECT_EQ(columnJitter, jitterPeak);
    EXPECT_EQ(columnRing, ringPeak);
  }
}

// ---- the picture ----

std::unique_ptr<minixml::Element> parsed(const std::string& text) {
  minixml::Parser parser(text);
  std::unique_ptr<minixml::Element> root = parser.parse();
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. Callers
  // check the returned root for null themselves.
  EXPECT_NE(root, nullptr) << parser.error();
  return root;
}

// Every <text>'s content, in order.
std::vector<std::string> textsOf(const minixml::Element& root) {
  // These pointers lead into the tree that root owns; the texts are copied out, so the result may
  // outlive it.
  std::vector<const minixml::Element*> texts;
  root.collect([](const minixml::Element& e) { return e.name == "text"; }, &texts);
  std::vector<std::string> out;
  for (const minixml::Element* t : texts) out.push_back(t->text);
  return out;
}

// Only the start is compared, so captions can go on with figures the tests do not pin down. A text
// shorter than the prefix does not match.
bool anyStartsWith(const std::vector<std::string>& texts, const std::string& prefix) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.compare(0, prefix.size(), prefix) == 0; });
}

// The totals are summed from the same samples the picture is drawn from, so caption and curves
// agree.
rtpts::ReportTotals totalsOf(const std::vector<TimelineSample>& samples) {
  rtpts::ReportTotals t;
  // The < and & would break the XML if written as they are, so the parse and the caption check
  // also prove the escaping.
  t.source = "udp port 5004 <lab & test>";
  t.startedAt = "2024-05-01 23:10:05 CEST";
  // back() on an empty vector is undefined, and the test of an empty capture comes through here.
  t.durationS = samples.empty() ? 0 : samples.back().endMs / 1000.0;
  t.stats.ringCapacity = 10 * 1024 * 1024;
  for (const TimelineSample& s : samples) {
    t.stats.bytesReceived += s.bytes;
    t.stats.lost += s.events[rtpts::EVENT_LOST];
    t.stats.sourceChanges += s.events[rtpts::EVENT_SOURCE_CHANGES];
  }
  t.stats.jitterUs = 1234;
  t.stats.maxJitterUs = 5678;
  return t;
}

TEST(ReportSvg, CarriesExactlyTheSamplesItDraws) {
  const std::vector<TimelineSample> samples = madeUpSamples(60, 17, 7);
  const rtpts::ReportTotals totals = totalsOf(samples);
  const std::string svg = rtpts::reportSvg(samples, totals);
  std::unique_ptr<minixml::Element> root = parsed(svg);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name, "svg");
  EXPECT_EQ(root->attribute("xmlns"), "http://www.w3.org/2000/svg");
  EXPECT_EQ(root->attribute("data-columns"), "60");
  const std::vector<double> ends = minixml::numbers(root->attribute("data-column-end-s"));
  ASSERT_EQ(ends.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_DOUBLE_EQ(ends[i], (i + 1) * 0.1) << i;

  // One value per column in every series, each the sample's own figure.
  struct Series {
    const char* key;
    const char* attribute;
    double (*of)(const TimelineSample&);
    double relative;  // printed with 6 significant digits
  };
  const Series series[] = {
      {"bitrate", "data-values", [](const TimelineSample& s) { return s.bytes * 8 / 0.1 / 1e6; },
       1e-5},
      {"lost", "data-sums", [](const TimelineSample& s) { return 1.0 * s.events[0]; }, 0},
      {"late", "data-values", [](const TimelineSample& s) { return 1.0 * s.events[1]; }, 0},
      {"reordered", "data-sums", [](const TimelineSample& s) { return 1.0 * s.events[2]; }, 0},
      {"duplicates", "data-values", [](const TimelineSample& s) { return 1.0 * s.events[3]; }, 0},
      {"reorder-timeout-releases", "data-sums",
       [](const TimelineSample& s) { return 1.0 * s.events[4]; }, 0},
      {"source-changes", "data-sums", [](const TimelineSample& s) { return 1.0 * s.events[5]; },
       0},
      {"jitter", "data-values", [](const TimelineSample& s) { return s.jitterUs / 1000.0; }, 1e-6},
      {"ring-fill", "data-values", [](const TimelineSample& s) { return s.ringPermille / 10.0; },
       1e-6},
  };
  for (const Series& s : series) {
    SCOPED_TRACE(s.key);
    const minixml::Element* e = root->find("data-series", s.key);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->attribute("d").empty());
    const std::vector<double> values = minixml::numbers(e->attribute(s.attribute));
    ASSERT_EQ(values.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      const double want = s.of(samples[i]);
      EXPECT_NEAR(values[i], want, s.relative * want) << i;
    }
  }
  // A source change is a line through each panel, for each column that has one.
  std::vector<const minixml::Element*> frames;
  root->collect([](const minixml::Element& e) { return e.attribute("class") == "frame"; }, &frames);
  EXPECT_EQ(root->attribute("data-panels"), std::to_string(frames.size()));
  const minixml::Element* changes = root->find("data-series", "source-changes");
  const std::string d = changes->attribute("d");
  EXPECT_EQ(static_cast<size_t>(std::count(d.begin(), d.end(), 'M')),
            frames.size() * static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [](const auto& s) {
              return s.events[rtpts::EVENT_SOURCE_CHANGES] != 0;
            })));

  const std::vector<std::string> texts = textsOf(*root);
  EXPECT_TRUE(anyStartsWith(texts, "rtpts recv on udp port 5004 <lab & test>: 6.0 s from "
                                   "2024-05-01 23:10:05 CEST"));
  EXPECT_TRUE(anyStartsWith(texts, "jitter 1.234 ms at the end, at most 5.678 ms"));
  for (const char* title : {"Bitrate (Mbit/s of the stream", "Packet events per 100 ms",
                            "Jitter (ms, RFC 3550 interarrival)", "Ring fill (% of 10.0 MiB"}) {
    EXPECT_TRUE(anyStartsWith(texts, title)) << title;
  }
  for (const char* legend : {"lost", "late", "reordered", "duplicates", "source change",
                             "reorder-timeout release"}) {
    EXPECT_TRUE(anyStartsWith(texts, legend)) << legend;
  }
}

// Fault guarded: averaged into day-long columns, a single lost packet vanished from the picture.
TEST(ReportSvg, ADayStaysDrawableAndASingleLossStillShows) {
  // 24 hours at ten samples a second.
  const size_t n = 864000;
  const std::vector<TimelineSample> samples = madeUpSamples(n, 612345, 3);
  const std::string svg = rtpts::reportSvg(samples, totalsOf(samples));
  // 2 MiB. The size can stay bounded because it depends on the number of columns, not on that of
  // the samples.
  EXPECT_LT(svg.size(), 2u << 20) << "bytes of SVG";
  std::unique_ptr<minixml::Element> root = parsed(svg);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->attribute("data-columns"), std::to_string(rtpts::REPORT_MAX_COLUMNS));
  EXPECT_EQ(root->attribute("data-samples"), std::to_string(n));
  const minixml::Element* lost = root->find("data-series", "lost");
  ASSERT_NE(lost, nullptr);
  const std::vector<double> peaks = minixml::numbers(lost->attribute("data-values"));
  const std::vector<double> sums = minixml::numbers(lost->attribute("data-sums"));
  // The loss is counted in one column only, and the peak of that column is a full 1, not a
  // fraction spread over its many samples.
  EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), 0.0), 1.0);
  EXPECT_EQ(*std::max_element(peaks.begin(), peaks.end()), 1.0);
  // M0 0 moves the pen and draws nothing, so a check for a non-empty path would not notice a
  // missing loss.
  EXPECT_NE(lost->attribute("d"), "M0 0") << "the loss is not drawn";
  // 24 h on the axis, in hours.
  const std::vector<std::string> texts = textsOf(*root);
  EXPECT_TRUE(anyStartsWith(texts, "24:00"));
  EXPECT_TRUE(anyStartsWith(texts, "time since the capture began (h:min), 864000 samples"));
}

// Fault guarded: a restart's hole, a stream refused entirely and every repair read as a
// healthy capture ("no packet lost, late, reordered or duplicated"), the jitter line was held
// flat through silence, and the axis gave no time of day.
TEST(ReportSvg, DrawsWhatWasDiscardedRepairedAndSilentOnALocalTimeAxis) {
  // 1 s refused outright, 1 s of nothing, then 1 s repaired by retransmission and FEC.
  rtpts::Timeline timeline;
  rtpts::CopyProgress p{};
  p.stats.ringCapacity = 13160;
  for (int i = 1; i <= 30; ++i) {
    p.elapsedS = i * 0.1;
    p.stats.jitterUs = 2000;
    if (i <= 10) {
      p.stats.datagramsReceived += 20;
      p.stats.totalPackets += 20;
      p.stats.invalidPackets += 15;
      p.stats.foreignSenderPackets += 5;
    } else if (i > 20) {
      p.stats.datagramsReceived += 10;
      p.stats.totalPackets += 10;
      p.stats.bytesReceived += 13160;
      p.stats.recoveredPackets += 2;
      p.stats.nackedPackets += 3;
      p.stats.fecRecoveredByColumn += 1;
      p.stats.rttUs = 4000;
    }
    timeline.add(p, 0.1);
  }
  const std::vector<TimelineSample>& samples = timeline.samples();
  ASSERT_EQ(samples.size(), 30u);
  rtpts::ReportTotals totals;
  totals.source = "udp port 5004";
  totals.startedAt = "2024-05-01 23:10:05 CEST";
  totals.durationS = 3.0;
  totals.stats = p.stats;
  totals.bytesWritten = 0;
  totals.retransmission = true;
  totals.fec = true;
  // 23:10:05.3 local time, two hours east of UTC.
  totals.startEpochS = 1714597805.3;
  totals.utcOffsetS = 7200;
  std::unique_ptr<minixml::Element> root = parsed(rtpts::reportSvg(samples, totals));
  ASSERT_NE(root, nullptr);
  auto sums = [&](const char* key) {
    const minixml::Element* e = root->find("data-series", key);
    EXPECT_NE(e, nullptr) << key;
    const std::vector<double> v = e ? minixml::numbers(e->attribute("data-sums")) : std::vector<double>();
    return std::accumulate(v.begin(), v.end(), 0.0);
  };
  EXPECT_EQ(sums("discarded-invalid"), 150);
  EXPECT_EQ(sums("discarded-foreign"), 50);
  EXPECT_EQ(sums("recovered"), 20);
  EXPECT_EQ(sums("rebuilt"), 10);
  const minixml::Element* nacked = root->find("data-series", "nacked");
  ASSERT_NE(nacked, nullptr);
  EXPECT_EQ(minixml::numbers(nacked->attribute("data-values"))[25], 3);

  // The silent second: marked, and neither jitter nor round trip drawn through it; nor the
  // jitter through the refused second.
  const minixml::Element* silence = root->find("data-series", "silence");
  ASSERT_NE(silence, nullptr);
  const std::vector<double> silent = minixml::numbers(silence->attribute("data-values"));
  const std::vector<double> jitter =
      minixml::numbers(root->find("data-series", "jitter")->attribute("data-values"));
  const std::vector<double> rtt = minixml::numbers(root->find("data-series", "rtt")->attribute("data-values"));
  ASSERT_EQ(silent.size(), 30u);
  ASSERT_EQ(jitter.size(), 30u);
  ASSERT_EQ(rtt.size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const bool quiet = i >= 10 && i < 20;
    EXPECT_EQ(silent[i], quiet ? 1 : 0);
    EXPECT_EQ(std::isnan(jitter[i]), i < 20) << "no jitter measured from refused datagrams";
    EXPECT_EQ(std::isnan(rtt[i]), i < 20) << "no round trip before it was measured";
  }

  const std::vector<std::string> texts = textsOf(*root);
  EXPECT_TRUE(anyStartsWith(texts, "rtpts recv on udp port 5004: 3.0 s from 2024-05-01 23:10:05 "
                                   "CEST \u2014 nothing written"));
  EXPECT_TRUE(anyStartsWith(texts, "0.13 MB at 0.35 Mbit/s \u00b7 300 datagrams, 200 discarded"));
  EXPECT_TRUE(anyStartsWith(texts, "no packet lost, late, reordered or duplicated; 200 datagrams "
                                   "were discarded (below)"));
  EXPECT_TRUE(anyStartsWith(texts, "Datagrams discarded per 100 ms"));
  EXPECT_TRUE(anyStartsWith(texts, "Repaired per 100 ms"));
  EXPECT_TRUE(anyStartsWith(texts, "Jitter (ms, RFC 3550 interarrival) and round trip (ms)"));
  // Ticks on round local times: 3 s span in 0.5 s steps from 23:10:05.5.
  for (const char* tick : {"23:10:05.5", "23:10:06.0", "23:10:08.0"})
    EXPECT_NE(std::find(texts.begin(), texts.end(), tick), texts.end()) << tick;
  EXPECT_TRUE(anyStartsWith(texts, "local time (h:min:s)"));
}

// Two paths (SMPTE 2022-7): each path's loss, summed exactly, and its skew, not drawn while
// the path is silent.
TEST(ReportSvg, TwoPathsDrawEachPathsLossAndItsSkew) {
  rtpts::Timeline timeline;
  rtpts::CopyProgress p{};
  p.stats.ringCapacity = 13160;
  p.stats.pathCount = 2;
  for (int i = 1; i <= 30; ++i) {
    p.elapsedS = i * 0.1;
    p.stats.datagramsReceived += 20;
    p.stats.totalPackets += 20;
    p.stats.bytesReceived += 13160;
    p.stats.paths[0].packets += 10;
    const bool cut = i > 10 && i <= 20;  // path 2 silent in the second second
    if (!cut) {
      p.stats.paths[1].packets += 10;
      p.stats.paths[1].skewUs = 150000 + i * 100;
    }
    p.stats.paths[1].lostOnPath += cut ? 10 : (i % 7 == 0 ? 1 : 0);
    p.stats.paths[0].lostOnPath += i == 25 ? 2 : 0;
    timeline.add(p, 0.1);
  }
  ASSERT_EQ(timeline.pathSamples().size(), timeline.samples().size());
  rtpts::ReportTotals totals;
  totals.durationS = 3.0;
  totals.stats = p.stats;
  totals.pathSamples = &timeline.pathSamples();
  totals.pathCount = timeline.pathCount();
  std::unique_ptr<minixml::Element> root = parsed(rtpts::reportSvg(timeline.samples(), totals));
  ASSERT_NE(root, nullptr);
  auto values = [&](const char* key, const char* attribute) {
    const minixml::Element* e = root->find("data-series", key);
    EXPECT_NE(e, nullptr) << key;
    return e ? minixml::numbers(e->attribute(attribute)) : std::vector<double>();
  };
  const std::vector<double> lost1 = values("lost-on-path-1", "data-sums");
  const std::vector<double> lost2 = values("lost-on-path-2", "data-sums");
  EXPECT_EQ(std::accumulate(lost1.begin(), lost1.end(), 0.0), 2);
  EXPECT_EQ(std::accumulate(lost2.begin(), lost2.end(), 0.0), p.stats.paths[1].lostOnPath);
  const std::vector<double> skew = values("skew-path-2", "data-values");
  ASSERT_EQ(skew.size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    const int sample = static_cast<int>(i) + 1;
    if (sample > 10 && sample <= 20)
      EXPECT_TRUE(std::isnan(skew[i])) << i;
    else
      EXPECT_DOUBLE_EQ(skew[i], (150000 + sample * 100) / 1000.0) << i;
  }
  EXPECT_EQ(root->attribute("data-panels"), "7");
  EXPECT_TRUE(anyStartsWith(textsOf(*root), "Lost on each path per 100 ms"));
  EXPECT_TRUE(anyStartsWith(textsOf(*root), "Skew of each path behind the first copy (ms)"));
}

// Binary mode, as the bytes are compared exactly. A file that cannot be opened reads as an empty
// string, which the comparisons below would reject.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ReportSvg, AnEmptyCaptureAndThePageAndTheFilesTheyGoTo) {
  const std::vector<TimelineSample> none;
  // With no samples the result must still be well-formed XML, with a message in place of the
  // curves.
  std::unique_ptr<minixml::Element> root = parsed(rtpts::reportSvg(none, totalsOf(none)));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->attribute("data-columns"), "0");
  const std::vector<std::string> texts = textsOf(*root);
  EXPECT_TRUE(anyStartsWith(texts, "no samples: the capture ended before the first"));

  const std::vector<TimelineSample> samples = madeUpSamples(30, 3, 1);
  const rtpts::ReportTotals totals = totalsOf(samples);
  // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
  // X's.
  char dir[] = "/tmp/rtpts-report-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string svgPath = std::string(dir) + "/r.svg";
  const std::string pagePath = std::string(dir) + "/r.html";
  std::string error;
  // The ending of the path decides what is written: the bare picture for .svg, a page around it
  // for .html.
  ASSERT_TRUE(rtpts::writeReport(svgPath, samples, totals, &error)) << error;
  ASSERT_TRUE(rtpts::writeReport(pagePath, samples, totals, &error)) << error;
  const std::string svg = readFile(svgPath);
  const std::string page = readFile(pagePath);
  // The file holds the string of reportSvg byte for byte, which also means that two calls with the
  // same input give the same text.
  EXPECT_EQ(svg, rtpts::reportSvg(samples, totals));
  EXPECT_EQ(page.compare(0, 16, "<!DOCTYPE html>\n"), 0) << page.substr(0, 40);
  // XML allows the declaration only at the very start of a document, so the picture has to lose it
  // when it is put into the page.
  EXPECT_EQ(page.find("<?xml"), std::string::npos) << "an XML declaration inside the page";
  // The page holds the same picture, and is well-formed itself.
  std::unique_ptr<minixml::Element> html = parsed(page);
  ASSERT_NE(html, nullptr);
  const minixml::Element* inner = html->find("data-columns", "30");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->name, "svg");
  // Skips the first line of the SVG file, the declaration; everything after it must stand in the
  // page unchanged.
  EXPECT_NE(page.find(svg.substr(svg.find('\n') + 1)), std::string::npos);

  // The directory does not exist, so opening fails, and the error text has to be the system's own
  // for that cause.
  EXPECT_FALSE(rtpts::writeReport(std::string(dir) + "/no-such-dir/r.svg", samples, totals, &error));
  EXPECT_EQ(error, "No such file or directory");
  struct Name {
    const char* path;
    bool accepted;
  };
  // The ending alone is not enough: .svg has no name before the dot, and svg has no dot. A
  // directory in front of the name is fine.
  for (const Name& name : {Name{"r.svg", true}, Name{"a/b.html", true}, Name{"r.htm", true},
                           Name{"r.png", false}, Name{".svg", false}, Name{"svg", false}}) {
    EXPECT_EQ(rtpts::reportPathAccepted(name.path), name.accepted) << name.path;
  }
  // rmdir takes only an empty directory, so both files go first.
  std::remove(svgPath.c_str());
  std::remove(pagePath.c_str());
  ::rmdir(dir);
}

}  // namespace
