// Every descriptor one receiver waits on: its media socket (or TCP listener and connection),
// the RTCP and FEC siblings, and the stop event that ends any wait at once. Methods in
// RTPSocketSet.cpp.
#pragma once

namespace android {

class RTPSocketSet {
 public:
  enum Role {
    MEDIA = 0,       // the RTP port P (for TCP: the listener)
    CONNECTION = 1,  // TCP: the accepted connection
    RTCP = 2,        // P+1, recovery mode
    FEC_COLUMN = 3,  // P+2
    FEC_ROW = 4,     // P+4
    PATH_1 = 5,      // seamless protection: the second path's media socket, and the others'
    PATH_2 = 6,
    PATH_3 = 7,
    ROLE_COUNT = 8,
  };
  static constexpr unsigned int bit(Role role) { return 1u << role; }
  // The bit a wait reports when the stop event was signalled.
  static constexpr unsigned int STOP_BIT = 1u << ROLE_COUNT;

  RTPSocketSet() = default;
  // Closes every descriptor it holds.
  ~RTPSocketSet();
  RTPSocketSet(const RTPSocketSet&) = delete;
  RTPSocketSet& operator=(const RTPSocketSet&) = delete;

  // Makes the stop event; false when the system has no descriptor left for it.
  bool open();
  int fd(Role role) const { return fds_[role]; }
  // Takes the descriptor for the role (closing the one held before); -1 leaves it empty.
  void adopt(Role role, int fd);
  void close(Role role) { adopt(role, -1); }

  // Any thread: ends the wait in progress and every later one (a stop is for good).
  void signalStop();
  int stopFd() const { return stop_; }
  // Waits up to timeoutMs for one descriptor (or the stop event): 1 ready, 0 the time passed,
  // 2 stopped, -1 a failed wait (errno kept).
  int waitReadable(int fd, int timeoutMs) const;

 private:
  int fds_[ROLE_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int stop_ = -1;
};

}  // namespace android
