// What the rtpts subcommands share: exit codes, stop signals, log levels, JSON output and the
// option checks of the command line.
#include "Command.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "mm_log.h"

namespace rtpts {

std::atomic<int> gSignal{0};
std::atomic<bool> gStop{false};

namespace {

extern "C" void onStopSignal(int signo) {
  gSignal.store(signo);
  gStop.store(true);
}

}  // namespace

// SA_RESETHAND lets a second Ctrl-C end at once.
void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal or a supervisor's reload ends a capture like SIGTERM: with its summary.
  sigaction(SIGHUP, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a closed output pipe is reported by the write
}

// The library's error level carries its per-packet refusals (rate-limited) and, with the trace
// flag, tens of lines a run: the tool leaves both off by default and shows its own warnings
// and the library's, its status and summary; -v shows both.
void setVerbosity(int verbose, bool /*quiet*/) {
  MM_PRIO_WARNING = 1;  // shown even with -q: a user acts on them
  MM_PRIO_ERROR = verbose >= 1 ? 1 : 0;
  MM_PRIO_TRACE = verbose >= 1 ? 1 : 0;
  MM_PRIO_LOW = verbose >= 2 ? 1 : 0;
  MM_PRIO_DEBUG = verbose >= 2 ? 1 : 0;
}

void addVerbosity(CLI::App* command, int* verbose, bool* quiet) {
  auto* v = command->add_flag("-v,--verbose", *verbose,
                              "Show the library's log: -v its error level, -vv everything");
  command->add_flag("-q,--quiet", *quiet, "Only errors and warnings: no status line or summary")
      ->excludes(v);
}

bool writeJson(const std::string& path, const nlohmann::json& json, const char* command) {
  std::string text = json.dump(2) + "\n";
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0;
  }
  std::ofstream file(path);
  file << text;
  file.close();
  if (!file) {
    std::fprintf(stderr, "rtpts %s: cannot write %s: %s\n", command, path.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

// A file this makes is removed again: only the final write leaves one.
bool statsJsonWritable(const std::string& path, const char* command) {
  if (path.empty() || path == "-")
    return true;
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    std::fprintf(stderr, "rtpts %s: cannot write %s: %s\n", command, path.c_str(),
                 std::strerror(errno));
    return false;
  }
  std::fclose(f);
  if (!existed)
    std::remove(path.c_str());
  return true;
}

double megabits(double bytes) {
  return bytes * 8.0 / 1e6;
}

// CLI::Range on doubles prints its bounds with six decimals; say it plainly.
CLI::Validator percentage() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(value >= 0 && value <= 100)) {
          return "Value " + text + " is not a percentage from 0 to 100";
        }
        return "";
      },
      "PCT");
}

// A bit rate in Mbit/s; written so that NaN fails too (CLI::Range lets it through).
CLI::Validator bitRate() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(value >= 0.001 && value <= 10000.0)) {
          return "Value " + text + " is not a bit rate from 0.001 to 10000 Mbit/s";
        }
        return "";
      },
      "MBITS");
}

// Any finite length is taken; beyond about 31 years it is that long, so that no conversion of
// it to a finer unit overflows.
CLI::Validator positiveSeconds() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        constexpr double LONGEST_S = 1e9;
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(value > 0 && std::isfinite(value))) {
          return "Value " + text + " is not a positive number of seconds";
        }
        if (value > LONGEST_S)
          text = "1e9";
        return "";
      },
      "SECONDS");
}

}  // namespace rtpts
