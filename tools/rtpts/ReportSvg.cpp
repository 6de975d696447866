// The timeline of a capture drawn as SVG: four panels on one time axis, written as text.
#include "ReportSvg.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace rtpts {

namespace {

// ---- layout (px) ----
constexpr double kWidth = 1200;
constexpr double kLeft = 84;
constexpr double kRight = kWidth - 28;
constexpr double kPlotWidth = kRight - kLeft;
constexpr double kFirstPanelTop = 132;
constexpr double kPanelHeight = 118;
constexpr double kPanelStep = kPanelHeight + 46;  // room for the next panel's title
constexpr int kPanels = 4;
// Panel i starts at 132 + 164 * i, so the last of the four starts at 624 and ends at 742, and the
// picture is 790 high. A further panel only needs kPanels raised and its own block in reportSvg.
constexpr double kPlotBottom = kFirstPanelTop + (kPanels - 1) * kPanelStep + kPanelHeight;
constexpr double kHeight = kPlotBottom + 48;

// The packet events drawn as bars, bottom to top, and the markers.
struct EventStyle {
  // Indexes a column's eventPeak and eventSum, so a bar and the figures written beside it come
  // from the same entry.
  TimelineEvent event;
  const char* key;    // data-series
  const char* label;  // legend
  const char* colour;
};
// The order is the stacking order: reportSvg puts each entry on top of those before it, and the
// legend follows the same order from left to right.
constexpr EventStyle kBars[] = {
    {EVENT_LOST, "lost", "lost", "#d62728"},
    {EVENT_LATE, "late", "late", "#ff7f0e"},
    {EVENT_REORDERED, "reordered", "reordered", "#1f77b4"},
    {EVENT_DUPLICATES, "duplicates", "duplicates", "#9467bd"},
};
constexpr const char* kReleaseColour = "#555555";

// The attribute has the compiler check the arguments against the pattern. It sits on a separate
// declaration because GCC does not take it there on a definition.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  // The measuring pass uses up `args`, so the writing pass needs a copy taken beforehand.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  // One byte more than the text, for the NUL that vsnprintf writes; the resize below takes it off
  // again. A formatting error (n < 0) ends as an empty string.
  std::string out(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), pattern, again);
  va_end(again);
  out.resize(out.size() - 1);
  return out;
}

// Makes text fit for element content and for attributes in double quotes. It goes through the
// input once, so an ampersand it has just written is not escaped again; an apostrophe stays as it
// is.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <typename Value>
std::string joined(const std::vector<TimelineColumn>& columns, Value value) {
  std::string out;
  for (const TimelineColumn& c : columns) {
    // The separator depends on `out` being non-empty, so `value` must not return an empty string
    // for the first column, or the list would have fewer separators than it needs.
    if (!out.empty())
      out += ' ';
    out += value(c);
  }
  return out;
}

std::string number(double v) {
  // Six significant digits keep the data lists short: 12.3456789 becomes 12.3457, and large values
  // turn to exponent form, 1234567 to 1.23457e+06.
  return format("%.6g", v);
}
std::string count(unsigned long long v) {
  return format("%llu", v);
}

// "1 source change", "2 source changes".
std::string counted(long long n, const char* one, const char* many) {
  return format("%lld %s", n, n == 1 ? one : many);
}

// The smallest 1, 2 or 5 times a power of ten at or above v / ticks, so that about `ticks`
// steps of it reach v.
double niceStep(double v, int ticks) {
  // v must be above 0 for the logarithm; scaleFor sees to that with `least`. For v = 7 and 4
  // ticks, raw is 1.75 and power 1, so 1 is too small and the step is 2.
  const double raw = v / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    // The tolerance keeps a raw value that rounding left a hair above a candidate from jumping to
    // the next one.
    if (m * power >= raw * (1 - 1e-9))
      return m * power;
  }
  return 10 * power;
}

