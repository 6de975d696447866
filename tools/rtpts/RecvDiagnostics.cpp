// What recv says about a run that goes wrong: why a bind or join failed, a warning while nothing
// arrives, and at the end the received bytes that were not written and why nothing was.
#include "RecvDiagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Counted.h"
#include "mm_log.h"
#include "mm_osal.h"

namespace rtpts {

namespace {

void logSink(MM_LogLevel level, const char* message, void* context) {
  static_cast<SetupLog*>(context)->take(static_cast<int>(level), message);
}

// As the log's default output does: one write per line, so lines of several threads do not
// interleave, and no fprintf, whose buffer would not fit on a worker thread's small stack.
void showMessage(const char* message) {
  char line[600];
  const size_t n = strnlen(message, sizeof line - 1);
  std::memcpy(line, message, n);
  line[n] = '\n';
  std::fwrite(line, 1, n + 1, stderr);
}

int64_t platformNowUs() {
  uint64_t now = 0;
  MM_Time_GetTimeUs(&now);
  return static_cast<int64_t>(now);
}


// Every receive the network handed over, taken or not.
long long datagramsArrived(const android::RTPStatistics& s) {
  return s.datagramsReceived + s.emptyDatagrams + s.unjoinedSourceDatagrams;
}

// The figures that refused datagrams, as the summary names them; only those that happened.
std::string refusingFigures(const android::RTPStatistics& s) {
  struct Figure {
    long long n;
    const char* name;
  };
  const Figure figures[] = {
      {s.invalidPackets, "invalid"},
      {s.foreignSenderPackets, "from other senders"},
      {s.unjoinedSourceDatagrams, "from sources not joined"},
      {s.probationDiscards, "from a source that never locked"},
      {s.sequenceJumps, "after sequence jumps"},
      {s.emptyDatagrams, "empty"},
  };
  std::string text;
  for (const Figure& figure : figures) {
    if (figure.n <= 0)
      continue;
    text += (text.empty() ? "" : ", ") + std::to_string(figure.n) + " " + figure.name;
  }
  return text;
}

// What was refused of what arrived, with the figures that did it.
std::string refusedText(const android::RTPStatistics& s) {
  const long long arrived = datagramsArrived(s);
  std::string text = counted(arrived, "datagram", "datagrams") +
                     (arrived == 1 ? " arrived and was refused" : " arrived and all were refused");
  const std::string figures = refusingFigures(s);
  return figures.empty() ? text : text + ": " + figures;
}

// What to look at when no datagram reaches the port.
std::string noDatagramText(const RecvPlace& place) {
  std::string text = "no datagram arrived on udp port " + std::to_string(place.port) + "; check ";
  if (place.multicast) {
    return text +
           "the interface the group is joined on (--iface), that the network forwards the group "
           "to it (IGMP snooping, a querier), the reverse-path filter (rp_filter) and the "
           "firewall";
  }
  return text +
         "that the sender sends to this host and port, the reverse-path filter "
         "(rp_filter) and the firewall";
}

const char* whyUnwritten(const CopyResult& copy) {
  if (copy.outputBlocked)
    return "the output pipe was not read (blocked) when the run was stopped";
  if (copy.drainTimedOut)
    return "the output pipe was read too slowly to take them in the second after the stop";
  if (copy.stopTimedOut)
    return "the receiver did not stop in time to hand them over";
  switch (copy.end) {
    case CopyEnd::OutputClosed:
      return "the reader of the output closed it";
    case CopyEnd::WriteFailed:
      return "writing the output failed";
    case CopyEnd::ReadFailed:
      return "reading them from the receiver failed";
    default:
      return "the copy ended before them";
  }
}

}  // namespace

SetupLog::SetupLog(int verbose) : verbose_(verbose) {
  savedError_ = MM_PRIO_ERROR.load();
  MM_PRIO_ERROR = 1;
  MM_Log_SetSink(&logSink, this);
}

SetupLog::~SetupLog() {
  setupDone();
  MM_Log_SetSink(nullptr, nullptr);
}

void SetupLog::setupDone() {
  if (!collecting_.exchange(false))
    return;
  MM_PRIO_ERROR = savedError_;
  // Installed again under the log's lock: a message being taken has been taken, and those
  // after it see that failures are no longer kept, so failures_ is ours to read.
  MM_Log_SetSink(&logSink, this);
}

std::string SetupLog::failure() const {
  return failures_.empty() ? std::string() : failures_.front();
}

void SetupLog::take(int level, const char* message) {
  // As the default output shows them: -v the error level, -vv the others (already filtered).
  if (level != MM_LOG_LEVEL_ERROR || verbose_ >= 1)
    showMessage(message);
  if (level != MM_LOG_LEVEL_ERROR || !collecting_.load())
    return;
  static const char kPrefix[] = "RTPNetworkSource:";
  if (std::strncmp(message, kPrefix, sizeof kPrefix - 1) != 0)
    return;
  const char* text = message + sizeof kPrefix - 1;
  // Its other error-level lines say what went right.
  if (std::strncmp(text, "joined ", 7) == 0 || std::strncmp(text, "left ", 5) == 0)
    return;
  failures_.emplace_back(text);
}

void NoDataWarning::start(double afterS, const RecvPlace& place) {
  place_ = place;
  afterS_ = afterS;
  // Capped as the command line caps a time (31 years), so that the microseconds fit.
  const double waitS = std::min(afterS, 1e9);
  dueUs_ = waitS > 0 ? platformNowUs() + static_cast<int64_t>(std::llround(waitS * 1e6)) : -1;
}

std::string NoDataWarning::check(const android::RTPStatistics& s) {
  if (dueUs_ < 0 || platformNowUs() < dueUs_)
    return "";
  dueUs_ = -1;  // said once
  if (s.bytesReceived > 0)
    return "";
  char after[32];
  std::snprintf(after, sizeof after, "%g s", afterS_);
  if (datagramsArrived(s) == 0)
    return "after " + std::string(after) + ", " + noDatagramText(place_);
  return "after " + std::string(after) + ", nothing taken yet: " + refusedText(s);
}

long long unwrittenBytes(const CopyResult& copy, const android::RTPStatistics& s) {
  const long long left = s.bytesReceived - copy.bytes - copy.skippedBytes;
  return left > 0 ? left : 0;
}

bool printRecvLosses(FILE* to,
                     const CopyResult& copy,
                     const android::RTPStatistics& s,
                     const RecvPlace& place,
                     bool acceptTimedOut) {
  const long long unwritten = unwrittenBytes(copy, s);
  bool failed = false;
  if (unwritten > 0) {
    std::fprintf(to, "rtpts recv: %s not written: %s\n",
                 counted(unwritten, "received byte was", "received bytes were").c_str(),
                 whyUnwritten(copy));
    failed = copy.outputBlocked || copy.drainTimedOut || copy.stopTimedOut;
  }
  if (copy.bytes > 0)
    return failed;
  // The line above, or the one about the wait for a TCP peer, says why.
  if (unwritten > 0 || acceptTimedOut)
    return true;
  std::string why;
  if (datagramsArrived(s) > 0) {
    why = refusedText(s);
  } else if (place.tcp) {
    why = "no TCP peer sent a packet";
  } else {
    why = noDatagramText(place);
  }
  std::fprintf(to, "rtpts recv: wrote nothing: %s\n", why.c_str());
  return true;
}

}  // namespace rtpts
