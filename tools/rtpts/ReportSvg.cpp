// The timeline of a capture drawn as SVG: panels on one time axis (bitrate, packet events,
// discarded datagrams, repair when it was on, jitter and round trip, ring fill), written as text.
#include "ReportSvg.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "SvgDrawing.h"

namespace rtpts {

using svg::BarStyle;
using svg::counted;
using svg::Drawing;
using svg::format;
using svg::kLeft;
using svg::kPanelHeight;
using svg::kPlotWidth;
using svg::kWidth;
using svg::Scale;
using svg::scaleFor;

namespace {

// The same table feeds the stacked bars, the test for an empty panel and the legend at the top of
// the picture, so an entry added here appears in all three. The remark for an empty panel names
// these four kinds in its own words and has to be kept in step by hand.
constexpr BarStyle kEventBars[] = {
    {EVENT_LOST, "lost", "lost", "#d62728"},
    {EVENT_LATE, "late", "late", "#ff7f0e"},
    {EVENT_REORDERED, "reordered", "reordered", "#1f77b4"},
    {EVENT_DUPLICATES, "duplicates", "duplicates", "#9467bd"},
};
// Per-column events, one per reason, while discardedTotal adds up counters of the final
// statistics. A new reason has to go into both, or the figure under the title and this panel will
// disagree.
constexpr BarStyle kDiscardBars[] = {
    {EVENT_DISCARD_INVALID, "discarded-invalid", "bad header, type or SSRC", "#8c564b"},
    {EVENT_DISCARD_FOREIGN, "discarded-foreign", "another sender", "#e377c2"},
    {EVENT_DISCARD_UNCONFIRMED, "discarded-unconfirmed", "unconfirmed source/jump", "#bcbd22"},
    {EVENT_DISCARD_RING_FULL, "discarded-ring-full", "ring full", "#17becf"},
    {EVENT_DISCARD_REPLAYED, "discarded-replayed", "replayed", "#7f7f7f"},
    {EVENT_DISCARD_DISALLOWED, "discarded-disallowed", "not allowed", "#393b79"},
};
// An event of either kind in any column opens the repair panel, even when both the retransmission
// and the FEC flag are off.
constexpr BarStyle kRepairBars[] = {
    {EVENT_RECOVERED, "recovered", "recovered by retransmission", "#2ca02c"},
    {EVENT_REBUILT, "rebuilt", "rebuilt from FEC", "#98df8a"},
};
// Each path's colour, for its loss bars and its skew line.
constexpr BarStyle kPathStyles[TIMELINE_MAX_PATHS] = {
    {0, "path-1", "path 1", "#1f77b4"},
    {1, "path-2", "path 2", "#ff7f0e"},
    {2, "path-3", "path 3", "#2ca02c"},
    {3, "path-4", "path 4", "#9467bd"},
};
// The tables are handed on as a pointer and a count, so the counts are taken here, where the array
// sizes are still known.
constexpr size_t kEventCount = sizeof kEventBars / sizeof kEventBars[0];
constexpr size_t kDiscardCount = sizeof kDiscardBars / sizeof kDiscardBars[0];
constexpr size_t kRepairCount = sizeof kRepairBars / sizeof kRepairBars[0];
// Shared by the legend's triangle and the marks in the event panel, so the two match.
constexpr const char* kReleaseColour = "#555555";

// Used for the line under the title and for the remark in an event panel without events, so both
// give the same number.
long long discardedTotal(const android::RTPStatistics& s) {
  return s.invalidPackets + s.foreignSenderPackets + s.unjoinedSourceDatagrams +
         s.probationDiscards + s.sequenceJumps + s.overwriteDiscards + s.disallowedSourceDatagrams;
}

// Decimal units, not binary: 2,500,000 bytes read "2.50 MB", and from 1e9 bytes on the figure is
// in GB.
std::string byteCount(double bytes) {
  return bytes < 1e9 ? format("%.2f MB", bytes / 1e6) : format("%.2f GB", bytes / 1e9);
}

// The longer forms round to whole seconds before splitting, so the seconds part never reads 60:
// 3599.6 s becomes 3600 and prints "60 min 00 s". From two hours on the seconds are dropped: 7384
// s prints "2 h 03 min".
std::string duration(double s) {
  const long long whole = std::llround(s);
  if (s < 120)
    return format("%.1f s", s);
  if (s < 7200)
    return format("%lld min %02lld s", whole / 60, whole % 60);
  return format("%lld h %02lld min", whole / 3600, whole / 60 % 60);
}

// Why a capture wrote nothing, for its title; empty when it wrote something (or no one said).
std::string nothingWritten(const ReportTotals& t) {
  // The default of -1 leaves here too, so only a caller that set 0 explicitly gets a reason in the
  // title.
  if (t.bytesWritten != 0)
    return "";
  const android::RTPStatistics& s = t.stats;
  // Both counters must be zero, because totalsLine also falls back to totalPackets when no
  // datagrams were counted.
  if (s.datagramsReceived == 0 && s.totalPackets == 0)
    return "nothing written: no datagram arrived";
  if (s.bytesReceived == 0)
    return "nothing written: every datagram was discarded";
  return "nothing written";
}

std::string titleLine(const ReportTotals& t) {
  std::string line = "rtpts recv";
  if (!t.source.empty())
    line += " on " + t.source;
  line += ": " + duration(t.durationS);
  if (!t.startedAt.empty())
    line += " from " + t.startedAt;
  const std::string nothing = nothingWritten(t);
  if (!nothing.empty())
    line += " \u2014 " + nothing;
  return line;
}

// Two lines under the title: what arrived, then how the network behaved and what was repaired.
std::string totalsLine(const ReportTotals& t) {
  const android::RTPStatistics& s = t.stats;
  // Bytes to megabits per second: 7,500,000 bytes in 10 s give 6.00 Mbit/s. A capture without
  // duration shows 0 instead of dividing by zero.
  const double rate = t.durationS > 0 ? s.bytesReceived * 8.0 / t.durationS / 1e6 : 0;
  const long long arrived = s.datagramsReceived > 0 ? s.datagramsReceived : s.totalPackets;
  std::string line = byteCount(static_cast<double>(s.bytesReceived)) +
                     format(" at %.2f Mbit/s \u00b7 ", rate) +
                     counted(arrived, "datagram", "datagrams");
  const long long discarded = discardedTotal(s);
  if (discarded != 0)
    line += format(", %lld discarded", discarded);
  return line + format(" \u00b7 %lld lost, %lld late, %lld reordered, %lld duplicates",
                       static_cast<long long>(s.lost), static_cast<long long>(s.late),
                       static_cast<long long>(s.reordered), static_cast<long long>(s.duplicates));
}
// Each optional part brings its own leading separator, so the line reads correctly with any mix of
// retransmission and FEC. The statistics hold microseconds, hence the divisions by 1000.
std::string networkLine(const ReportTotals& t) {
  const android::RTPStatistics& s = t.stats;
  std::string line =
      format("jitter %.3f ms at the end, at most %.3f ms \u00b7 ", s.jitterUs / 1000.0,
             s.maxJitterUs / 1000.0) +
      counted(s.sourceChanges, "source change", "source changes") + " \u00b7 " +
      counted(s.reorderTimeoutFlushes, "reorder-timeout release", "reorder-timeout releases");
  if (t.retransmission) {
    line +=
        format(" \u00b7 %lld recovered by retransmission, %lld NACKed",
               static_cast<long long>(s.recoveredPackets), static_cast<long long>(s.nackedPackets));
    // A round trip of 0 means none was measured, as in the jitter panel, so it is left out rather
    // than shown as 0.0 ms.
    if (s.rttUs > 0)
      line += format(", round trip %.1f ms", s.rttUs / 1000.0);
  }
  if (t.fec) {
    line += format(" \u00b7 %lld rebuilt from FEC",
                   static_cast<long long>(s.fecRecoveredByColumn + s.fecRecoveredByRow));
  }
  return line;
}

// Lays the entries out left to right with x as a running cursor. The swatches start 10 above the
// text baseline and are 12 high, so they line up with the letters.
void drawLegend(Drawing* d) {
  double x = kLeft;
  const double y = 102;
  for (const BarStyle& e : kEventBars) {
    d->add(format("<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"12\" fill=\"%s\"/>", x, y - 10,
                  e.colour));
    d->text(x + 17, y, "legend", e.label);
    // Text is not measured here, so its width is estimated at 7.2 units a character plus 30 for
    // the swatch and gaps: "lost" advances x by 58.8.
    x += 30 + 7.2 * static_cast<double>(std::strlen(e.label));
  }
  x += 14;
  d->add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" class=\"source-change\"/>",
                x, y - 12, x, y + 3));
  d->text(x + 8, y, "legend", "source change (all panels)");
  // This step and the 318 below are sized for the fixed wording beside them; a longer text needs a
  // larger step or it runs into the next entry.
  x += 210;
  // A triangle pointing down, slightly larger than the marks it explains.
  d->add(format("<path d=\"M%.1f %.1f h10 l-5 8 Z\" fill=\"%s\"/>", x, y - 10, kReleaseColour));
  d->text(x + 16, y, "legend", "reorder-timeout release (a gap given up)");
  x += 318;
  d->add(format("<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"12\" class=\"silence\"/>", x,
                y - 10));
  d->text(x + 17, y, "legend", "no datagram");
}

