// The report's drawing tools: formatting, scales, the time axis and the panel canvas.
#include "SvgDrawing.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace rtpts {
namespace svg {

// Two passes over the arguments: the first only measures, the second prints. A va_list cannot be
// walked twice, so `again` is copied before the first pass uses up `args`. The buffer has one byte
// more than the text for the terminating NUL, which the final resize drops. A negative count from
// vsnprintf is taken as 0 and gives an empty string.
std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::string out(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), pattern, again);
  va_end(again);
  out.resize(out.size() - 1);
  return out;
}

// The single quote passes unchanged, so the result fits element text and double-quoted attributes
// only.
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

std::string number(double v) {
  // As JavaScript's Number() and strtod() read it.
  return std::isnan(v) ? std::string("NaN") : format("%.6g", v);
}
std::string count(unsigned long long v) {
  return format("%llu", v);
}

namespace {

// The smallest 1, 2 or 5 times a power of ten at or above v / ticks, so that about `ticks`
// steps of it reach v.
double niceStep(double v, int ticks) {
  // `v` must be above 0 for the logarithm. For v = 37 and 4 ticks, raw is 9.25 and power 1; 1, 2
  // and 5 fall short, so the step is 10.
  const double raw = v / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    // The tolerance keeps a raw step that rounding left a hair above 2 from jumping to 5.
    if (m * power >= raw * (1 - 1e-9))
      return m * power;
  }
  return 10 * power;
}

// Tick labels of a y axis: no more decimals than the step needs.
std::string tickLabel(double v, double step) {
  // A step of 0.05 gives 1.30, rounded up to 2 decimals; the 1e-9 keeps a step of 0.1 at one.
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  return format("%.*f", decimals, v);
}

}  // namespace

// `least` must be positive: it keeps the axis from collapsing to zero height when every value is
// 0. A peak of 37 gives step 10 and top 40. With `whole`, a peak of 1 would get step 0.5, which is
// raised to 1.
Scale scaleFor(double peak, double least, bool whole) {
  double top = std::max(peak, least);
  double step = niceStep(top, 4);
  if (whole)
    step = std::max(1.0, std::round(step));
  return {std::ceil(top / step - 1e-9) * step, step};
}

