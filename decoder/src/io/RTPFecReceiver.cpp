// The receiver's FEC side: FEC datagrams from P+2 and P+4 go to the parser with their sender,
// in step with the media they follow.
#include "io/RTPFecReceiver.h"

#include "RTPBytes.h"
#include "RTPParser.h"

namespace android {

RTPFecReceiver::RTPFecReceiver(RTPParser* parser) : parser_(parser) {}

bool RTPFecReceiver::init(unsigned int datagrams) {
  return batches_[0].init(datagrams, RTP_FEC_MAX_PACKET + 1, true) &&
         batches_[1].init(datagrams, RTP_FEC_MAX_PACKET + 1, true);
}

void RTPFecReceiver::take(int fd, bool row, RTPHostDrops* drops) {
  const int i = row ? 1 : 0;
  const int got = batches_[i].receive(fd, RTP_FEC_MAX_PACKET + 1, true);
  batches_[i].countDrops(drops);
  // Nothing (or an error the next wait shows again).
  count_[i] = got > 0 ? static_cast<unsigned int>(got) : 0;
  at_[i] = 0;
}

bool RTPFecReceiver::next(bool row, int64_t* arrivalNs) const {
  const int i = row ? 1 : 0;
  if (at_[i] >= count_[i])
    return false;
  *arrivalNs = batches_[i].arrivalNs(at_[i]);
  return true;
}

bool RTPFecReceiver::protectsUpTo(const unsigned char* fec, unsigned int length, uint16_t* last) {
  if (length < RTP_FEC_RTP_HEADER_SIZE + RTP_FEC_HEADER_SIZE)
    return false;
  const uint8_t* h = fec + RTP_FEC_RTP_HEADER_SIZE;
  const unsigned count = h[14] == 0 ? 1 : h[14];
  *last = static_cast<uint16_t>(readBigEndian16(h) + (count - 1) * h[13]);
  return true;
}

bool RTPFecReceiver::nextReady(bool row) const {
  const int i = row ? 1 : 0;
  if (at_[i] >= count_[i])
    return false;
  const RTPBatchReceive& b = batches_[i];
  const unsigned int length = b.truncated(at_[i]) ? RTP_FEC_MAX_PACKET + 1 : b.length(at_[i]);
  uint16_t last = 0;
  return !protectsUpTo(b.data(at_[i]), length, &last) || parser_->fecMediaReached(last);
}

void RTPFecReceiver::releaseNext(bool row) {
  const int i = row ? 1 : 0;
  if (at_[i] >= count_[i])
    return;
  const RTPBatchReceive& b = batches_[i];
  const unsigned int k = at_[i]++;
  // A cut datagram keeps the length of the buffer: longer than any FEC packet, the decoder
  // refuses it for that.
  const unsigned int length = b.truncated(k) ? RTP_FEC_MAX_PACKET + 1 : b.length(k);
  parser_->processFecPacket(b.data(k), length, b.sender(k), row);
}

void RTPFecReceiver::releaseAll() {
  for (;;) {
    int64_t column = 0;
    int64_t rowAt = 0;
    const bool haveColumn = next(false, &column);
    const bool haveRow = next(true, &rowAt);
    if (!haveColumn && !haveRow)
      return;
    releaseNext(!haveColumn || (haveRow && rowAt < column));
  }
}

}  // namespace android