// The class names are repeated as strings in the drawing calls, and the skew ones are built from
// the path number, so there must be one for each of TIMELINE_MAX_PATHS. A path whose class has no
// rule falls back to SVG's defaults, a black fill and no stroke. The skew colours repeat those of
// kPathStyles.
constexpr const char kStyle[] =
    "<style>\n"
    "text { font-family: 'DejaVu Sans', Verdana, sans-serif; fill: #222; }\n"
    ".title { font-size: 19px; font-weight: bold; }\n"
    ".totals { font-size: 13.5px; }\n"
    ".legend { font-size: 12.5px; }\n"
    ".panel-title { font-size: 13.5px; font-weight: bold; }\n"
    ".panel-note { font-size: 12.5px; fill: #444; }\n"
    ".tick { font-size: 11.5px; fill: #444; }\n"
    ".axis-title { font-size: 12.5px; fill: #444; }\n"
    ".empty { font-size: 13px; fill: #777; stroke: #fbfbfb; stroke-width: 5px; "
    "stroke-linejoin: round; paint-order: stroke; }\n"
    ".frame { fill: #fbfbfb; stroke: #bbb; stroke-width: 1; }\n"
    ".grid { stroke: #e2e2e2; stroke-width: 1; }\n"
    ".silence { fill: #c8c8c8; fill-opacity: 0.35; stroke: none; }\n"
    ".bitrate { fill: none; stroke: #1f5fa8; stroke-width: 1.4; }\n"
    ".bitrate-area { fill: #1f5fa8; fill-opacity: 0.14; stroke: none; }\n"
    ".jitter { fill: none; stroke: #b8470b; stroke-width: 1.4; }\n"
    ".jitter-area { fill: #b8470b; fill-opacity: 0.10; stroke: none; }\n"
    ".rtt { fill: none; stroke: #6a3d9a; stroke-width: 1.4; stroke-dasharray: 5 3; }\n"
    ".nacked { fill: none; stroke: #333; stroke-width: 1.2; }\n"
    ".ring { fill: none; stroke: #2b7a3b; stroke-width: 1.4; }\n"
    ".ring-area { fill: #2b7a3b; fill-opacity: 0.14; stroke: none; }\n"
    ".source-change { stroke: #2ca02c; stroke-width: 2; stroke-dasharray: 6 4; }\n"
    ".skew-1 { fill: none; stroke: #1f77b4; stroke-width: 1.4; }\n"
    ".skew-2 { fill: none; stroke: #ff7f0e; stroke-width: 1.4; }\n"
    ".skew-3 { fill: none; stroke: #2ca02c; stroke-width: 1.4; }\n"
    ".skew-4 { fill: none; stroke: #9467bd; stroke-width: 1.4; }\n"
    "</style>\n";

