// The receiver's FEC side: the column (P+2) and row (P+4) sockets, and the worker's wait on
// them, on the media socket and on the front gap's give-up time. Worker thread only.
#pragma once

#include <cstdint>

#include "RTPFec.h"

namespace android {

class RTPParser;
class RTPLogLimiter;

class RTPFecReceiver {
 public:
  // Waits in a row that take media while FEC is waiting too.
  static constexpr unsigned int MAX_MEDIA_TURNS = 64;

  explicit RTPFecReceiver(RTPParser* parser);
  ~RTPFecReceiver();
  RTPFecReceiver(const RTPFecReceiver&) = delete;
  RTPFecReceiver& operator=(const RTPFecReceiver&) = delete;

  // Takes both sockets (either may be -1), closed with the receiver.
  void attach(int columnFd, int rowFd);
  // Waits up to maxWaitMs, or less when the front gap's time comes, for a datagram on any of
  // the three sockets, gives up the gaps whose time has passed while no FEC waits, and handles
  // FEC datagrams here. 1 when media is waiting, 0 after FEC or a shortened wait, -1 when the whole
  // wait passed with nothing.
  int waitForMedia(int rtpFd, int maxWaitMs);

 private:
  void receive(int fd, bool row);

  RTPParser* parser_;
  int columnFd_ = -1;
  int rowFd_ = -1;
  unsigned int mediaTurns_ = 0;
  // One byte more than any FEC packet can be: a longer datagram is seen (MSG_TRUNC) and refused.
  uint8_t in_[RTP_FEC_MAX_PACKET + 1];
};

}  // namespace android