// A y axis from 0: its top and its step.
struct Scale {
  double top;
  double step;
};
// `least` must be above 0: it gives a panel without any activity a real axis and keeps the
// callers' divisions by scale.top away from zero. A peak of 7.35 gets step 2 and top 8.
Scale scaleFor(double peak, double least, bool whole) {
  double top = std::max(peak, least);
  double step = niceStep(top, 4);
  // For counts of packets no tick may fall between whole numbers. A peak of 1.2 would get step
  // 0.5; it becomes 1, and the top becomes 2.
  if (whole)
    step = std::max(1.0, std::round(step));
  // Rounds the top up to a whole number of steps. The small subtraction stops rounding noise in
  // top / step from adding an empty step.
  return {std::ceil(top / step - 1e-9) * step, step};
}

// Tick labels of a y axis: no more decimals than the step needs.
std::string tickLabel(double v, double step) {
  // A step of 0.5 gives one decimal, 0.02 gives two. The subtraction keeps 0.1 at one decimal
  // should the logarithm come out slightly off.
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  return format("%.*f", decimals, v);
}

// The time axis: steps a person counts in, and labels in seconds, minutes or hours.
struct TimeAxis {
  double span;
  double step;
  int unit;  // 0: s, 1: min:s, 2: h:min
};
TimeAxis timeAxisFor(double span) {
  static const double steps[] = {0.1, 0.2, 0.5, 1,    2,    5,    10,    15,    30,    60,   120,
                                 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  double step = steps[sizeof steps / sizeof steps[0] - 1];
  for (double s : steps) {
    // Takes the first step that cuts the span into at most ten parts: 90 s gives 18 parts at 5 and
    // 9 at 10, so the step is 10. Spans over ten days keep the one-day step and get more ticks.
    if (span / s <= 10) {
      step = s;
      break;
    }
  }
  // The units fit the steps chosen above: from 7200 s on the step is at least 900 s, so h:min
  // labels fall on whole minutes and lose nothing.
  return {span, step, span < 120 ? 0 : span < 7200 ? 1 : 2};
}
std::string timeLabel(double t, const TimeAxis& axis) {
  // Callers reach t by adding steps up, so it is rounded rather than cut; 5400 reads 1:30 in
  // h:min.
  const long long whole = std::llround(t);
  if (axis.unit == 0)
    return axis.step < 1 ? format("%.1f", t) : format("%lld", whole);
  if (axis.unit == 1)
    return format("%lld:%02lld", whole / 60, whole % 60);
  return format("%lld:%02lld", whole / 3600, (whole / 60) % 60);
}
const char* timeUnitName(const TimeAxis& axis) {
  static const char* names[] = {"s", "min:s", "h:min"};
  return names[axis.unit];
}

// Collects the SVG as text, one add() after another. SVG paints in document order, so the order of
// calls decides what covers what; only remarks are held back until drawRemarks().
class Drawing {
 public:
  Drawing(const std::vector<TimelineColumn>& columns, double span)
      : columns_(columns), span_(span) {}

  // Maps 0..span to 84..1172 px; with a span of 100 s, t = 50 lands at 628. The span must not be
  // 0, which reportSvg ensures.
  double x(double t) const { return kLeft + t / span_ * kPlotWidth; }

  // Each element ends in a newline. reportHtml relies on this to cut off the XML declaration as
  // the first line.
  void add(const std::string& element) {
    out_ += element;
    out_ += '\n';
  }
  void text(double x,
            double y,
            const char* cls,
            const std::string& content,
            const char* anchor = "start") {
    // The content is escaped here, so callers pass it raw. `cls` and `anchor` go in unchanged and
    // must need no escaping. The y given is the text's baseline.
    add(format("<text x=\"%.1f\" y=\"%.1f\" class=\"%s\" text-anchor=\"%s\">", x, y, cls, anchor) +
        escaped(content) + "</text>");
  }

  // Frame, grid and y labels of panel `index`; returns its top.
  double panelFrame(int index,
                    const std::string& title,
                    const std::string& note,
                    const Scale& scale,
                    const TimeAxis& axis) {
    const double top = kFirstPanelTop + index * kPanelStep;
    text(kLeft, top - 9, "panel-title", title);
    text(kRight, top - 9, "panel-note", note, "end");
    // The frame is filled, so it has to come before the grid lines, which it would otherwise hide.
    add(format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" class=\"frame\"/>",
               kLeft, top, kPlotWidth, kPanelHeight));
    // v gathers rounding error with each addition; the tolerance makes sure the line and label at
    // the very top are still drawn.
    for (double v = 0; v <= scale.top * (1 + 1e-9); v += scale.step) {
      const double y = top + kPanelHeight - v / scale.top * kPanelHeight;
      if (v > 0) {
        add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" class=\"grid\"/>", kLeft,
                   y, kRight, y));
      }
      text(kLeft - 7, y + 4, "tick", tickLabel(v, scale.step), "end");
    }
    // Leaves out both edges, where the frame already has a line. The margin of a hundredth of a
    // step keeps an accumulated error from letting one through at the right edge.
    for (double t = axis.step; t < axis.span - axis.step * 0.01; t += axis.step) {
      add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" class=\"grid\"/>", x(t),
                 top, x(t), top + kPanelHeight));
    }
    return top;
  }

  // A step line (and area under it) through one value per column.
  void steps(const char* key,
             const char* unit,
             const char* cls,
             double top,
             const Scale& scale,
             const std::vector<double>& values) {
    // `values` must hold one entry per column, in the same order. Each column gives a level
    // stretch from its start to its end, and the L to the next column's start draws the riser.
    std::string d;
    const double base = top + kPanelHeight;
    for (size_t i = 0; i < columns_.size(); ++i) {
      // Values above the axis are clamped to its top, so the line stays inside the panel;
      // data-values below still gets the real figure.
      const double y = base - std::min(values[i], scale.top) / scale.top * kPanelHeight;
      d += format("%s%.1f %.2f H%.1f ", i == 0 ? "M" : "L", x(columns_[i].startS), y,
                  x(columns_[i].endS));
    }
    if (!columns_.empty()) {
      // The area reuses the line's path, drops to the base, runs back to the first column's start
      // and closes. It is added first so that the line lies on top of it.
      add(format("<path class=\"%s-area\" d=\"%sV%.1f H%.1f Z\"/>", cls, d.c_str(), base,
                 x(columns_.front().startS)));
    }
    std::string data;
    for (double v : values)
      data += (data.empty() ? "" : " ") + number(v);
    // Without columns the path is a bare move that draws nothing, so a program looking for the
    // data-series element still finds it, with an empty list.
    add(format("<path class=\"%s\" data-series=\"%s\" data-unit=\"%s\" d=\"", cls, key, unit) +
        (d.empty() ? std::string("M0 0") : d) + "\" data-values=\"" + data + "\"/>");
  }

  // A remark in the middle of a panel (one with nothing to show), drawn last with a halo so
  // no marker line runs through it.
  void remark(double y, const std::string& content) { remarks_.push_back({y, content}); }

  void drawRemarks() {
    for (const auto& r : remarks_)
      text(kLeft + kPlotWidth / 2, r.first, "empty", r.second, "middle");
    // Emptied so that a second call would not draw the same remarks again.
    remarks_.clear();
  }

  const std::string& result() const { return out_; }

 private:
  // Not a copy: the vector must outlive the Drawing and keep its size while panels are drawn.
  const std::vector<TimelineColumn>& columns_;
  double span_;
  std::string out_;
  std::vector<std::pair<double, std::string>> remarks_;
};

