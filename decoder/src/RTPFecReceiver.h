// The receiver's FEC side: what it reads off the column (P+2) and row (P+4) sockets, held until
// the media it follows is in. Worker thread only; the receive loop waits for its sockets.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "RTPFec.h"

namespace android {

class RTPParser;

class RTPFecReceiver {
 public:
  explicit RTPFecReceiver(RTPParser* parser);
  RTPFecReceiver(const RTPFecReceiver&) = delete;
  RTPFecReceiver& operator=(const RTPFecReceiver&) = delete;

  // Whether a FEC datagram of the column (row false) or row port waits for its media: that
  // socket is not read again until it is released.
  bool holding(bool row) const { return held_[row ? 1 : 0].full; }
  bool holdingAny() const { return held_[0].full || held_[1].full; }
  // Reads one datagram of the column or row socket and holds it.
  void take(int fd, bool row);
  // Hands held FEC to the parser once the media it follows is in, or when no media waits (it
  // was lost, or is not coming yet).
  void releaseReady(bool mediaWaiting);

 private:
  // A FEC datagram taken off its socket that waits for the media sent before it: a sender puts
  // FEC on the wire after the last packet it protects, and FEC given to the decoder before
  // media still queued would rebuild packets that are only waiting.
  struct Held {
    bool full = false;
    uint16_t last = 0;  // the last packet it protects
    unsigned int length = 0;
    sockaddr_storage from{};
    // One byte more than any FEC packet can be: a longer datagram is seen (MSG_TRUNC) and
    // refused.
    uint8_t bytes[RTP_FEC_MAX_PACKET + 1];
  };

  void release(Held* held, bool row);

  RTPParser* parser_;
  Held held_[2];  // column, row
};

}  // namespace android
