// One limiter for the messages a single datagram can cause: the first of a kind is printed at
// once, then at most one line per kind per second, which says how many were held back.
#pragma once

#include <cstdint>

#include "mm_log.h"
#include "mm_osal.h"

namespace android {

enum RTPLogKind {
  RTP_LOG_HEADER_CHECK = 0,  // a header check's own reason (version, padding, CSRC, extension)
  RTP_LOG_HEADER_NOTE,       // padding removed, extension present: valid packets, still per packet
  RTP_LOG_INVALID,
  RTP_LOG_OVERSIZE,
  RTP_LOG_PAYLOAD_TYPE,
  RTP_LOG_FOREIGN_SSRC,
  RTP_LOG_FOREIGN_SENDER,
  RTP_LOG_OUT_OF_ORDER,
  RTP_LOG_DUPLICATE,
  RTP_LOG_OVERWRITE,
  RTP_LOG_GAP,
  RTP_LOG_JUMP,
  RTP_LOG_PROBATION,
  RTP_LOG_RECEIVE,  // the receiver's per-datagram refusals (truncated, oversized records)
  RTP_LOG_FEC,      // refused SMPTE 2022-1 FEC packets
  RTP_LOG_BARE_TS,  // bare TS datagrams where RTP was expected
  RTP_LOG_PATH,     // seamless protection: a path's foreign sender or disagreeing numbering
  RTP_LOG_KIND_COUNT,
};

// Worker thread only, like the admission it serves.
class RTPLogLimiter {
 public:
  static constexpr uint64_t INTERVAL_MS = 1000;

  // True when a line of this kind may be printed now; then *heldBack is the number of lines of
  // the kind that were not printed since the last one.
  bool allow(RTPLogKind kind, long long* heldBack) {
    Entry& e = entries_[kind];
    uint64_t nowMs = 0;
    MM_Time_GetTimeEx(&nowMs);
    // A clock set back counts as time passed, so the limiter can never fall silent for good.
    if (e.printed && nowMs >= e.lastMs && nowMs - e.lastMs < INTERVAL_MS) {
      ++e.heldBack;
      return false;
    }
    *heldBack = e.heldBack;
    e.heldBack = 0;
    e.printed = true;
    e.lastMs = nowMs;
    return true;
  }

 private:
  struct Entry {
    bool printed = false;
    uint64_t lastMs = 0;
    long long heldBack = 0;
  };
  Entry entries_[RTP_LOG_KIND_COUNT];
};

}  // namespace android

// An error-level line through the limiter (a pointer; none: no line). The first line of a kind is the message exactly; a
// later one ends with how many like it were held back. Costs nothing while errors are off.
#define RTP_LOG_LIMITED(limiter, kind, format, ...)                                      \
  do {                                                                                   \
    if (MM_LOG_ENABLED(MM_PRIO_ERROR) && (limiter) != nullptr) {                         \
      long long rtpHeldBack_ = 0;                                                        \
      if ((limiter)->allow((kind), &rtpHeldBack_)) {                                     \
        if (rtpHeldBack_ == 0) {                                                         \
          MM_LogPrint(MM_LOG_LEVEL_ERROR, format, __VA_ARGS__);                          \
        } else {                                                                         \
          MM_LogPrint(MM_LOG_LEVEL_ERROR, format " (%lld more like it not shown)", \
                      __VA_ARGS__, rtpHeldBack_);                                        \
        }                                                                                \
      }                                                                                  \
    }                                                                                    \
  } while (0)
// The same for a message without arguments.
#define RTP_LOG_LIMITED0(limiter, kind, text)                                            \
  do {                                                                                   \
    if (MM_LOG_ENABLED(MM_PRIO_ERROR) && (limiter) != nullptr) {                         \
      long long rtpHeldBack_ = 0;                                                        \
      if ((limiter)->allow((kind), &rtpHeldBack_)) {                                     \
        if (rtpHeldBack_ == 0) {                                                         \
          MM_LogPrint(MM_LOG_LEVEL_ERROR, "%s", text);                                   \
        } else {                                                                         \
          MM_LogPrint(MM_LOG_LEVEL_ERROR, "%s (%lld more like it not shown)", text, \
                      rtpHeldBack_);                                                     \
        }                                                                                \
      }                                                                                  \
    }                                                                                    \
  } while (0)