TimeAxis timeAxisFor(double span, double originLocal) {
  static const double steps[] = {0.1, 0.2, 0.5, 1,    2,    5,    10,    15,    30,    60,   120,
                                 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  double step = steps[sizeof steps / sizeof steps[0] - 1];
  for (double s : steps) {
    // The first step that cuts the span into at most ten parts wins: 45 s gets 5 s, since 2 s
    // would make 22.5. Spans above ten days keep the one-day step and get more ticks.
    if (span / s <= 10) {
      step = s;
      break;
    }
  }
  return {span, step, span < 120 ? 0 : span < 7200 ? 1 : 2, originLocal};
}

double TimeAxis::firstTick() const {
  if (originLocal < 0)
    return 0;
  // With origin 36007 and step 5, `into` is 2, so the first tick is at 3, which is local second
  // 36010.
  const double into = std::fmod(originLocal, step);
  return into < step * 1e-6 ? 0 : step - into;
}

std::string TimeAxis::label(double t) const {
  if (originLocal < 0) {
    const long long whole = std::llround(t);
    if (unit == 0)
      return step < 1 ? format("%.1f", t) : format("%lld", whole);
    if (unit == 1)
      return format("%lld:%02lld", whole / 60, whole % 60);
    return format("%lld:%02lld", whole / 3600, (whole / 60) % 60);
  }
  // Tenths, so that a tick on a round time does not read as a hair before it.
  const long long tenths = std::llround((originLocal + t) * 10) % 864000;
  // The modulo above is one day in tenths, so labels start again at midnight: second 86405 reads
  // 00:00:05.
  const long long s = tenths / 10;
  if (unit == 2)
    return format("%02lld:%02lld", s / 3600, s / 60 % 60);
  if (step < 1)
    return format("%02lld:%02lld:%02lld.%lld", s / 3600, s / 60 % 60, s % 60, tenths % 10);
  return format("%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

std::string TimeAxis::title() const {
  static const char* names[] = {"s", "min:s", "h:min"};
  if (originLocal >= 0)
    return unit == 2 ? "local time (h:min)" : "local time (h:min:s)";
  return format("time since the capture began (%s)", names[unit]);
}

void Drawing::text(double x,
                   double y,
                   const char* cls,
                   const std::string& content,
                   const char* anchor) {
  // Only `content` is escaped here, so callers pass it raw; `cls` and `anchor` go into the markup
  // as they are.
  add(format("<text x=\"%.1f\" y=\"%.1f\" class=\"%s\" text-anchor=\"%s\">", x, y, cls, anchor) +
      escaped(content) + "</text>");
}

double Drawing::panelFrame(int index,
                           const std::string& title,
                           const std::string& note,
                           const Scale& scale,
                           const TimeAxis& axis) {
  const double top = panelTop(index);
  text(kLeft, top - 9, "panel-title", title);
  if (!note.empty())
    text(kRight, top - 9, "panel-note", note, "end");
  add(format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" class=\"frame\"/>", kLeft,
             top, kPlotWidth, kPanelHeight));
  // The margin keeps the topmost line when repeated addition lands slightly past scale.top.
  for (double v = 0; v <= scale.top * (1 + 1e-9); v += scale.step) {
    // SVG's y grows downwards, so values are subtracted from the panel's bottom: 10 on a scale of
    // 40 lies 29.5 px above it.
    const double y = top + kPanelHeight - v / scale.top * kPanelHeight;
    if (v > 0) {
      add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" class=\"grid\"/>", kLeft, y,
                 kRight, y));
    }
    text(kLeft - 7, y + 4, "tick", tickLabel(v, scale.step), "end");
  }
  for (double t = axis.firstTick(); t < axis.span - axis.step * 0.01; t += axis.step) {
    if (t < axis.step * 0.01)
      continue;  // the frame's own edge
    add(format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" class=\"grid\"/>", x(t), top,
               x(t), top + kPanelHeight));
  }
  return top;
}

void Drawing::panelLegend(double top, const BarStyle* styles, size_t n) {
  double x = kRight;
  // Placed from the right edge leftwards, so the last style goes first and the legend still reads
  // in the order given. Text width is estimated at 7 px per byte of the label.
  for (size_t i = n; i-- > 0;) {
    const double width = 7.0 * static_cast<double>(std::strlen(styles[i].label));
    x -= width;
    text(x, top - 9, "legend", styles[i].label);
    x -= 17;
    add(format("<rect x=\"%.1f\" y=\"%.1f\" width=\"11\" height=\"11\" fill=\"%s\"/>", x, top - 19,
               styles[i].colour));
    x -= 16;
  }
}

void Drawing::steps(const char* key,
                    const char* unit,
                    const char* cls,
                    double top,
                    const Scale& scale,
                    const std::vector<double>& values,
                    bool area) {
  std::string d;
  std::string under;
  const double base = top + kPanelHeight;
  std::string run;  // the current unbroken stretch
  double runStart = 0;
  // Ends a stretch: the line stays open, while its copy for the area drops to the base, runs back
  // to the stretch's start and closes.
  auto endRun = [&]() {
    if (run.empty())
      return;
    d += run;
    under += run + format("V%.1f H%.1f Z ", base, runStart);
    run.clear();
  };
  // `values` needs an entry for every column; it is indexed without a check.
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (std::isnan(values[i])) {
      endRun();
      continue;
    }
    // Only the drawn height is capped at the scale's top; data-values below keeps the full value.
    const double y = base - std::min(values[i], scale.top) / scale.top * kPanelHeight;
    if (run.empty())
      runStart = x(columns_[i].startS);
    run += format("%s%.1f %.2f H%.1f ", run.empty() ? "M" : "L", x(columns_[i].startS), y,
                  x(columns_[i].endS));
  }
  endRun();
  if (area && !under.empty())
    add(format("<path class=\"%s-area\" d=\"%s\"/>", cls, under.c_str()));
  // NaN entries are written too, so that positions still match the columns.
  std::string data;
  for (double v : values)
    data += (data.empty() ? "" : " ") + number(v);
  add(format("<path class=\"%s\" data-series=\"%s\" data-unit=\"%s\" d=\"", cls, key, unit) +
      (d.empty() ? std::string("M0 0") : d) + "\" data-values=\"" + data + "\"/>");
}

