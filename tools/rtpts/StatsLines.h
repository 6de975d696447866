// The figures of a capture while it runs, as JSON Lines: every so many seconds one object with
// the totals so far, the interval's own figures and the time, then the final figures as the
// last line.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "StreamCopy.h"

namespace rtpts {

class StatsLines {
 public:
  StatsLines() = default;
  ~StatsLines();
  StatsLines(const StatsLines&) = delete;
  StatsLines& operator=(const StatsLines&) = delete;

  // `path` "-" is stdout; false, said on stderr, when it cannot be opened.
  bool open(const std::string& path, double intervalS, const char* command);
  bool active() const { return out_ != nullptr; }
  // Takes the running figures; writes a line once intervalS has passed since the last one.
  // `extra` is merged into every line (what the capture is: transport, port, ...).
  void add(const CopyProgress& progress, const nlohmann::json& extra);
  // Writes the final figures as the last line and closes; false, said on stderr, when any
  // write failed.
  bool finish(const nlohmann::json& figures);
  // Standard output's reader closed its pipe: nothing more is written, and that is no failure
  // (as for recv -o -).
  bool closedByReader() const { return closedByReader_; }

 private:
  bool writeLine(const nlohmann::json& line);

  FILE* out_ = nullptr;
  bool ownsFile_ = false;
  bool failed_ = false;
  bool closedByReader_ = false;
  std::string path_;
  const char* command_ = "";
  double intervalS_ = 0;
  double nextS_ = 0;
  CopyProgress last_{};
};

}  // namespace rtpts
