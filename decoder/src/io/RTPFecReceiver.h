// The receiver's FEC side: batches read off the column (P+2) and row (P+4) sockets, each FEC
// packet held until the media it follows is in. Worker thread only; the receive loop waits for
// its sockets, and the worker merges its packets with the media by arrival time.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "io/RTPBatchReceive.h"
#include "repair/RTPFec.h"

namespace android {

class RTPParser;

class RTPFecReceiver {
 public:
  explicit RTPFecReceiver(RTPParser* parser);
  RTPFecReceiver(const RTPFecReceiver&) = delete;
  RTPFecReceiver& operator=(const RTPFecReceiver&) = delete;

  // Room for batches of `datagrams` on each port, with their arrival times; false without it.
  bool init(unsigned int datagrams);

  // Whether FEC read off the column (row false) or row port is still to be given to the
  // parser: that socket is not read again until all of it is.
  bool holding(bool row) const { return at_[row ? 1 : 0] < count_[row ? 1 : 0]; }
  bool holdingAny() const { return holding(false) || holding(true); }
  // Reads the batch waiting on the column or row socket (the socket is known readable), and
  // the kernel's drop count it carries into `drops`.
  void take(int fd, bool row, RTPHostDrops* drops);
  // The next FEC packet of the port: its arrival (ns; 0 unknown); false when none is held.
  bool next(bool row, int64_t* arrivalNs) const;
  // Whether the media the next FEC packet of the port follows has come, so it may go now.
  bool nextReady(bool row) const;
  // Gives the next FEC packet of the port to the parser.
  void releaseNext(bool row);
  // Gives everything held to the parser, in arrival order (no media is waiting: what it
  // follows was lost, or is not coming yet).
  void releaseAll();

 private:
  // The last media packet a FEC packet protects: SNBase + (NA - 1) * offset. A packet too short
  // for it waits for nothing; the decoder judges it.
  static bool protectsUpTo(const unsigned char* fec, unsigned int length, uint16_t* last);

  RTPParser* parser_;
  // One byte more than any FEC packet can be: a longer datagram is seen (MSG_TRUNC) and refused.
  RTPBatchReceive batches_[2];  // column, row
  unsigned int count_[2] = {0, 0};
  unsigned int at_[2] = {0, 0};
};

}  // namespace android
