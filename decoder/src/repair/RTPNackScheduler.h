// When to ask for a missing packet again: fed with the sequence numbers that arrive and the time,
// it answers which numbers to request now. No sockets, no threads, no clock of its own: the
// caller passes the time, so tests drive it with arrival tables.
#pragma once

#include <cstdint>

#include "repair/RTPRtcp.h"

namespace android {

struct RTPNackTiming {
  // A gap waits this long after it is seen before the first request: a packet a little out of
  // order comes by itself. The grace is a quarter of the round trip once it is known, within
  // these bounds.
  int64_t graceMinUs = 2000;
  int64_t graceMaxUs = 10000;
  int64_t graceUnknownUs = 5000;
  // Retries follow the round trip plus four times its variation (RFC 6298's timeout), plus this
  // much at least; before a round trip is measured, they are this far apart.
  int64_t retryUnknownUs = 100000;
  int64_t retryFloorUs = 10000;
  // Requests for one number at the most.
  uint32_t maxRequests = 8;
};

// When a missing number may first be asked for, beyond the grace: FEC in front of the
// schedule holds each number back for as long as FEC may still rebuild it.
class RTPNackHold {
 public:
  virtual ~RTPNackHold() = default;
  virtual int64_t firstRequestUs(uint16_t seq, int64_t foundUs) const = 0;
};

class RTPNackScheduler {
 public:
  RTPNackScheduler() = default;
  ~RTPNackScheduler();
  RTPNackScheduler(const RTPNackScheduler&) = delete;
  RTPNackScheduler& operator=(const RTPNackScheduler&) = delete;

  // Room for a window of `window` numbers; false without the memory. bufferUs: a missing number
  // is given up this long after the packet behind it arrived.
  bool allocate(uint32_t window, int64_t bufferUs, const RTPNackTiming& timing);
  // A new numbering: `first` is the next number expected, nothing is missing.
  void restart(uint16_t first);
  // Numbers found missing from now on are not asked for before hold->firstRequestUs (null:
  // the grace alone).
  void setHold(const RTPNackHold* hold) { hold_ = hold; }

  // A packet of the stream (original or retransmission) arrived at nowUs. Numbers skipped since
  // the highest one become missing. A retransmission of a number asked for once gives a round
  // trip sample.
  void onArrival(uint16_t seq, int64_t nowUs);
  // The receiver has given up (or delivered) everything before `expected`.
  void onFrontMoved(uint16_t expected);

  // The requests due at nowUs, as ranges (at most maxRanges; the rest stay due). Each number
  // returned counts as requested now. Returns the number of ranges; *numbers the numbers in them.
  unsigned int collect(int64_t nowUs,
                       RTCPNackRange* ranges,
                       unsigned int maxRanges,
                       uint32_t* numbers);
  // The earliest time a request falls due, or earlier (never later); INT64_MAX when nothing is
  // missing.
  int64_t nextDueUs() const { return nextDueUs_; }

  // Smoothed round trip (us), 0 until measured; a measurement from elsewhere (RTCP) may be fed.
  int64_t rttUs() const { return rttUs_; }
  void addRttSample(int64_t us);
  uint32_t missing() const { return missing_; }

 private:
  struct Slot {
    int64_t dueUs;
    int64_t giveUpUs;
    int64_t firstRequestUs;
    uint8_t requests;
    bool missing;
  };
  Slot& slotFor(uint16_t seq);
  int64_t graceUs() const;
  int64_t retryUs() const;
  void markMissing(uint16_t seq, int64_t nowUs);
  void dropBefore(uint16_t seq);
  void noteNothingMissing();

  Slot* slots_ = nullptr;
  uint32_t window_ = 0;  // a power of two: slots are addressed by seq & (window - 1)
  int64_t bufferUs_ = 0;
  RTPNackTiming timing_;
  bool started_ = false;
  // Numbers base_..highest_ are tracked; before base_ nothing is missing any more.
  uint16_t base_ = 0;
  uint16_t highest_ = 0;
  uint32_t missing_ = 0;
  int64_t nextDueUs_ = INT64_MAX;
  const RTPNackHold* hold_ = nullptr;
  int64_t rttUs_ = 0;
  int64_t rttVarUs_ = 0;
};

}  // namespace android
