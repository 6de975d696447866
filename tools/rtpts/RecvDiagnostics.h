// What recv says about a run that goes wrong: why a bind or join failed, a warning while nothing
// arrives, and at the end the received bytes that were not written and why nothing was.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "RTPStatistics.h"
#include "StreamCopy.h"

namespace rtpts {

// Takes the library's messages while alive, shown as before when `verbose` asks for them.
// Until setupDone() the error level is on whatever the verbosity, so that a failed bind or join
// can be said without -v. Outlives the receiver: a worker's message that passed the level's
// check before setupDone() still comes here, not to standard error.
class SetupLog {
 public:
  explicit SetupLog(int verbose);
  ~SetupLog();
  SetupLog(const SetupLog&) = delete;
  SetupLog& operator=(const SetupLog&) = delete;
  // Restores the error level and stops keeping failures.
  void setupDone();
  // The library's first message about a failed bind, join or address, without its prefix
  // ("cannot bind 127.0.0.1:5004: errno 98 (Address already in use)"); empty when none.
  std::string failure() const;
  // One message of the library's: shown when the verbosity asks for its level, kept when it
  // says what failed.
  void take(int level, const char* message);

 private:
  std::atomic<bool> collecting_{true};
  int verbose_ = 0;
  int savedError_ = 0;
  std::vector<std::string> failures_;
};

// Where the capture listens, for the lines below.
struct RecvPlace {
  bool tcp = false;
  bool multicast = false;
  int port = 0;
};

// Warns once when, a while after the start on the platform clock, no stream byte has arrived:
// with what to check when no datagram came at all, or the figures that refused those that did.
class NoDataWarning {
 public:
  // afterS <= 0: never.
  void start(double afterS, const RecvPlace& place);
  // The warning (without the command's prefix), once, when it is due; else empty.
  std::string check(const android::RTPStatistics& s);

 private:
  int64_t dueUs_ = -1;
  double afterS_ = 0;
  RecvPlace place_;
};

// Received bytes that are not in the output (neither written nor overwritten in the ring).
long long unwrittenBytes(const CopyResult& copy, const android::RTPStatistics& s);

// The lines at the end of a run about what did not reach the output: the received bytes not
// written and why, and why a run that wrote nothing did (not when `acceptTimedOut`: its own
// line says). Shown even with -q. True when the run failed for it: nothing written, or bytes
// left behind by a consumer that blocked or a receiver that did not stop (a consumer that
// closed its pipe has taken what it wanted).
bool printRecvLosses(FILE* to,
                     const CopyResult& copy,
                     const android::RTPStatistics& s,
                     const RecvPlace& place,
                     bool acceptTimedOut);

}  // namespace rtpts