// Peak values per column of one field, NaN where the column did not measure it.
template <typename Field>
std::vector<double> measured(const std::vector<TimelineColumn>& columns,
                             bool TimelineColumn::*unmeasured,
                             Field field) {
  std::vector<double> out;
  out.reserve(columns.size());
  // One value is pushed for every column, measured or not, so index i in the result stays the
  // index of the column. The member pointer picks which flag counts as unmeasured: streamless for
  // jitter, silent for the round trip.
  for (const TimelineColumn& c : columns)
    out.push_back(c.*unmeasured ? std::nan("") : field(c));
  return out;
}

// Starts from 0, so an empty series or one that is all NaN gives 0, which callers take as nothing
// measured. {NaN, 3, 5} gives 5.
double peakOf(const std::vector<double>& values) {
  double peak = 0;
  for (double v : values) {
    if (!std::isnan(v))
      peak = std::max(peak, v);
  }
  return peak;
}

}  // namespace

// SVG paints in document order, so the calls run from background to foreground: panels first, then
// the shading and lines that cross them all, then the axis and the remarks. The number of panels
// is settled before drawing, because the picture's height and the marks through every panel depend
// on it.
std::string reportSvg(const std::vector<TimelineSample>& samples, const ReportTotals& totals) {
  const std::vector<TimelineColumn> columns = timelineColumns(samples, REPORT_MAX_COLUMNS);
  const double lastEnd = columns.empty() ? 0 : columns.back().endS;
  // The axis reaches whichever ends later, the last column or the capture itself; the 0.1 keeps
  // the span above zero when both are empty.
  const double span = std::max({lastEnd, totals.durationS, 0.1});
  // Adding the UTC offset to the epoch time makes the axis read as the local clock. Without a
  // known start, -1 is passed instead.
  const svg::TimeAxis axis =
      svg::timeAxisFor(span, totals.startEpochS > 0 ? totals.startEpochS + totals.utcOffsetS : -1);
  // Fewer columns than samples means several samples share a column, so the notes have to say
  // whether a figure is an average or a peak.
  const bool gathered = columns.size() < samples.size();
  const bool repairPanel = totals.retransmission || totals.fec ||
                           svg::eventTotal(columns, kRepairBars, kRepairCount) != 0;
  // Clamped because the path number indexes kPathStyles and the per-path arrays of the columns.
  const int pathCount = std::min(totals.pathCount, TIMELINE_MAX_PATHS);
  // One path has nothing to be compared with, and a list of another length could not be lined up
  // with the main samples.
  const bool pathPanels = totals.pathSamples != nullptr && pathCount >= 2 &&
                          totals.pathSamples->size() == samples.size();
  // Five panels are always drawn: bitrate, events, discards, jitter and ring. This sum must equal
  // the number of panelFrame calls made below, since it sets the height and how many panels the
  // silence and source-change marks cross.
  const int panels = 5 + (repairPanel ? 1 : 0) + (pathPanels ? 2 : 0);
  const double plotBottom = svg::plotBottom(panels);
  const double height = plotBottom + 48;
  Drawing d(columns, span);

  // The declaration must stay alone on the first line: reportHtml removes everything up to the
  // first newline.
  d.add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  // The last attribute is left open by the format string; the joined column end times fill it, and
  // the text after them closes both the attribute and the tag.
  d.add(format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
               "viewBox=\"0 0 %.0f %.0f\" data-samples=\"%zu\" data-sample-s=\"%g\" "
               "data-columns=\"%zu\" data-panels=\"%d\" data-column-end-s=\"",
               kWidth, height, kWidth, height, samples.size(), totals.sampleS, columns.size(),
               panels) +
        svg::joined(columns, [](const TimelineColumn& c) { return svg::number(c.endS); }) + "\">");
  d.add("<title>" + svg::escaped(titleLine(totals)) + "</title>");
  d.add(kStyle);
  d.add(format("<rect width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>", kWidth, height));
  d.text(kLeft, 32, "title", titleLine(totals));
  d.text(kLeft, 56, "totals", totalsLine(totals));
  d.text(kLeft, 76, "totals", networkLine(totals));
  drawLegend(&d);
  const std::string per = format("%g ms", totals.sampleS * 1000);
  int panel = 0;

  // ---- bitrate ----
  std::vector<double> rates;
  double peakRate = 0;
  for (const TimelineColumn& c : columns) {
    const double dt = c.endS - c.startS;
    // A column of 0.1 s with 75,000 bytes gives 6 Mbit/s. A column without length counts as 0,
    // which keeps infinity out of the peak and the scale.
    rates.push_back(dt > 0 ? c.bytes * 8 / dt / 1e6 : 0);
    peakRate = std::max(peakRate, rates.back());
  }
  // Taken from the final statistics by the same formula as totalsLine, not averaged over columns,
  // so the panel and the line under the title agree.
  const double meanRate =
      totals.durationS > 0 ? totals.stats.bytesReceived * 8.0 / totals.durationS / 1e6 : 0;
  // The factor leaves 5 % of room above the peak. The last argument is false for measured
  // quantities and true in the panels that count packets.
  Scale scale = scaleFor(peakRate * 1.05, 1, false);
  double top = d.panelFrame(panel++, "Bitrate (Mbit/s of the stream as put back in order)",
                            format("mean %.2f, peak %.2f Mbit/s%s", meanRate, peakRate,
                                   gathered ? " (each column's average)" : ""),
                            scale, axis);
  d.steps("bitrate", "Mbit/s", "bitrate", top, scale, rates);
  // Without any columns this panel gets the "no samples" remark further down, so the test for
  // columns keeps two remarks from landing on the same spot.
  if (!columns.empty() && totals.stats.bytesReceived == 0)
    d.remark(top + kPanelHeight / 2 + 5, "no byte of the stream was received");

  // ---- packet events, stacked ----
  // Headroom for the release marks along the top.
  scale = scaleFor(svg::stackedPeak(columns, kEventBars, kEventCount) * 1.2, 1, true);
  top = d.panelFrame(panel++, "Packet events per " + per,
                     gathered ? "the most in any " + per + " of each column" : "stacked", scale,
                     axis);
  d.bars(top, scale, kEventBars, kEventCount);
  const long long discarded = discardedTotal(totals.stats);
  // An empty event panel could be mistaken for a capture without trouble, so the remark points to
  // the discards when there were some.
  if (svg::eventTotal(columns, kEventBars, kEventCount) == 0) {
    d.remark(top + kPanelHeight / 2 + 5,
             discarded == 0 ? std::string("no packet lost, late, reordered or duplicated")
                            : format("no packet lost, late, reordered or duplicated; %s "
                                     "discarded (below)",
                                     counted(discarded, "datagram was", "datagrams were").c_str()));
  }
  // Reorder-timeout releases along the top edge of the events.
  std::string releases;
  for (const TimelineColumn& c : columns) {
    if (c.eventSum[EVENT_REORDER_RELEASES] == 0)
      continue;
    // Starting 4 left of the column's middle with a top edge 8 wide puts the triangle's tip on the
    // middle: a column from 10.0 to 10.4 s is marked at 10.2 s.
    releases += format("M%.1f %.1f h8 l-4 7 Z ", d.x((c.startS + c.endS) / 2) - 4, top + 1);
  }
  // With no release the path is a bare move, which draws nothing, yet the element stays so that
  // its per-column sums can still be read. The silence and source-change paths do the same.
  d.add(format("<path fill=\"%s\" data-series=\"reorder-timeout-releases\" data-unit=\"gaps\" "
               "d=\"",
               kReleaseColour) +
        (releases.empty() ? "M0 0" : releases) + "\" data-sums=\"" +
        svg::joined(columns,
                    [](const TimelineColumn& c) {
                      return svg::count(c.eventSum[EVENT_REORDER_RELEASES]);
                    }) +
        "\"/>");

  // ---- discarded datagrams, by reason ----
  scale = scaleFor(svg::stackedPeak(columns, kDiscardBars, kDiscardCount) * 1.05, 1, true);
  top = d.panelFrame(panel++, "Datagrams discarded per " + per, "", scale, axis);
  // The legend at the top of the picture lists only the packet events, so this panel needs its
  // own.
  d.panelLegend(top, kDiscardBars, kDiscardCount);
  d.bars(top, scale, kDiscardBars, kDiscardCount);
  if (!columns.empty() && svg::eventTotal(columns, kDiscardBars, kDiscardCount) == 0)
    d.remark(top + kPanelHeight / 2 + 5, "no datagram discarded");

  // ---- repair: what retransmission and FEC filled, and what was asked for ----
  if (repairPanel) {
    std::vector<double> nacked;
    for (const TimelineColumn& c : columns)
      nacked.push_back(c.eventPeak[EVENT_NACKED]);
    // Bars and line share one scale, so it must fit the higher of the two: stacked bars of 6 and a
    // NACKed peak of 20 give 20 * 1.05 = 21.
    scale = scaleFor(
        std::max(svg::stackedPeak(columns, kRepairBars, kRepairCount), peakOf(nacked)) * 1.05, 1,
        true);
    top =
        d.panelFrame(panel++, "Repaired per " + per + " (bars) and NACKed (line)", "", scale, axis);
    d.panelLegend(top, kRepairBars, kRepairCount);
    d.bars(top, scale, kRepairBars, kRepairCount);
    // The series drawn with false here, in the skew panel and for the round trip are the ones
    // without an "-area" rule in kStyle.
    d.steps("nacked", "packets", "nacked", top, scale, nacked, false);
    if (!columns.empty() && svg::eventTotal(columns, kRepairBars, kRepairCount) == 0 &&
        peakOf(nacked) == 0)
      d.remark(top + kPanelHeight / 2 + 5, "nothing needed repair");
  }

  // ---- paths: what each missed (and another supplied), and how far behind the first it ran ----
  if (pathPanels) {
    // Gathered with the same column limit as the main columns and, by the test for pathPanels,
    // from as many samples, because the drawing places each series by the main columns.
    const std::vector<TimelinePathColumn> pathColumns =
        timelinePathColumns(*totals.pathSamples, REPORT_MAX_COLUMNS);
    std::vector<svg::BarSeries> lost;
    double peakLost = 0;
    for (int k = 0; k < pathCount; ++k) {
      svg::BarSeries b{format("lost-on-path-%d", k + 1), kPathStyles[k].colour, {}, {}};
      for (const TimelinePathColumn& c : pathColumns) {
        b.peaks.push_back(c.lostPeak[k]);
        b.sums.push_back(c.lostSum[k]);
      }
      lost.push_back(std::move(b));
    }
    // The bars are stacked, so the paths are added within a column before columns are compared:
    // peaks of 3 and 5 in one column need a height of 8.
    for (size_t i = 0; i < pathColumns.size(); ++i) {
      double stacked = 0;
      for (int k = 0; k < pathCount; ++k)
        stacked += pathColumns[i].lostPeak[k];
      peakLost = std::max(peakLost, stacked);
    }
    scale = scaleFor(peakLost * 1.05, 1, true);
    top = d.panelFrame(panel++, "Lost on each path per " + per + " (another path supplied them)",
                       "", scale, axis);
    d.panelLegend(top, kPathStyles, static_cast<size_t>(pathCount));
    // The call to bars comes first in the condition so that the series is written whether or not
    // there are columns.
    if (!d.bars(top, scale, lost) && !columns.empty())
      d.remark(top + kPanelHeight / 2 + 5, "no path missed a packet another one had");

    double peakSkew = 0;
    std::vector<std::vector<double>> skews(static_cast<size_t>(pathCount));
    for (int k = 0; k < pathCount; ++k) {
      // A silent path has no skew to show; NaN keeps it from looking like a path with none. The
      // peak is shared by all paths, so their lines can be compared on one scale.
      for (const TimelinePathColumn& c : pathColumns)
        skews[k].push_back(c.silent[k] ? std::nan("") : c.skewPeakUs[k] / 1000.0);
      peakSkew = std::max(peakSkew, peakOf(skews[k]));
    }
    scale = scaleFor(peakSkew * 1.05, 1, false);
    top = d.panelFrame(panel++, "Skew of each path behind the first copy (ms)",
                       gathered ? "each column's peak; a gap: no packet on that path"
                                : "a gap: no packet on that path",
                       scale, axis);
    for (int k = 0; k < pathCount; ++k) {
      // Paths are numbered from 1 in names and from 0 in arrays: path 0 uses the style rule
      // "skew-1".
      const std::string key = format("skew-path-%d", k + 1);
      const std::string cls = format("skew-%d", k + 1);
      d.steps(key.c_str(), "ms", cls.c_str(), top, scale, skews[k], false);
    }
  }

  // ---- jitter, and the round trip where it was measured ----
  const std::vector<double> jitter =
      measured(columns, &TimelineColumn::streamless,
               [](const TimelineColumn& c) { return c.jitterPeakUs / 1000.0; });
  std::vector<double> rtt = measured(columns, &TimelineColumn::silent,
                                     [](const TimelineColumn& c) { return c.rttPeakUs / 1000.0; });
  // Left at 0, these columns would pull the line down to the axis as if the round trip had been
  // instant.
  for (double& v : rtt) {
    if (v == 0)
      v = std::nan("");  // not measured yet
  }
  const bool withRtt = peakOf(rtt) > 0;
  // Jitter and round trip share the axis, so a round trip of 40 ms stretches it to at least 42 ms
  // and flattens a jitter below 1 ms.
  scale = scaleFor(std::max(peakOf(jitter), peakOf(rtt)) * 1.05, 0.1, false);
  std::string note = format("now %.3f ms, at most %.3f ms", totals.stats.jitterUs / 1000.0,
                            totals.stats.maxJitterUs / 1000.0);
  if (withRtt)
    note += format("; round trip %.1f ms (dashed)", totals.stats.rttUs / 1000.0);
  if (gathered)
    note += " (each column's peak)";
  top = d.panelFrame(panel++,
                     withRtt ? "Jitter (ms, RFC 3550 interarrival) and round trip (ms)"
                             : "Jitter (ms, RFC 3550 interarrival)",
                     note, scale, axis);
  d.steps("jitter", "ms", "jitter", top, scale, jitter);
  if (withRtt)
    d.steps("rtt", "ms", "rtt", top, scale, rtt, false);

  // ---- ring fill ----
  std::vector<double> ring;
  double peakRing = 0;
  for (const TimelineColumn& c : columns) {
    // Permille to percent, keeping one decimal: 437 becomes 43.7.
    ring.push_back(c.ringPeakPermille / 10.0);
    peakRing = std::max(peakRing, ring.back());
  }
  // Always to 100 %: how far from full the ring stayed is the point.
  scale = {100, 25};
  top = d.panelFrame(panel++,
                     format("Ring fill (%% of %.1f MiB received and not yet read)",
                            totals.stats.ringCapacity / 1048576.0),
                     format("peak %.1f %%; near 100 %% new packets are refused", peakRing), scale,
                     axis);
  d.steps("ring-fill", "%", "ring", top, scale, ring);
  // Below 1 % the curve all but lies on the bottom edge, so the remark explains it. Some bytes
  // must have arrived, or an empty ring would say nothing about the reader.
  if (!columns.empty() && peakRing < 1 && totals.stats.bytesReceived > 0) {
    d.remark(top + kPanelHeight / 2 + 5,
             format("never above %.1f %%: the reader kept up with the stream", peakRing));
  }

  // ---- silence and source changes through every panel ----
  std::string silence;
  // Joins neighbouring silent columns into one rectangle per panel: if columns 3 to 5 are silent,
  // it runs from the start of 3 to the end of 5 and the loop resumes at 6. The header has no
  // increment; both branches advance i, the second because column i itself is silent and so end is
  // at least i + 1.
  for (size_t i = 0; i < columns.size();) {
    if (!columns[i].silent) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < columns.size() && columns[end].silent)
      ++end;
    const double x0 = d.x(columns[i].startS);
    const double w = d.x(columns[end - 1].endS) - x0;
    for (int p = 0; p < panels; ++p)
      silence +=
          format("M%.1f %.1f h%.1f v%.1f h%.1f Z ", x0, svg::panelTop(p), w, kPanelHeight, -w);
    i = end;
  }
  // The shapes are merged, but the values still hold one 1 or 0 per column, matching the column
  // times on the root.
  d.add("<path class=\"silence\" data-series=\"silence\" d=\"" +
        (silence.empty() ? std::string("M0 0") : silence) + "\" data-values=\"" +
        svg::joined(columns,
                    [](const TimelineColumn& c) { return std::string(c.silent ? "1" : "0"); }) +
        "\"/>");
  std::string changes;
  for (const TimelineColumn& c : columns) {
    if (c.eventSum[EVENT_SOURCE_CHANGES] == 0)
      continue;
    const double x = d.x((c.startS + c.endS) / 2);
    for (int p = 0; p < panels; ++p)
      changes += format("M%.1f %.1f V%.1f ", x, svg::panelTop(p), svg::panelTop(p) + kPanelHeight);
  }
  d.add(
      "<path class=\"source-change\" data-series=\"source-changes\" data-unit=\"changes\" "
      "d=\"" +
      (changes.empty() ? std::string("M0 0") : changes) + "\" data-sums=\"" +
      svg::joined(
          columns,
          [](const TimelineColumn& c) { return svg::count(c.eventSum[EVENT_SOURCE_CHANGES]); }) +
      "\"/>");

  // ---- the shared time axis ----
  for (double t = axis.firstTick(); t <= axis.span * (1 + 1e-9); t += axis.step) {
    // The small slack in the loop's limit keeps a tick at the very end of the axis, which adding
    // up steps may carry a hair past the span.
    d.add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\"/>", d.x(t),
                 plotBottom, d.x(t), plotBottom + 5));
    d.text(d.x(t), plotBottom + 19, "tick", axis.label(t), "middle");
  }
  d.text(kLeft + kPlotWidth / 2, plotBottom + 39, "axis-title",
         axis.title() + (gathered ? format(", %zu samples of %g ms in %zu columns", samples.size(),
                                           totals.sampleS * 1000, columns.size())
                                  : std::string()),
         "middle");
  if (samples.empty()) {
    d.remark(svg::panelTop(0) + kPanelHeight / 2 + 5,
             "no samples: the capture ended before the first");
  }
  // Kept for the end so that the shading and the lines through the panels do not cover the
  // remarks.
  d.drawRemarks();
  d.add("</svg>");
  return d.result();
}

