// The receive loop: one wait per pass on every socket of its receivers, until the earliest
// deadline any of them has, then each receiver's pass. Methods in RTPReceiveLoop.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "io/RTPSocketSet.h"

namespace android {

// A receiver as the loop sees it. Its deadlines are read afresh before every wait, never kept
// by the loop: a deadline a datagram has moved or removed cannot leave a stale wake-up behind.
class RTPReceiveClient {
 public:
  // The roles (RTPSocketSet::bit) to wait on now; a role without a descriptor is skipped.
  virtual unsigned int interest() = 0;
  // Roles known to be readable without a wait (a receive that filled its batch): the pass
  // comes at once, without a poll.
  virtual unsigned int pending() = 0;
  // The earliest time (platform clock, us) the receiver has work without a datagram;
  // INT64_MAX for none.
  virtual int64_t nextDeadlineUs(int64_t nowUs) = 0;
  // With nothing to wait on (no interest anywhere): waits on the platform clock up to us,
  // ended early by a stop. false once the receiver is stopped.
  virtual bool waitOnClock(int64_t us) = 0;
  // One pass: the roles found ready (and STOP_BIT), and how long the wait lasted when nothing
  // was (0 after a shortened or no wait). RTP_OK to go on, anything else ends reception.
  virtual int onPass(unsigned int ready, int idleMs) = 0;

 protected:
  ~RTPReceiveClient() = default;
};

class RTPReceiveLoop {
 public:
  // Receivers one loop can serve; today each receiver has a loop of its own.
  static constexpr unsigned int MAX_RECEIVERS = 8;

  RTPReceiveLoop() = default;
  RTPReceiveLoop(const RTPReceiveLoop&) = delete;
  RTPReceiveLoop& operator=(const RTPReceiveLoop&) = delete;

  // Registers a receiver's sockets and deadlines; false when the loop is full.
  bool add(RTPSocketSet* sockets, RTPReceiveClient* client);
  void remove(RTPReceiveClient* client);

  // One wait of at most idleMs (less when a deadline comes first), then every receiver's pass.
  // RTP_OK, or the first status other than RTP_OK a pass returned.
  int runPass(int idleMs);

  // For tests: passes run, and the timeout of the last wait (ms; -1 for a pass without one).
  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }
  int lastWaitMs() const { return lastWaitMs_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    RTPSocketSet* sockets;
    RTPReceiveClient* client;
  };
  int waitMsUntil(int idleMs);

  Entry entries_[MAX_RECEIVERS] = {};
  unsigned int count_ = 0;
  std::atomic<uint64_t> passes_{0};
  std::atomic<int> lastWaitMs_{-1};
};

}  // namespace android
