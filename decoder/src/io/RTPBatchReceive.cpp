// Many UDP datagrams in one receive call (see RTPBatchReceive.h).
#include "io/RTPBatchReceive.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cstring>

#include "io/RTPHostDrops.h"
#include "mm_osal.h"

namespace android {

namespace {

constexpr size_t kTimestampControlBytes = CMSG_SPACE(sizeof(timespec));

// Keeps each part of the block aligned for what it holds.
constexpr size_t alignUp(size_t bytes) {
  return (bytes + 63u) & ~static_cast<size_t>(63u);
}

}  // namespace

bool RTPBatchReceive::init(unsigned int count, uint32_t capacity, bool timestamps) {
  release();
  if (count == 0 || count > MAX_DATAGRAMS || capacity == 0)
    return false;
  const size_t headerBytes = alignUp(sizeof(mmsghdr) * count);
  const size_t pieceBytes = alignUp(sizeof(iovec) * count);
  const size_t senderBytes = alignUp(sizeof(sockaddr_storage) * count);
  controlBytes_ = RTP_DROP_COUNT_CONTROL_BYTES + (timestamps ? kTimestampControlBytes : 0);
  const size_t controlBytes = alignUp(controlBytes_ * count);
  const size_t total = headerBytes + pieceBytes + senderBytes + controlBytes +
                       static_cast<size_t>(capacity) * count;
  block_ = MM_Malloc(total);
  if (block_ == nullptr)
    return false;
  unsigned char* at = static_cast<unsigned char*>(block_);
  headers_ = reinterpret_cast<mmsghdr*>(at);
  pieces_ = reinterpret_cast<iovec*>(at + headerBytes);
  senders_ = reinterpret_cast<sockaddr_storage*>(at + headerBytes + pieceBytes);
  controls_ = at + headerBytes + pieceBytes + senderBytes;
  timestamps_ = timestamps;
  buffers_ = at + headerBytes + pieceBytes + senderBytes + controlBytes;
  // Only the small parts are cleared: the buffers' pages stay untouched until a datagram lands.
  memset(block_, 0, headerBytes + pieceBytes + senderBytes + controlBytes);
  count_ = count;
  capacity_ = capacity;
  room_ = 0;
  filled_ = 0;
  return true;
}

void RTPBatchReceive::release() {
  if (block_ != nullptr)
    MM_Free(block_);
  block_ = nullptr;
  headers_ = nullptr;
  pieces_ = nullptr;
  senders_ = nullptr;
  buffers_ = nullptr;
  controls_ = nullptr;
  controlBytes_ = 0;
  timestamps_ = false;
  count_ = 0;
  capacity_ = 0;
}

int RTPBatchReceive::receive(int fd, uint32_t room, bool dontWait) {
  if (room > capacity_)
    room = capacity_;
  // The kernel writes back the name length, the flags and the length of each message it fills:
  // those of the last call's messages are set again, the rest only when the room changes.
  unsigned int reset = filled_;
  if (room != room_) {
    reset = count_;
    for (unsigned int i = 0; i < count_; ++i) {
      pieces_[i].iov_base = data(i);
      pieces_[i].iov_len = room;
      msghdr& m = headers_[i].msg_hdr;
      m.msg_iov = &pieces_[i];
      m.msg_iovlen = 1;
      m.msg_name = &senders_[i];
    }
    room_ = room;
  }
  for (unsigned int i = 0; i < reset; ++i) {
    headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    headers_[i].msg_hdr.msg_flags = 0;
    headers_[i].msg_hdr.msg_control = controls_ + controlBytes_ * i;
    headers_[i].msg_hdr.msg_controllen = controlBytes_;
  }
  // MSG_WAITFORONE: only the first datagram is waited for (SO_RCVTIMEO bounds that wait).
  // MSG_TRUNC: a cut datagram reports its real length, as the one-datagram receive does.
  const int got = recvmmsg(fd, headers_, count_,
                           (dontWait ? MSG_DONTWAIT : MSG_WAITFORONE) | MSG_TRUNC, nullptr);
  filled_ = got > 0 ? static_cast<unsigned int>(got) : 0;
  return got;
}

int64_t RTPBatchReceive::arrivalNs(unsigned int i) const {
  if (!timestamps_)
    return 0;
  msghdr& m = const_cast<msghdr&>(headers_[i].msg_hdr);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
      continue;
    timespec at;
    memcpy(&at, CMSG_DATA(c), sizeof at);
    return static_cast<int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
  }
  return 0;
}

bool RTPBatchReceive::dropCount(uint32_t* count) const {
  return filled_ > 0 && controlDropCount(headers_[filled_ - 1].msg_hdr, count);
}

}  // namespace android
