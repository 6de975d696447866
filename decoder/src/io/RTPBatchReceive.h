// Many UDP datagrams in one receive call: recvmmsg into buffers taken once, with each
// datagram's sender, whether the kernel had to cut it, and the kernel's drop count.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "io/RTPHostDrops.h"

namespace android {

class RTPBatchReceive {
 public:
  static constexpr unsigned int MAX_DATAGRAMS = 64;

  RTPBatchReceive() = default;
  ~RTPBatchReceive() { release(); }
  RTPBatchReceive(const RTPBatchReceive&) = delete;
  RTPBatchReceive& operator=(const RTPBatchReceive&) = delete;

  // One block for `count` datagrams of up to `capacity` bytes each; false when it cannot be had.
  // Pages a datagram never reaches are never touched, so the resident cost is about one page
  // per datagram slot, whatever the capacity. With `timestamps`, room for each datagram's
  // kernel receive time too (the socket must have SO_TIMESTAMPNS on). There is always room for
  // the kernel's drop count (SO_RXQ_OVFL, when the socket has it on).
  bool init(unsigned int count, uint32_t capacity, bool timestamps = false);
  void release();
  unsigned int slots() const { return count_; }

  // Waits for the first datagram as long as the socket's receive timeout allows, then takes
  // the ones already queued behind it without waiting, up to the slots. Each datagram offers
  // `room` bytes (at most the capacity); a longer one is flagged as cut. Returns the number of
  // datagrams, or -1 with errno as the receive left it. `dontWait`: not even the first is waited
  // for (a socket the caller knows to be readable).
  int receive(int fd, uint32_t room, bool dontWait = false);

  unsigned char* data(unsigned int i) const {
    return buffers_ + static_cast<uint32_t>(i) * capacity_;
  }
  // The datagram's length as the kernel reports it: beyond the room for a cut one.
  unsigned int length(unsigned int i) const { return headers_[i].msg_len; }
  bool truncated(unsigned int i) const {
    return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || headers_[i].msg_len > room_;
  }
  const sockaddr_storage* sender(unsigned int i) const { return senders_ + i; }
  // When the kernel took the datagram in (ns, the real-time clock); 0 when it did not say.
  int64_t arrivalNs(unsigned int i) const;
  // The kernel's drop count as the last datagram of the last receive carries it: the newest
  // of the batch, the count being cumulative. false when it carries none (no drop yet) or the
  // receive took nothing.
  bool dropCount(uint32_t* count) const;
  // The same, into the socket's running total; after the batch's datagrams are counted, so a
  // reader that sees the drops sees the datagrams that showed them.
  void countDrops(RTPHostDrops* drops) const {
    uint32_t count = 0;
    if (dropCount(&count))
      drops->observe(count);
  }

 private:
  void* block_ = nullptr;
  mmsghdr* headers_ = nullptr;
  iovec* pieces_ = nullptr;
  sockaddr_storage* senders_ = nullptr;
  unsigned char* buffers_ = nullptr;
  unsigned char* controls_ = nullptr;  // one control area per datagram
  size_t controlBytes_ = 0;            // each one's size
  bool timestamps_ = false;
  unsigned int count_ = 0;
  uint32_t capacity_ = 0;
  uint32_t room_ = 0;
  // Headers the last call filled: only theirs were written back by the kernel.
  unsigned int filled_ = 0;
};

}  // namespace android