// Decimal units, unlike the ring's size, which is given in MiB.
std::string byteCount(double bytes) {
  return bytes < 1e9 ? format("%.2f MB", bytes / 1e6) : format("%.2f GB", bytes / 1e9);
}

std::string duration(double s) {
  // The form is chosen by the unrounded value, the figures come from the rounded one: 3725 s reads
  // "62 min 05 s", and 7199.6 s reads "120 min 00 s". From two hours on the seconds are dropped.
  const long long whole = std::llround(s);
  if (s < 120)
    return format("%.1f s", s);
  if (s < 7200)
    return format("%lld min %02lld s", whole / 60, whole % 60);
  return format("%lld h %02lld min", whole / 3600, whole / 60 % 60);
}

// Returns raw text. Each use escapes it, through Drawing::text or escaped(), so escaping it here
// as well would show entities to the reader.
std::string titleLine(const ReportTotals& t) {
  std::string line = "rtpts recv";
  if (!t.source.empty())
    line += " on " + t.source;
  line += ": " + duration(t.durationS);
  if (!t.startedAt.empty())
    line += " from " + t.startedAt;
  return line;
}

// Two lines under the title: what arrived, then how the network behaved.
std::string totalsLine(const ReportTotals& t) {
  const android::RTPStatistics& s = t.stats;
  // A capture of no length gets rate 0 instead of a division by zero. The 8.0 makes the whole
  // product floating point.
  const double rate = t.durationS > 0 ? s.bytesReceived * 8.0 / t.durationS / 1e6 : 0;
  return byteCount(static_cast<double>(s.bytesReceived)) + format(" at %.2f Mbit/s \u00b7 ", rate) +
         counted(s.totalPackets, "packet", "packets") +
         format(": %lld lost, %lld late, %lld reordered, %lld duplicates",
                static_cast<long long>(s.lost), static_cast<long long>(s.late),
                static_cast<long long>(s.reordered), static_cast<long long>(s.duplicates));
}
std::string networkLine(const ReportTotals& t) {
  const android::RTPStatistics& s = t.stats;
  return format("jitter %.3f ms at the end, at most %.3f ms \u00b7 ", s.jitterUs / 1000.0,
                s.maxJitterUs / 1000.0) +
         counted(s.sourceChanges, "source change", "source changes") + " \u00b7 " +
         counted(s.reorderTimeoutFlushes, "reorder-timeout release", "reorder-timeout releases");
}

