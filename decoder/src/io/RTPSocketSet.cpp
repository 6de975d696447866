// A receiver's descriptors and its stop event (an eventfd: one write wakes every wait on it).
#include "io/RTPSocketSet.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace android {

RTPSocketSet::~RTPSocketSet() {
  for (int& fd : fds_) {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
  if (stop_ >= 0)
    ::close(stop_);
  stop_ = -1;
}

bool RTPSocketSet::open() {
  if (stop_ < 0)
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return stop_ >= 0;
}

void RTPSocketSet::adopt(Role role, int fd) {
  if (fds_[role] >= 0 && fds_[role] != fd)
    ::close(fds_[role]);
  fds_[role] = fd;
}

void RTPSocketSet::signalStop() {
  if (stop_ < 0)
    return;
  // Never read back: the event stays readable, so every later wait ends at once as well.
  const uint64_t one = 1;
  const int error = errno;
  if (write(stop_, &one, sizeof one) < 0) {
    // Only a counter at its maximum refuses, and that one is readable already.
  }
  errno = error;
}

int RTPSocketSet::waitReadable(int fd, int timeoutMs) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
  const int ready = poll(fds, stop_ >= 0 ? 2 : 1, timeoutMs);
  if (ready < 0)
    return -1;
  if (stop_ >= 0 && (fds[1].revents & POLLIN) != 0)
    return 2;
  return ready == 0 ? 0 : 1;
}

}  // namespace android
