// The datagrams this host's kernel dropped on a socket (its receive buffer was full), kept as a
// running total from the kernel's wrapping 32-bit count.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace android {

class RTPHostDrops {
 public:
  static_assert(std::atomic<int64_t>::is_always_lock_free, "a 32-bit build would tear the total");

  // A reading of the kernel's count for the socket (worker only): the total grows by what the
  // count grew since the last reading. Modulo 2^32, so a count that wrapped still gives its
  // growth; a reading older than the last (a datagram queued before a direct read) is no news.
  void observe(uint32_t count) {
    const uint32_t grown = count - last_;
    if (grown == 0 || grown > 0x7FFFFFFFu)
      return;
    last_ = count;
    // Release: a reader that sees the total also sees the datagrams counted before it.
    total_.store(total_.load(std::memory_order_relaxed) + grown, std::memory_order_release);
  }
  // A new socket: its count starts from 0 again (the total keeps what the old one dropped).
  void restart() { last_ = 0; }
  // Any thread (acquire pairs with the release in observe).
  int64_t total() const { return total_.load(std::memory_order_acquire); }

 private:
  uint32_t last_ = 0;
  std::atomic<int64_t> total_{0};
};

// The kernel's drop count a received message carries (SO_RXQ_OVFL); false when it carries none,
// which the kernel does while the count is 0.
inline bool controlDropCount(const msghdr& message, uint32_t* count) {
#ifdef SO_RXQ_OVFL
  msghdr& m = const_cast<msghdr&>(message);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL ||
        c->cmsg_len < CMSG_LEN(sizeof(uint32_t)))
      continue;
    memcpy(count, CMSG_DATA(c), sizeof *count);
    return true;
  }
#else
  (void)message;
  (void)count;
#endif
  return false;
}

// Room in a message's control area for the drop count.
constexpr size_t RTP_DROP_COUNT_CONTROL_BYTES = CMSG_SPACE(sizeof(uint32_t));

}  // namespace android