void drawLegend(Drawing* d) {
  double x = kLeft;
  const double y = 102;
  for (const EventStyle& e : kBars) {
    d->add(format("<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"12\" fill=\"%s\"/>", x, y - 10,
                  e.colour));
    d->text(x + 17, y, "legend", e.label);
    // Nothing here can measure text, so the advance is an estimate: 30 px for box and gaps plus
    // 7.2 px a letter, 58.8 px for "lost". A change of the legend's font size needs a new factor.
    x += 30 + 7.2 * static_cast<double>(std::strlen(e.label));
  }
  x += 14;
  d->add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" class=\"source-change\"/>",
                x, y - 12, x, y + 3));
  d->text(x + 8, y, "legend", "source change (all panels)");
  // Fixed room for the source-change label; a longer wording would run into the release mark.
  x += 210;
  d->add(format("<path d=\"M%.1f %.1f h10 l-5 8 Z\" fill=\"%s\"/>", x, y - 10, kReleaseColour));
  d->text(x + 16, y, "legend", "reorder-timeout release (a gap given up)");
}

// The class names are the strings passed to Drawing::text and Drawing::steps. steps() adds "-area"
// to its class, so each series needs two rules, and the line's own rule needs "fill: none", since
// SVG fills paths by default.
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
    ".bitrate { fill: none; stroke: #1f5fa8; stroke-width: 1.4; }\n"
    ".bitrate-area { fill: #1f5fa8; fill-opacity: 0.14; stroke: none; }\n"
    ".jitter { fill: none; stroke: #b8470b; stroke-width: 1.4; }\n"
    ".jitter-area { fill: #b8470b; fill-opacity: 0.10; stroke: none; }\n"
    ".ring { fill: none; stroke: #2b7a3b; stroke-width: 1.4; }\n"
    ".ring-area { fill: #2b7a3b; fill-opacity: 0.14; stroke: none; }\n"
    ".source-change { stroke: #2ca02c; stroke-width: 2; stroke-dasharray: 6 4; }\n"
    "</style>\n";

}  // namespace

