// What the receiver's files share of its input side: the receive area, the socket set and
// loop it waits in, and the loop's view of the receiver (RTPDataSourceLoopClient, whose methods
// are in io/RTPDataSourceWorker.cpp).
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstring>

#include "RTPLogLimiter.h"
#include "RTPStatistics.h"
#include "io/RTPHostDrops.h"
#include "io/RTPReceiveLoop.h"
#include "io/RTPSocketSet.h"
#include "mm_osal.h"

namespace android {

class RTPDataSource;

// The largest UDP payload, and more than the 65535 bytes an RFC 4571 frame can announce: a
// datagram with CSRCs, an extension or padding can outgrow 1328 bytes while its payload fits.
constexpr uint32_t RTP_DATAGRAM_CAPACITY = 65536;

inline bool isRetryableReceive(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// A one-datagram receive's message: `room` bytes at `buffer`, the sender into *from.
inline void prepareReceive(msghdr* message,
                           iovec* piece,
                           void* buffer,
                           size_t room,
                           sockaddr_storage* from) {
  piece->iov_base = buffer;
  piece->iov_len = room;
  memset(message, 0, sizeof *message);
  message->msg_name = from;
  message->msg_namelen = sizeof *from;
  message->msg_iov = piece;
  message->msg_iovlen = 1;
}

// The local port a socket is bound to (either family); -1 when it cannot be read.
int boundPortOf(int fd);

// Deletes an object made with new and registered with MM_New, and forgets it.
template <typename T>
void releaseTracked(T** object) {
  if (*object == nullptr)
    return;
  MM_Delete(*object);
  delete *object;
  *object = nullptr;
}

// One block taken at init for all the worker receives into: the receive path never allocates.
struct RTPReceiveArea {
  RTPLogLimiter log;
  unsigned char datagram[RTP_DATAGRAM_CAPACITY];
};

// The receiver as its receive loop sees it: forwards to the receiver's own steps.
class RTPDataSourceLoopClient final : public RTPReceiveClient {
 public:
  explicit RTPDataSourceLoopClient(RTPDataSource* source) : source_(source) {}
  unsigned int interest() override;
  unsigned int pending() override;
  int64_t nextDeadlineUs(int64_t nowUs) override;
  bool waitOnClock(int64_t us) override;
  int onPass(unsigned int ready, int idleMs) override;
  // For a group's shared loop (group/RTPDataSourceGroup.cpp): the sockets to wait on, the
  // receive timeout its idle passes add up to, and the end of reception on that loop's
  // thread (with the worker's error line when a pass failed).
  RTPSocketSet* sockets();
  int receiveTimeoutMs() const;
  void endReception(bool failed);

 private:
  RTPDataSource* source_;
};

// A receiver's sockets and the loop that waits on them (its own, today), and what this host
// made of them: the datagrams its kernel dropped, the receive buffer asked for and granted.
struct RTPReceiverIo {
  explicit RTPReceiverIo(RTPDataSource* source) : client(source) {}
  // Worker only: reads the kernel's drop counts directly, for the drops that no datagram has
  // carried yet (those after the last one taken); at the end and when the sockets fall idle.
  void readHostDrops();
  // Any thread: the host's figures into the statistics.
  void fillHostStatistics(RTPStatistics* stats) const;

  RTPSocketSet sockets;
  RTPReceiveLoop loop;
  RTPDataSourceLoopClient client;
  RTPHostDrops mediaDrops;
  RTPHostDrops fecDrops[2];  // column, row
  // Written when a size is asked for (before start, or by the worker for a TCP connection).
  std::atomic<int64_t> receiveBufferRequested{0};
  std::atomic<int64_t> receiveBufferGranted{-1};
};

}  // namespace android
