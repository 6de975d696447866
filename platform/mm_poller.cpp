// The readiness set over epoll and an eventfd (Linux and Android; poll-based waits stay in
// the receivers that have a loop of their own).
#include "mm_poller.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

MM_Poller::~MM_Poller() {
  if (event_ >= 0)
    close(event_);
  if (epoll_ >= 0)
    close(epoll_);
}

bool MM_Poller::open() {
  if (epoll_ < 0)
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0)
    return false;
  if (event_ < 0)
    event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_ < 0)
    return false;
  return add(event_, true, WAKE_TAG) == 0 || errno == EEXIST;
}

namespace {

int control(int epoll, int op, int fd, bool readable, uint64_t tag) {
  epoll_event e = {};
  e.events = readable ? static_cast<uint32_t>(EPOLLIN) : 0u;
  e.data.u64 = tag;
  return epoll_ctl(epoll, op, fd, &e);
}

}  // namespace

int MM_Poller::add(int fd, bool readable, uint64_t tag) {
  return control(epoll_, EPOLL_CTL_ADD, fd, readable, tag);
}

int MM_Poller::modify(int fd, bool readable, uint64_t tag) {
  return control(epoll_, EPOLL_CTL_MOD, fd, readable, tag);
}

int MM_Poller::remove(int fd) {
  epoll_event unused = {};
  return epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &unused);
}

int MM_Poller::wait(MM_PollerEvent* events, int maxEvents, int timeoutMs) {
  epoll_event found[MAX_EVENTS];
  if (maxEvents > MAX_EVENTS)
    maxEvents = MAX_EVENTS;
  const int n = epoll_wait(epoll_, found, maxEvents, timeoutMs);
  for (int i = 0; i < n; ++i) {
    events[i].tag = found[i].data.u64;
    // An error or hang-up is for the read to report.
    events[i].readable = (found[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
  }
  return n;
}

bool MM_Poller::waitWake(int64_t timeoutUs) const {
  pollfd fd = {event_, POLLIN, 0};
  timespec span = {};
  if (timeoutUs > 0) {
    // In 32 bits (no 64-bit library division on 32-bit ARM): a wait is at most a few seconds.
    const uint32_t us = timeoutUs > 2000000000 ? 2000000000u : static_cast<uint32_t>(timeoutUs);
    span.tv_sec = static_cast<time_t>(us / 1000000u);
    span.tv_nsec = static_cast<long>(us % 1000000u) * 1000;
  }
  return ppoll(&fd, 1, &span, nullptr) > 0;
}

void MM_Poller::wake() {
  const uint64_t one = 1;
  const int error = errno;
  if (write(event_, &one, sizeof one) < 0) {
    // Only a counter at its maximum refuses, and that one is readable already.
  }
  errno = error;
}

void MM_Poller::clearWake() {
  uint64_t count = 0;
  const int error = errno;
  if (read(event_, &count, sizeof count) < 0) {
    // Nothing was set.
  }
  errno = error;
}
