// The receive loop: the earliest deadline of every receiver, read afresh, one poll on all their
// sockets and stop events, then each receiver's pass with what was found ready.
#include "io/RTPReceiveLoop.h"

#include <poll.h>

#include <climits>

#include "mm_osal.h"
#include "rtp_packet.h"

namespace android {

bool RTPReceiveLoop::add(RTPSocketSet* sockets, RTPReceiveClient* client) {
  if (count_ == MAX_RECEIVERS || sockets == nullptr || client == nullptr)
    return false;
  entries_[count_++] = Entry{sockets, client};
  return true;
}

void RTPReceiveLoop::remove(RTPReceiveClient* client) {
  for (unsigned int i = 0; i < count_; ++i) {
    if (entries_[i].client != client)
      continue;
    entries_[i] = entries_[--count_];
    return;
  }
}

int RTPReceiveLoop::runPass(int idleMs) {
  passes_.fetch_add(1, std::memory_order_relaxed);
  int status = RTP_OK;
  // Sockets known to hold datagrams: taken at once, as a receive straight after a full batch.
  unsigned int pending[MAX_RECEIVERS];
  bool anyPending = false;
  for (unsigned int i = 0; i < count_; ++i) {
    pending[i] = entries_[i].client->pending();
    anyPending = anyPending || pending[i] != 0;
  }
  if (anyPending) {
    lastWaitMs_.store(-1, std::memory_order_relaxed);
    for (unsigned int i = 0; i < count_; ++i) {
      if (pending[i] == 0)
        continue;
      const int result = entries_[i].client->onPass(pending[i], 0);
      if (status == RTP_OK)
        status = result;
    }
    return status;
  }

  const int64_t fullUs = static_cast<int64_t>(idleMs) * 1000;
  int64_t waitUs = fullUs;
  uint64_t clock = 0;
  MM_Time_GetTimeUs(&clock);
  const int64_t now = static_cast<int64_t>(clock);
  for (unsigned int i = 0; i < count_; ++i) {
    const int64_t deadline = entries_[i].client->nextDeadlineUs(now);
    if (deadline != INT64_MAX && deadline - now < waitUs)
      waitUs = deadline - now;
  }
  if (waitUs < 0)
    waitUs = 0;
  // Rounded up, as a 32-bit division (no 64-bit library call on 32-bit ARM): a wait that ends
  // just before the deadline would only come round again.
  const int waitMs = static_cast<int>((static_cast<uint32_t>(waitUs) + 999u) / 1000u);
  lastWaitMs_.store(waitMs, std::memory_order_relaxed);

  pollfd fds[MAX_RECEIVERS * (RTPSocketSet::ROLE_COUNT + 1)];
  unsigned char owner[MAX_RECEIVERS * (RTPSocketSet::ROLE_COUNT + 1)];
  unsigned char role[MAX_RECEIVERS * (RTPSocketSet::ROLE_COUNT + 1)];
  nfds_t used = 0;
  unsigned int sockets = 0;
  for (unsigned int i = 0; i < count_; ++i) {
    const unsigned int wanted = entries_[i].client->interest();
    for (int r = 0; r < RTPSocketSet::ROLE_COUNT; ++r) {
      const int fd = entries_[i].sockets->fd(static_cast<RTPSocketSet::Role>(r));
      if ((wanted & (1u << r)) == 0 || fd < 0)
        continue;
      fds[used] = pollfd{fd, POLLIN, 0};
      owner[used] = static_cast<unsigned char>(i);
      role[used++] = static_cast<unsigned char>(r);
      ++sockets;
    }
    if (entries_[i].sockets->stopFd() >= 0) {
      fds[used] = pollfd{entries_[i].sockets->stopFd(), POLLIN, 0};
      owner[used] = static_cast<unsigned char>(i);
      role[used++] = RTPSocketSet::ROLE_COUNT;
    }
  }

  unsigned int ready[MAX_RECEIVERS] = {};
  int idle = 0;
  if (sockets == 0) {
    // Nothing to read now (a coalescing wait): the platform clock's wait, which a stop ends.
    bool stopped = false;
    for (unsigned int i = 0; i < count_; ++i) {
      if (!entries_[i].client->waitOnClock(waitUs)) {
        ready[i] |= RTPSocketSet::STOP_BIT;
        stopped = true;
      }
    }
    if (!stopped && waitUs == fullUs)
      idle = waitMs;
  } else {
    const int found = poll(fds, used, waitMs);
    if (found == 0)
      idle = waitMs;
    for (nfds_t k = 0; found > 0 && k < used; ++k) {
      // An error on a socket is read by its receive, which reports it.
      if ((fds[k].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
        continue;
      ready[owner[k]] |=
          role[k] == RTPSocketSet::ROLE_COUNT ? RTPSocketSet::STOP_BIT : 1u << role[k];
    }
  }
  for (unsigned int i = 0; i < count_; ++i) {
    const int result = entries_[i].client->onPass(ready[i], ready[i] == 0 ? idle : 0);
    if (status == RTP_OK)
      status = result;
  }
  return status;
}

}  // namespace android