// Wraps the output of reportSvg. The charset has to be declared because the text holds characters
// outside ASCII, such as the dash and the middle dots.
std::string reportHtml(const std::vector<TimelineSample>& samples, const ReportTotals& totals) {
  std::string svg = reportSvg(samples, totals);
  // Inline SVG takes no XML declaration.
  svg.erase(0, svg.find('\n') + 1);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>" +
         svg::escaped(titleLine(totals)) + "</title>\n</head>\n<body style=\"margin: 0\">\n" + svg +
         "</body>\n</html>\n";
}

namespace {
bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // The size test comes first because s.size() - n would wrap around for a shorter string. Being
  // strict, it also refuses a name that is nothing but the suffix, and the comparison is
  // case-sensitive: "a.SVG" does not end with ".svg".
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}
// Shared by reportPathAccepted and writeReport, so a name accepted as a page is also written as
// one.
bool isPage(const std::string& path) {
  return endsWith(path, ".html") || endsWith(path, ".htm");
}
}  // namespace

void reportStartNow(ReportTotals* totals) {
  struct timespec now {};
  // One reading of the clock fills all three fields, so the time in the title and the start of the
  // axis cannot differ.
  clock_gettime(CLOCK_REALTIME, &now);
  const std::time_t whole = now.tv_sec;
  struct tm parts {};
  localtime_r(&whole, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts);
  totals->startedAt = text;
  totals->startEpochS = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
  // Seconds east of UTC at that moment, summer time included: 7200 for UTC+2.
  totals->utcOffsetS = parts.tm_gmtoff;
}

// writeReport does not ask this itself and writes a plain SVG under any other name, so the check
// is up to the caller.
bool reportPathAccepted(const std::string& path) {
  return endsWith(path, ".svg") || isPage(path);
}

// On failure *error is written without a null check, so the caller must pass a string.
bool writeReport(const std::string& path,
                 const std::vector<TimelineSample>& samples,
                 const ReportTotals& totals,
                 std::string* error) {
  const std::string text = isPage(path) ? reportHtml(samples, totals) : reportSvg(samples, totals);
  std::ofstream file(path, std::ios::binary);
  file << text;
  // Closing flushes what is still buffered, so a full disk shows up in the test below. A failed
  // open is caught there too, since the stream stays in its failed state.
  file.close();
  if (!file) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace rtpts
