// What the report's picture is drawn with: text formatting, axis scales, a time axis in elapsed
// or local wall-clock time, and a canvas of panels stacked on one time axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Counted.h"
#include "Timeline.h"

namespace rtpts {
namespace svg {

// ---- layout (px) ----
constexpr double kWidth = 1200;
constexpr double kLeft = 84;
constexpr double kRight = kWidth - 28;
constexpr double kPlotWidth = kRight - kLeft;
constexpr double kFirstPanelTop = 132;
constexpr double kPanelHeight = 118;
constexpr double kPanelStep = kPanelHeight + 46;  // room for the next panel's title

inline double panelTop(int index) {
  return kFirstPanelTop + index * kPanelStep;
}
inline double plotBottom(int panels) {
  return panelTop(panels - 1) + kPanelHeight;
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string escaped(const std::string& text);
std::string number(double v);  // 6 significant digits; NaN for a value not measured
std::string count(unsigned long long v);
using rtpts::counted;  // "1 source change", "2 source changes"

template <typename Value>
std::string joined(const std::vector<TimelineColumn>& columns, Value value) {
  std::string out;
  for (const TimelineColumn& c : columns) {
    if (!out.empty())
      out += ' ';
    out += value(c);
  }
  return out;
}

// A y axis from 0: its top and its step.
struct Scale {
  double top;
  double step;
};
Scale scaleFor(double peak, double least, bool whole);

// The time axis: steps a person counts in. With a wall-clock origin (seconds since the epoch
// in local time, so midnight is a multiple of 86400), ticks fall on round local times and read
// as them; without, they read as time since the capture began.
struct TimeAxis {
  double span;
  double step;
  int unit;            // 0: s, 1: min:s, 2: h:min
  double originLocal;  // local wall-clock seconds at 0; < 0: not known
  double firstTick() const;
  std::string label(double t) const;
  std::string title() const;  // what the labels are
};
TimeAxis timeAxisFor(double span, double originLocal);

// One bar series of a stacked panel.
struct BarStyle {
  int event;          // TimelineEvent
  const char* key;    // data-series
  const char* label;  // legend
  const char* colour;
};

// Bars given by their values: one per column, the drawn peak and the summed count.
struct BarSeries {
  std::string key;
  const char* colour;
  std::vector<uint32_t> peaks;
  std::vector<uint64_t> sums;
};

class Drawing {
 public:
  Drawing(const std::vector<TimelineColumn>& columns, double span)
      : columns_(columns), span_(span) {}

  double x(double t) const { return kLeft + t / span_ * kPlotWidth; }

  void add(const std::string& element) {
    out_ += element;
    out_ += '\n';
  }
  void text(double x,
            double y,
            const char* cls,
            const std::string& content,
            const char* anchor = "start");

  // Frame, grid and y labels of panel `index`; returns its top.
  double panelFrame(int index,
                    const std::string& title,
                    const std::string& note,
                    const Scale& scale,
                    const TimeAxis& axis);
  // Small legend squares, right-aligned on a panel's title line.
  void panelLegend(double top, const BarStyle* styles, size_t n);

  // A step line (and area under it) through one value per column; a NaN breaks it.
  void steps(const char* key,
             const char* unit,
             const char* cls,
             double top,
             const Scale& scale,
             const std::vector<double>& values,
             bool area = true);
  // Bars of each column's peak per sample, stacked in the order given; returns whether any
  // column had one.
  bool bars(double top, const Scale& scale, const BarStyle* styles, size_t n);
  bool bars(double top, const Scale& scale, const std::vector<BarSeries>& series);

  // A remark in the middle of a panel (one with nothing to show), drawn last with a halo so
  // no marker line runs through it.
  void remark(double y, const std::string& content) { remarks_.push_back({y, content}); }
  void drawRemarks();

  const std::string& result() const { return out_; }

 private:
  const std::vector<TimelineColumn>& columns_;
  double span_;
  std::string out_;
  std::vector<std::pair<double, std::string>> remarks_;
};

// The highest stack of peaks of these series in any column.
double stackedPeak(const std::vector<TimelineColumn>& columns, const BarStyle* styles, size_t n);
uint64_t eventTotal(const std::vector<TimelineColumn>& columns, const BarStyle* styles, size_t n);

}  // namespace svg
}  // namespace rtpts