// Goes from back to front: head and legend, the four panels, the source-change lines, the time
// axis, then the remarks. `scale` and `top` are shared, and each panel sets both before it draws
// its series.
std::string reportSvg(const std::vector<TimelineSample>& samples, const ReportTotals& totals) {
  const std::vector<TimelineColumn> columns = timelineColumns(samples, REPORT_MAX_COLUMNS);
  const double lastEnd = columns.empty() ? 0 : columns.back().endS;
  // The longer of the columns and the stated duration, so neither runs past the right edge; the
  // 0.1 keeps the span above zero for an empty capture.
  const double span = std::max({lastEnd, totals.durationS, 0.1});
  const TimeAxis axis = timeAxisFor(span);
  // Fewer columns than samples means that some columns stand for several samples, and the notes
  // then say whether a figure is an average or a peak.
  const bool gathered = columns.size() < samples.size();
  Drawing d(columns, span);

  d.add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  d.add(format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
               "viewBox=\"0 0 %.0f %.0f\" data-samples=\"%zu\" data-sample-s=\"%g\" "
               "data-columns=\"%zu\" data-column-end-s=\"",
               kWidth, kHeight, kWidth, kHeight, samples.size(), totals.sampleS, columns.size()) +
        joined(columns, [](const TimelineColumn& c) { return number(c.endS); }) + "\">");
  d.add("<title>" + escaped(titleLine(totals)) + "</title>");
  d.add(kStyle);
  d.add(format("<rect width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>", kWidth, kHeight));
  d.text(kLeft, 32, "title", titleLine(totals));
  d.text(kLeft, 56, "totals", totalsLine(totals));
  d.text(kLeft, 76, "totals", networkLine(totals));
  drawLegend(&d);

  // ---- bitrate ----
  std::vector<double> rates;
  double peakRate = 0;
  for (const TimelineColumn& c : columns) {
    const double dt = c.endS - c.startS;
    // Bytes to Mbit/s: 125000 bytes in 0.1 s make 10. A column of no length counts as 0, which
    // keeps `rates` in step with the columns.
    rates.push_back(dt > 0 ? c.bytes * 8 / dt / 1e6 : 0);
    peakRate = std::max(peakRate, rates.back());
  }
  // The mean comes from the capture's totals, not from the columns, and so matches the rate in the
  // line under the title.
  const double meanRate =
      totals.durationS > 0 ? totals.stats.bytesReceived * 8.0 / totals.durationS / 1e6 : 0;
  Scale scale = scaleFor(peakRate * 1.05, 1, false);
  double top = d.panelFrame(0, "Bitrate (Mbit/s of the stream as put back in order)",
                            format("mean %.2f, peak %.2f Mbit/s%s", meanRate, peakRate,
                                   gathered ? " (each column's average)" : ""),
                            scale, axis);
  d.steps("bitrate", "Mbit/s", "bitrate", top, scale, rates);

  // ---- packet events, stacked ----
  double peakEvents = 0;
  uint64_t anyEvents = 0;
  for (const TimelineColumn& c : columns) {
    double stacked = 0;
    for (const EventStyle& e : kBars) {
      // Each event's peak is taken by itself, so in a gathered column the stack can be higher than
      // any single sample was. The axis has to fit this stack, since it is what gets drawn.
      stacked += c.eventPeak[e.event];
      anyEvents += c.eventSum[e.event];
    }
    peakEvents = std::max(peakEvents, stacked);
  }
  // Headroom for the release marks along the top.
  scale = scaleFor(peakEvents * 1.2, 1, true);
  const std::string per = format("%g ms", totals.sampleS * 1000);
  top = d.panelFrame(1, "Packet events per " + per,
                     gathered ? "the most in any " + per + " of each column" : "stacked", scale,
                     axis);
  // Kept across the loop over the events: every bar starts at the height the earlier events
  // reached in its column.
  std::vector<double> stackedSoFar(columns.size(), 0);
  const double base = top + kPanelHeight;
  for (const EventStyle& e : kBars) {
    std::string path;
    for (size_t i = 0; i < columns.size(); ++i) {
      const uint32_t v = columns[i].eventPeak[e.event];
      // A zero draws nothing here but is still written to the data lists below, which keep one
      // entry per column.
      if (v == 0)
        continue;
      const double x0 = d.x(columns[i].startS);
      // Leaves a gap of 0.6 px between bars but never goes under 1.5 px. With 2000 columns across
      // the plot each has about 0.54 px, so narrow bars overlap their neighbours rather than
      // vanish.
      const double w = std::max(1.5, d.x(columns[i].endS) - x0 - 0.6);
      const double y0 = base - stackedSoFar[i] / scale.top * kPanelHeight;
      const double h = v / scale.top * kPanelHeight;
      path += format("M%.1f %.2f h%.1f v%.2f h%.1f Z ", x0, y0, w, -h, -w);
      stackedSoFar[i] += v;
    }
    // data-values has the peaks that set the bar heights, data-sums the column's totals. Add up
    // data-sums, not data-values, to count events.
    d.add(
        format("<path fill=\"%s\" data-series=\"%s\" data-unit=\"packets\" d=\"", e.colour, e.key) +
        (path.empty() ? "M0 0" : path) + "\" data-values=\"" +
        joined(columns, [&](const TimelineColumn& c) { return count(c.eventPeak[e.event]); }) +
        "\" data-sums=\"" +
        joined(columns, [&](const TimelineColumn& c) { return count(c.eventSum[e.event]); }) +
        "\"/>");
  }
  if (anyEvents == 0) {
    d.remark(top + kPanelHeight / 2 + 5, "no packet lost, late, reordered or duplicated");
  }
  // Reorder-timeout releases along the top edge of the events.
  std::string releases;
  for (const TimelineColumn& c : columns) {
    if (c.eventSum[EVENT_REORDER_RELEASES] == 0)
      continue;
    // One triangle of 8 px per column, centred by the shift of 4, however many releases the column
    // had; the number is in data-sums.
    releases += format("M%.1f %.1f h8 l-4 7 Z ", d.x((c.startS + c.endS) / 2) - 4, top + 1);
  }
  d.add(format("<path fill=\"%s\" data-series=\"reorder-timeout-releases\" data-unit=\"gaps\" "
               "d=\"",
               kReleaseColour) +
        (releases.empty() ? "M0 0" : releases) + "\" data-sums=\"" +
        joined(columns,
               [](const TimelineColumn& c) { return count(c.eventSum[EVENT_REORDER_RELEASES]); }) +
        "\"/>");

  // ---- jitter ----
  std::vector<double> jitter;
  double peakJitter = 0;
  for (const TimelineColumn& c : columns) {
    jitter.push_back(c.jitterPeakUs / 1000.0);
    peakJitter = std::max(peakJitter, jitter.back());
  }
  // At least 0.1 ms, so a capture without jitter gets an axis of 0.00, 0.05 and 0.10.
  scale = scaleFor(peakJitter * 1.05, 0.1, false);
  top = d.panelFrame(
      2, "Jitter (ms, RFC 3550 interarrival)",
      format("now %.3f ms, at most %.3f ms%s", totals.stats.jitterUs / 1000.0,
             totals.stats.maxJitterUs / 1000.0, gathered ? " (each column's peak)" : ""),
      scale, axis);
  d.steps("jitter", "ms", "jitter", top, scale, jitter);

  // ---- ring fill ----
  std::vector<double> ring;
  double peakRing = 0;
  for (const TimelineColumn& c : columns) {
    // From permille to percent: 125 becomes 12.5.
    ring.push_back(c.ringPeakPermille / 10.0);
    peakRing = std::max(peakRing, ring.back());
  }
  // Always to 100 %: how far from full the ring stayed is the point.
  scale = {100, 25};
  // Title and note both pass through format(), hence the doubled percent signs.
  top = d.panelFrame(3,
                     format("Ring fill (%% of %.1f MiB received and not yet read)",
                            totals.stats.ringCapacity / 1048576.0),
                     format("peak %.1f %%; near 100 %% new packets are refused", peakRing), scale,
                     axis);
  d.steps("ring-fill", "%", "ring", top, scale, ring);
  // Under 1 % the line lies almost on the base and could be taken for missing data, so the panel
  // says so in words. Without columns there is no peak to speak of.
  if (!columns.empty() && peakRing < 1) {
    d.remark(top + kPanelHeight / 2 + 5,
             format("never above %.1f %%: the reader kept up with the stream", peakRing));
  }

  // ---- source changes through every panel (not across the panel titles between them) ----
  std::string changes;
  for (const TimelineColumn& c : columns) {
    if (c.eventSum[EVENT_SOURCE_CHANGES] == 0)
      continue;
    // A column knows only how many changes it had, not when, so the line goes through its middle.
    const double x = d.x((c.startS + c.endS) / 2);
    for (int panel = 0; panel < kPanels; ++panel) {
      const double panelTop = kFirstPanelTop + panel * kPanelStep;
      changes += format("M%.1f %.1f V%.1f ", x, panelTop, panelTop + kPanelHeight);
    }
  }
  d.add(
      "<path class=\"source-change\" data-series=\"source-changes\" data-unit=\"changes\" "
      "d=\"" +
      (changes.empty() ? "M0 0" : changes) + "\" data-sums=\"" +
      joined(columns,
             [](const TimelineColumn& c) { return count(c.eventSum[EVENT_SOURCE_CHANGES]); }) +
      "\"/>");

  // ---- the shared time axis ----
  for (double t = 0; t <= axis.span * (1 + 1e-9); t += axis.step) {
    d.add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\"/>", d.x(t),
                 kPlotBottom, d.x(t), kPlotBottom + 5));
    d.text(d.x(t), kPlotBottom + 19, "tick", timeLabel(t, axis), "middle");
  }
  // The inner format() result lives until the whole call is finished, so its c_str() is still
  // valid when the outer one reads it.
  d.text(kLeft + kPlotWidth / 2, kPlotBottom + 39, "axis-title",
         format("time since the capture began (%s)%s", timeUnitName(axis),
                gathered ? format(", %zu samples of %g ms in %zu columns", samples.size(),
                                  totals.sampleS * 1000, columns.size())
                               .c_str()
                         : ""),
         "middle");
  if (samples.empty()) {
    d.remark(kFirstPanelTop + kPanelHeight / 2 + 5,
             "no samples: the capture ended before the first");
  }
  // Has to be the last drawing step: anything added later would be painted over the remarks and
  // their halo.
  d.drawRemarks();
  d.add("</svg>");
  return d.result();
}

