// The receiver's FEC side: FEC datagrams from P+2 and P+4 go to the parser with their sender,
// and the worker's wait also ends when the front gap must be given up.
#include "RTPFecReceiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "RTPParser.h"
#include "RTPRecovery.h"

namespace android {

RTPFecReceiver::RTPFecReceiver(RTPParser* parser) : parser_(parser) {}

RTPFecReceiver::~RTPFecReceiver() {
  if (columnFd_ >= 0)
    close(columnFd_);
  if (rowFd_ >= 0)
    close(rowFd_);
}

void RTPFecReceiver::attach(int columnFd, int rowFd) {
  columnFd_ = columnFd;
  rowFd_ = rowFd;
}

int RTPFecReceiver::waitForMedia(int rtpFd, int maxWaitMs) {
  const int64_t fullUs = static_cast<int64_t>(maxWaitMs) * 1000;
  int64_t waitUs = fullUs;
  const int64_t deadline = parser_->nextFecDeadlineUs();
  if (deadline != INT64_MAX) {
    const int64_t now = recoveryClockUs();
    if (deadline - now < waitUs)
      waitUs = deadline - now;
  }
  if (waitUs < 0)
    waitUs = 0;
  // Rounded up, as a 32-bit division (no 64-bit library call on 32-bit ARM): a wait that ends
  // just before the deadline would only spin.
  const int waitMs = static_cast<int>((static_cast<uint32_t>(waitUs) + 999u) / 1000u);
  pollfd fds[3];
  const int sockets[3] = {rtpFd, columnFd_, rowFd_};
  for (int i = 0; i < 3; ++i) {
    fds[i].fd = sockets[i];  // a negative descriptor is skipped by poll
    fds[i].events = POLLIN;
    fds[i].revents = 0;
  }
  const int ready = poll(fds, 3, waitMs);
  if (ready < 0)
    return 0;  // a signal: the worker comes back
  const bool media = (fds[0].revents & (POLLIN | POLLERR)) != 0;
  const bool fecWaiting = ((fds[1].revents | fds[2].revents) & POLLIN) != 0;
  // A gap is given up only while no FEC waits unread: the deadline counts from arrivals as the
  // worker takes them, and a worker behind its sockets may hold the very FEC that rebuilds it.
  if (!fecWaiting) {
    parser_->expireRecoveryGaps();
    mediaTurns_ = 0;
  }
  if (ready == 0)
    return waitUs == fullUs ? -1 : 0;
  // Media first: a sender puts a matrix's FEC on the wire after its media, and FEC taken
  // before the media queued ahead of it would rebuild packets that are only waiting. A bounded
  // number of turns, so that a receiver that never drains its media still takes FEC.
  if (media && fecWaiting && mediaTurns_ < MAX_MEDIA_TURNS) {
    ++mediaTurns_;
    return 1;
  }
  mediaTurns_ = 0;
  if ((fds[1].revents & POLLIN) != 0)
    receive(columnFd_, false);
  if ((fds[2].revents & POLLIN) != 0)
    receive(rowFd_, true);
  return media ? 1 : 0;
}

void RTPFecReceiver::receive(int fd, bool row) {
  // One datagram: the one poll saw, sent before any media not yet taken. Draining more could
  // take FEC sent after media still waiting, and rebuild packets that are only queued.
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = recvfrom(fd, in_, sizeof in_, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0)
    return;  // gone (or an error the next wait shows again)
  // A cut datagram keeps the length of the buffer: longer than any FEC packet, the decoder
  // refuses it for that.
  const unsigned int length =
      static_cast<size_t>(n) > sizeof in_ ? sizeof in_ : static_cast<unsigned int>(n);
  parser_->processFecPacket(in_, length, &from, row);
}

}  // namespace android
