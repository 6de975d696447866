// The receiver's FEC side: FEC datagrams from P+2 and P+4 go to the parser with their sender,
// in step with the media they follow, and the worker's wait also ends when the front gap must
// be given up.
#include "RTPFecReceiver.h"

#include <poll.h>
#include <unistd.h>

#include <climits>

#include "RTPParser.h"
#include "RTPRecovery.h"

namespace android {

RTPFecReceiver::RTPFecReceiver(RTPParser* parser) : parser_(parser) {}

RTPFecReceiver::~RTPFecReceiver() {
  for (int fd : fds_) {
    if (fd >= 0)
      close(fd);
  }
}

void RTPFecReceiver::attach(int columnFd, int rowFd) {
  fds_[0] = columnFd;
  fds_[1] = rowFd;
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
  if (waitUs < 0 || held_[0].full || held_[1].full)
    waitUs = 0;  // a held FEC packet goes to the decoder as soon as no media is waiting
  // Rounded up, as a 32-bit division (no 64-bit library call on 32-bit ARM): a wait that ends
  // just before the deadline would only spin.
  const int waitMs = static_cast<int>((static_cast<uint32_t>(waitUs) + 999u) / 1000u);
  pollfd fds[3];
  // A socket whose FEC is held is not read again until that one is released; a negative
  // descriptor is skipped by poll.
  const int sockets[3] = {rtpFd, held_[0].full ? -1 : fds_[0], held_[1].full ? -1 : fds_[1]};
  for (int i = 0; i < 3; ++i) {
    fds[i].fd = sockets[i];
    fds[i].events = POLLIN;
    fds[i].revents = 0;
  }
  const int ready = poll(fds, 3, waitMs);
  if (ready < 0)
    return 0;  // a signal: the worker comes back
  const bool media = (fds[0].revents & (POLLIN | POLLERR)) != 0;
  bool fecWaiting = false;
  for (int i = 0; i < 2; ++i) {
    if ((fds[i + 1].revents & POLLIN) != 0) {
      take(fds_[i], &held_[i]);
      fecWaiting = true;  // more may be queued behind it
    }
    // Once the media it follows is in, or none is waiting (it was lost, or is not coming yet).
    if (held_[i].full && (!media || parser_->fecMediaReached(held_[i].last)))
      release(&held_[i], i == 1);
    fecWaiting = fecWaiting || held_[i].full;
  }
  // A gap is given up only while no FEC waits: the deadline counts from arrivals as the worker
  // takes them, and a worker behind its sockets may have the very FEC that rebuilds it queued.
  if (!fecWaiting)
    parser_->expireRecoveryGaps();
  if (ready == 0)
    return waitUs == fullUs ? -1 : 0;
  return media ? 1 : 0;
}

void RTPFecReceiver::take(int fd, Held* held) {
  socklen_t fromLength = sizeof held->from;
  const ssize_t n = recvfrom(fd, held->bytes, sizeof held->bytes, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&held->from), &fromLength);
  if (n < 0)
    return;  // gone (or an error the next wait shows again)
  // A cut datagram keeps the length of the buffer: longer than any FEC packet, the decoder
  // refuses it for that.
  held->length =
      static_cast<size_t>(n) > sizeof held->bytes ? sizeof held->bytes : static_cast<unsigned>(n);
  held->full = true;
  // SNBase + (NA - 1) * offset; a packet too short for it waits for nothing, the decoder
  // judges it.
  held->last = 0;
  if (held->length >= RTP_FEC_RTP_HEADER_SIZE + RTP_FEC_HEADER_SIZE) {
    const uint8_t* h = held->bytes + RTP_FEC_RTP_HEADER_SIZE;
    const unsigned count = h[14] == 0 ? 1 : h[14];
    held->last = static_cast<uint16_t>(readBigEndian16(h) + (count - 1) * h[13]);
  } else {
    release(held, fd == fds_[1]);
  }
}

void RTPFecReceiver::release(Held* held, bool row) {
  held->full = false;
  parser_->processFecPacket(held->bytes, held->length, &held->from, row);
}

}  // namespace android
