// A picture of a capture for a person to read the morning after: its timeline as an SVG of
// stacked panels sharing the time axis (bitrate, packet events, datagrams discarded by reason,
// repair, jitter and round trip, ring fill), with markers for source changes, reorder-timeout
// releases and silence, and the capture's totals on top.
// Each drawn series also carries its values (data-values, data-sums on its element, the
// columns' times on the root), so a program can read the figures without the pixels.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "RTPStatistics.h"
#include "Timeline.h"

namespace rtpts {

struct ReportTotals {
  std::string source;     // what was received, e.g. "udp port 5004"
  std::string startedAt;  // when, as a person reads it
  double durationS = 0;
  double sampleS = 0.1;            // the timeline's sample length
  android::RTPStatistics stats{};  // the final figures
  long long bytesWritten = -1;     // to the output; 0 puts "nothing written" in the title
  bool retransmission = false;     // RTCP NACKs were on: draw what they repaired
  bool fec = false;                // FEC was on
  // When the capture began (seconds since the epoch) and the local offset from UTC then: the
  // axis reads local wall-clock time. 0: the axis counts from the capture's start.
  double startEpochS = 0;
  long utcOffsetS = 0;
  // A stream received on several paths (SMPTE 2022-7): their samples, one per sample above,
  // drawn as a panel of each path's loss and one of its skew.
  const std::vector<TimelinePathSample>* pathSamples = nullptr;
  int pathCount = 1;
};

// The start of a capture as the report shows it: now, in local time.
void reportStartNow(ReportTotals* totals);

// Columns drawn at most: a day of 100 ms samples becomes columns of 4.3 s.
constexpr size_t REPORT_MAX_COLUMNS = 2000;

std::string reportSvg(const std::vector<TimelineSample>& samples, const ReportTotals& totals);
// The same picture in a page of its own.
std::string reportHtml(const std::vector<TimelineSample>& samples, const ReportTotals& totals);

// True for the names a report can have: ending in .svg, or .html or .htm for the page.
bool reportPathAccepted(const std::string& path);
// Writes the page for .html and .htm, else the SVG; false with *error set when it fails.
bool writeReport(const std::string& path,
                 const std::vector<TimelineSample>& samples,
                 const ReportTotals& totals,
                 std::string* error);

}  // namespace rtpts