bool Drawing::bars(double top, const Scale& scale, const BarStyle* styles, size_t n) {
  std::vector<BarSeries> series;
  for (size_t s = 0; s < n; ++s) {
    BarSeries b{styles[s].key, styles[s].colour, {}, {}};
    for (const TimelineColumn& c : columns_) {
      b.peaks.push_back(c.eventPeak[styles[s].event]);
      b.sums.push_back(c.eventSum[styles[s].event]);
    }
    series.push_back(std::move(b));
  }
  return bars(top, scale, series);
}

bool Drawing::bars(double top, const Scale& scale, const std::vector<BarSeries>& series) {
  std::vector<double> stackedSoFar(columns_.size(), 0);
  const double base = top + kPanelHeight;
  bool any = false;
  for (const BarSeries& e : series) {
    std::string path;
    std::string peaks;
    std::string sums;
    for (size_t i = 0; i < columns_.size(); ++i) {
      // A series shorter than the columns counts as 0 from its end on.
      const uint32_t v = i < e.peaks.size() ? e.peaks[i] : 0;
      peaks += (i == 0 ? "" : " ") + count(v);
      sums += (i == 0 ? "" : " ") + count(i < e.sums.size() ? e.sums[i] : 0);
      if (v == 0)
        continue;
      any = true;
      const double x0 = x(columns_[i].startS);
      // Leaves a 0.6 px gap between neighbours, but never draws a bar thinner than 1.5 px.
      const double w = std::max(1.5, x(columns_[i].endS) - x0 - 0.6);
      const double y0 = base - std::min(stackedSoFar[i], scale.top) / scale.top * kPanelHeight;
      // A bar gets only the room left under the top: with top 40 and 30 already stacked, a value
      // of 20 is drawn 10 high.
      const double h = std::min<double>(v, scale.top - std::min(stackedSoFar[i], scale.top)) /
                       scale.top * kPanelHeight;
      path += format("M%.1f %.2f h%.1f v%.2f h%.1f Z ", x0, y0, w, -h, -w);
      // Adds the uncapped value, so once the stack passes the top, later series in this column get
      // height 0.
      stackedSoFar[i] += v;
    }
    add(format("<path fill=\"%s\" data-series=\"%s\" data-unit=\"packets\" d=\"", e.colour,
               e.key.c_str()) +
        (path.empty() ? "M0 0" : path) + "\" data-values=\"" + peaks + "\" data-sums=\"" + sums +
        "\"/>");
  }
  return any;
}

// SVG paints in document order, so this must follow the other elements. Clearing the list keeps a
// second call from drawing the remarks again.
void Drawing::drawRemarks() {
  for (const auto& r : remarks_)
    text(kLeft + kPlotWidth / 2, r.first, "empty", r.second, "middle");
  remarks_.clear();
}

// Sums within each column before taking the maximum, as the bars stack: columns with peaks (3, 1)
// and (2, 4) give 6, not 3 + 4.
double stackedPeak(const std::vector<TimelineColumn>& columns, const BarStyle* styles, size_t n) {
  double peak = 0;
  for (const TimelineColumn& c : columns) {
    double stacked = 0;
    for (size_t s = 0; s < n; ++s)
      stacked += c.eventPeak[styles[s].event];
    peak = std::max(peak, stacked);
  }
  return peak;
}

// Adds the summed counts, not the per-sample peaks that set the bar heights.
uint64_t eventTotal(const std::vector<TimelineColumn>& columns, const BarStyle* styles, size_t n) {
  uint64_t total = 0;
  for (const TimelineColumn& c : columns) {
    for (size_t s = 0; s < n; ++s)
      total += c.eventSum[styles[s].event];
  }
  return total;
}

}  // namespace svg
}  // namespace rtpts
