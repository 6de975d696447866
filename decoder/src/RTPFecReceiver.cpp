// The receiver's FEC side: FEC datagrams from P+2 and P+4 go to the parser with their sender,
// in step with the media they follow.
#include "RTPFecReceiver.h"

#include <sys/socket.h>

#include "RTPParser.h"
#include "RTPRecovery.h"

namespace android {

RTPFecReceiver::RTPFecReceiver(RTPParser* parser) : parser_(parser) {}

void RTPFecReceiver::releaseReady(bool mediaWaiting) {
  for (int i = 0; i < 2; ++i) {
    if (held_[i].full && (!mediaWaiting || parser_->fecMediaReached(held_[i].last)))
      release(&held_[i], i == 1);
  }
}

void RTPFecReceiver::take(int fd, bool row) {
  Held* held = &held_[row ? 1 : 0];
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
    release(held, row);
  }
}

void RTPFecReceiver::release(Held* held, bool row) {
  held->full = false;
  parser_->processFecPacket(held->bytes, held->length, &held->from, row);
}

}  // namespace android