std::string reportHtml(const std::vector<TimelineSample>& samples, const ReportTotals& totals) {
  std::string svg = reportSvg(samples, totals);
  // Inline SVG takes no XML declaration.
  svg.erase(0, svg.find('\n') + 1);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>" +
         escaped(titleLine(totals)) + "</title>\n</head>\n<body style=\"margin: 0\">\n" + svg +
         "</body>\n</html>\n";
}

namespace {
bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // Strictly longer, so a bare ".svg" with no name before it is refused. The comparison minds
  // case: "a.SVG" does not match.
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}
bool isPage(const std::string& path) {
  return endsWith(path, ".html") || endsWith(path, ".htm");
}
}  // namespace

bool reportPathAccepted(const std::string& path) {
  return endsWith(path, ".svg") || isPage(path);
}

bool writeReport(const std::string& path,
                 const std::vector<TimelineSample>& samples,
                 const ReportTotals& totals,
                 std::string* error) {
  // The text is complete before the file is opened, since opening empties a file that is already
  // there.
  const std::string text = isPage(path) ? reportHtml(samples, totals) : reportSvg(samples, totals);
  std::ofstream file(path, std::ios::binary);
  file << text;
  // Closed before the check because buffered data may be written only now, and a full disk would
  // show up here. A failed open is caught by the same check.
  file.close();
  if (!file) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace rtpts
