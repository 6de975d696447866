// The receiver's FEC side: the column (P+2) and row (P+4) sockets, and the worker's wait on
// them, on the media socket and on the front gap's give-up time. Worker thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "RTPFec.h"

namespace android {

class RTPParser;

class RTPFecReceiver {
 public:
  explicit RTPFecReceiver(RTPParser* parser);
  ~RTPFecReceiver();
  RTPFecReceiver(const RTPFecReceiver&) = delete;
  RTPFecReceiver& operator=(const RTPFecReceiver&) = delete;

  // Takes both FEC sockets (either may be -1), closed with the receiver.
  void attach(int columnFd, int rowFd);
  // Waits up to maxWaitMs, or less when the front gap's time comes, for a datagram on any of
  // the three sockets, gives up the gaps whose time has passed while no FEC waits, and hands
  // FEC to the parser once the media it follows is in. 1 when media is waiting, 0 after FEC or
  // a shortened wait, -1 when the whole wait passed with nothing.
  int waitForMedia(int rtpFd, int maxWaitMs);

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

  void take(int fd, Held* held);
  void release(Held* held, bool row);

  RTPParser* parser_;
  int fds_[2] = {-1, -1};  // column, row
  Held held_[2];
};

}  // namespace android
