// The figures of a capture while it runs, as JSON Lines.
#include "StatsLines.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Report.h"

namespace rtpts {

namespace {

// "2024-05-01T23:10:05.123Z": UTC, so lines from machines in other zones compare as they are.
std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part of a second that time_t drops; %03lld below pads it, so 7 ms prints
  // as .007.
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // Goes on at n, over the terminator strftime left: 19 characters, then five such as ".123Z",
  // well within the 40.
  std::snprintf(text + n, sizeof text - n, ".%03lldZ", ms);
  return text;
}

// Reads errno as it prints, so call it straight after the call that failed, before anything else
// can change errno.
void sayCannotWrite(const char* command, const std::string& path) {
  std::fprintf(stderr, "rtpts %s: cannot write %s: %s\n", command, path.c_str(),
               std::strerror(errno));
}

}  // namespace

StatsLines::~StatsLines() {
  // finish() nulls out_, so this closes only a file still open; stdout is never closed here.
  if (ownsFile_ && out_ != nullptr)
    std::fclose(out_);
}

bool StatsLines::open(const std::string& path, double intervalS, const char* command) {
  // Written as a negation so that NaN is refused along with zero and negatives; with an interval
  // of 0 the catch-up loop in add() would never end.
  if (!(intervalS > 0))
    return false;
  // Only the pointer is kept, so the command text must outlive this object.
  command_ = command;
  path_ = path;
  intervalS_ = intervalS;
  nextS_ = intervalS;
  if (path == "-") {
    out_ = stdout;
    return true;
  }
  out_ = std::fopen(path.c_str(), "w");
  if (out_ == nullptr) {
    sayCannotWrite(command, path);
    return false;
  }
  ownsFile_ = true;
  return true;
}

void StatsLines::add(const CopyProgress& progress, const nlohmann::json& extra) {
  // With an interval of 10, a first call at 34.2 s moves nextS_ from 10 to 40 and writes one line
  // covering all 34.2 s.
  if (out_ == nullptr || progress.elapsedS < nextS_)
    return;
  // On the interval's cadence from the start, skipping any that a stall let pass.
  while (nextS_ <= progress.elapsedS)
    nextS_ += intervalS_;
  CopyResult sofar;
  sofar.bytes = progress.bytes;
  sofar.skippedBytes = progress.skippedBytes;
  sofar.durationS = progress.elapsedS;
  nlohmann::json line = receiveFigures(sofar, progress.stats);
  line.erase("end");  // only the final line has one
  // Merged after the totals, so a key in `extra` replaces one of theirs; "time" and "interval" are
  // set later and win over both.
  line.update(extra);
  const android::RTPStatistics& now = progress.stats;
  const android::RTPStatistics& before = last_.stats;
  // The time really passed since the last line, not intervalS_; last_ starts zeroed, so the first
  // line counts from the start.
  const double seconds = progress.elapsedS - last_.elapsedS;
  const double perSecond = seconds > 0 ? 1 / seconds : 0;
  line["time"] = utcNow();
  // 2,500,000 bytes in 10 s give 20 Mbit, times 0.1, so 2 mbit_s; the last four are plain
  // differences, not rates.
  line["interval"] = {
      {"seconds", seconds},
      {"mbit_s",
       static_cast<double>(now.bytesReceived - before.bytesReceived) * 8 / 1e6 * perSecond},
      {"packets_per_s", static_cast<double>(now.totalPackets - before.totalPackets) * perSecond},
      {"lost", now.lost - before.lost},
      {"late", now.late - before.late},
      {"reordered", now.reordered - before.reordered},
      {"duplicates", now.duplicates - before.duplicates},
  };
  // Moves on whether or not the write below succeeds, so the next interval starts here either way.
  last_ = progress;
  writeLine(line);
}

bool StatsLines::writeLine(const nlohmann::json& line) {
  if (closedByReader_)
    return true;
  const std::string text = line.dump() + "\n";
  // Flushing each line lets a reader follow along, and brings out here an error that buffering
  // would hide.
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
    if (!ownsFile_ && errno == EPIPE) {
      closedByReader_ = true;
      return true;
    }
    // Only the first failure is told; failed_ stays set, so a later write that succeeds still
    // returns false.
    if (!failed_)
      sayCannotWrite(command_, path_);
    failed_ = true;
  }
  return !failed_;
}

bool StatsLines::finish(const nlohmann::json& figures) {
  if (out_ == nullptr)
    return false;
  nlohmann::json line = figures;
  line["time"] = utcNow();
  writeLine(line);
  // fclose comes before the failed_ test so the file is closed even after an earlier failure;
  // failed_ only keeps a second message back.
  if (ownsFile_ && std::fclose(out_) != 0 && !failed_) {
    sayCannotWrite(command_, path_);
    failed_ = true;
  }
  // Keeps the destructor from closing again, and makes add() do nothing and a second finish()
  // return false.
  out_ = nullptr;
  return !failed_;
}

}  // namespace rtpts
