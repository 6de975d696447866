// A readiness set over many descriptors (epoll, level-triggered) with a wake-up event of its
// own, so one thread can wait on the sockets of many receivers and on its commands at once.
#pragma once

#include <cstdint>

// What one wait found: the tag given when the descriptor was added, and whether it is
// readable (or has an error or hang-up a read will report).
struct MM_PollerEvent {
  uint64_t tag;
  bool readable;
};

class MM_Poller {
 public:
  // The tag a wait reports for the wake-up event.
  static constexpr uint64_t WAKE_TAG = ~static_cast<uint64_t>(0);
  // Events one wait reports at most.
  static constexpr int MAX_EVENTS = 256;

  MM_Poller() = default;
  ~MM_Poller();
  MM_Poller(const MM_Poller&) = delete;
  MM_Poller& operator=(const MM_Poller&) = delete;

  // The set and its wake-up event; false (errno kept) when the system refuses either.
  bool open();
  // Adds, changes or removes a descriptor; `readable` false keeps it in the set without
  // reporting it. 0, or -1 with errno.
  int add(int fd, bool readable, uint64_t tag);
  int modify(int fd, bool readable, uint64_t tag);
  int remove(int fd);
  // Waits up to timeoutMs (0: none, -1: for ever) for ready descriptors or a wake-up; the
  // count found (0: the time passed), or -1 with errno. The wake-up stays set until clearWake.
  int wait(MM_PollerEvent* events, int maxEvents, int timeoutMs);
  // Waits up to timeoutUs for the wake-up event alone; true when it is set.
  bool waitWake(int64_t timeoutUs) const;
  // Any thread: ends the wait in progress (or the next one).
  void wake();
  void clearWake();

 private:
  int epoll_ = -1;
  int event_ = -1;
};
