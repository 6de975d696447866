// SMPTE 2022-1 FEC: header parsing and checks, the XOR parity, the encoder.
#include "repair/RTPFec.h"

#include <cstring>

namespace android {

namespace {

// The product is bounded as well as each side: 20 x 5 passes, 20 x 6 does not. The parser and the
// encoder share this test, so the encoder builds no matrix the parser would refuse.
bool validMatrix(unsigned columns, unsigned rows) {
  return columns >= RTP_FEC_MIN_L && columns <= RTP_FEC_MAX_L && rows >= RTP_FEC_MIN_D &&
         rows <= RTP_FEC_MAX_D && columns * rows <= RTP_FEC_MAX_CELLS;
}

}  // namespace

const char* describeFecCheck(RTPFecCheck check) {
  switch (check) {
    case RTPFecCheck::OK:
      return "valid";
    case RTPFecCheck::TOO_SHORT:
      return "shorter than the RTP and FEC headers";
    case RTPFecCheck::VERSION:
      return "RTP version is not 2";
    case RTPFecCheck::NOT_EXTENDED:
      return "E bit clear (no SMPTE 2022-1 header)";
    case RTPFecCheck::MASK:
      return "mask is not zero";
    case RTPFecCheck::HEADER_EXTENSION:
      return "N bit set";
    case RTPFecCheck::TYPE:
      return "FEC type is not XOR";
    case RTPFecCheck::INDEX:
      return "index is not zero";
    case RTPFecCheck::SNBASE_EXT:
      return "SNBase extension bits are not zero";
    case RTPFecCheck::COLUMN_SHAPE:
      return "column offset/NA outside L 1-20, D 4-20, L*D <= 100";
    case RTPFecCheck::ROW_SHAPE:
      return "row offset is not 1 or NA outside 1-20";
    case RTPFecCheck::PAYLOAD:
      return "parity length is zero or too long";
  }
  return "unknown";
}

bool RTPFecPacket::protects(uint16_t media) const {
  // The cast wraps the distance to 16 bits. With snBase 65530, offset 5 and count 4, media 4 is at
  // distance 10 and belongs; media 65529, just before the base, is at 65535 and fails the range
  // test.
  uint32_t distance = static_cast<uint16_t>(media - snBase);
  if (offset == 0 || distance > uint32_t{offset} * (count - 1u))
    return false;
  return distance % offset == 0;  // 32-bit, by at most 20
}

RTPFecCheck parseFecPacket(const uint8_t* data, size_t length, RTPFecPacket* out) {
  constexpr size_t kHeaders = RTP_FEC_RTP_HEADER_SIZE + RTP_FEC_HEADER_SIZE;
  // Every fixed header read below, up to h[15] at byte 27, relies on this check.
  if (length < kHeaders)
    return RTPFecCheck::TOO_SHORT;
  if ((data[0] >> 6) != 2)
    return RTPFecCheck::VERSION;
  // The FEC header follows the fixed header at once: CC and X are recovery bits (RFC 2733).
  const uint8_t* h = data + RTP_FEC_RTP_HEADER_SIZE;
  if ((h[4] & 0x80) == 0)
    return RTPFecCheck::NOT_EXTENDED;
  if (h[5] != 0 || h[6] != 0 || h[7] != 0)
    return RTPFecCheck::MASK;
  if (h[12] & 0x80)
    return RTPFecCheck::HEADER_EXTENSION;
  if (((h[12] >> 3) & 0x07) != 0)
    return RTPFecCheck::TYPE;
  if ((h[12] & 0x07) != 0)
    return RTPFecCheck::INDEX;
  if (h[15] != 0)
    return RTPFecCheck::SNBASE_EXT;
  RTPFecDirection direction = (h[12] & 0x40) ? RTPFecDirection::ROW : RTPFecDirection::COLUMN;
  uint8_t offset = h[13];
  uint8_t count = h[14];
  if (direction == RTPFecDirection::COLUMN && !validMatrix(offset, count))
    return RTPFecCheck::COLUMN_SHAPE;
  if (direction == RTPFecDirection::ROW &&
      (offset != 1 || count < RTP_FEC_MIN_L || count > RTP_FEC_MAX_L))
    return RTPFecCheck::ROW_SHAPE;
  size_t parityLength = length - kHeaders;
  // The upper bound is what lets RTPFecParity::start and the decoder's waiting list copy the
  // parity into fixed buffers without checking again.
  if (parityLength == 0 || parityLength > RTP_FEC_MAX_PARITY)
    return RTPFecCheck::PAYLOAD;

  out->sequence = readBigEndian16(data + 2);
  out->snBase = readBigEndian16(h);
  out->lengthRecovery = readBigEndian16(h + 2);
  out->byte0Recovery = data[0] & 0x3F;
  // Puts the M recovery bit and the PT recovery bits back where a media packet has them, with the
  // E bit masked off, so that fold can XOR the whole second byte.
  out->byte1Recovery = static_cast<uint8_t>((data[1] & 0x80) | (h[4] & 0x7F));
  out->tsRecovery = readBigEndian32(h + 8);
  out->direction = direction;
  out->offset = offset;
  out->count = count;
  // Not a copy: the caller's buffer must outlive this use, so the decoder copies the parity before
  // it keeps a packet waiting.
  out->parity = h + RTP_FEC_HEADER_SIZE;
  out->parityLength = parityLength;
  return RTPFecCheck::OK;
}

// Leaves old data in bytes: with used at 0, fold zeroes each part before it XORs into it.
void RTPFecParity::clear() {
  byte0 = 0;
  byte1 = 0;
  timestamp = 0;
  length = 0;
  ssrc = 0;
  used = 0;
}

// Leaves ssrc alone: a FEC packet has no recovery field for it, and the decoder writes its media
// source's SSRC into what it rebuilds.
void RTPFecParity::start(const RTPFecPacket& fec) {
  byte0 = fec.byte0Recovery;
  byte1 = fec.byte1Recovery;
  timestamp = fec.tsRecovery;
  length = fec.lengthRecovery;
  used = fec.parityLength;
  std::memcpy(bytes, fec.parity, fec.parityLength);
}

// XOR undoes itself, so encoder and decoder share this step. Payloads of 1316 and 188 bytes give
// length 1432; folding the 1316 into that leaves 188. The length limits are the caller's to check:
// under 12 bytes the subtraction wraps, and over the maximum the loop runs past bytes.
void RTPFecParity::fold(const uint8_t* packet, size_t packetLength) {
  size_t payload = packetLength - RTP_FEC_RTP_HEADER_SIZE;
  byte0 = static_cast<uint8_t>(byte0 ^ (packet[0] & 0x3F));
  byte1 = static_cast<uint8_t>(byte1 ^ packet[1]);
  timestamp ^= readBigEndian32(packet + 4);
  ssrc = readBigEndian32(packet + 8);
  length = static_cast<uint16_t>(length ^ payload);
  // Shorter packets count as padded with zeros up to the longest (RFC 2733).
  if (payload > used) {
    std::memset(bytes + used, 0, payload - used);
    used = payload;
  }
  const uint8_t* from = packet + RTP_FEC_RTP_HEADER_SIZE;
  for (size_t i = 0; i < payload; ++i)
    bytes[i] ^= from[i];
}

size_t buildFecPacket(const RTPFecParity& parity,
                      RTPFecDirection direction,
                      uint16_t snBase,
                      uint8_t offset,
                      uint8_t count,
                      uint16_t fecSequence,
                      uint8_t payloadType,
                      uint8_t* out) {
  out[0] = static_cast<uint8_t>(0x80 | (parity.byte0 & 0x3F));
  // The payload type here is the FEC stream's own, so only M carries recovery; the PT recovery
  // bits go into the FEC header at h[4].
  out[1] = static_cast<uint8_t>((parity.byte1 & 0x80) | (payloadType & 0x7F));
  writeBigEndian16(out + 2, fecSequence);
  // The timestamp of the packets protected is as good a clock as any. The SSRC is the media's,
  // as RFC 2733 has it: GStreamer's decoder gives a rebuilt packet the SSRC of its FEC packet.
  writeBigEndian32(out + 4, parity.timestamp);
  writeBigEndian32(out + 8, parity.ssrc);
  uint8_t* h = out + RTP_FEC_RTP_HEADER_SIZE;
  writeBigEndian16(h, snBase);
  writeBigEndian16(h + 2, parity.length);
  // The top bit is the E bit, without which parseFecPacket refuses the packet; it also requires
  // the zero mask that follows.
  h[4] = static_cast<uint8_t>(0x80 | (parity.byte1 & 0x7F));
  h[5] = h[6] = h[7] = 0;
  writeBigEndian32(h + 8, parity.timestamp);
  h[12] = direction == RTPFecDirection::ROW ? 0x40 : 0x00;
  h[13] = offset;
  h[14] = count;
  h[15] = 0;
  std::memcpy(h + RTP_FEC_HEADER_SIZE, parity.bytes, parity.used);
  return RTP_FEC_RTP_HEADER_SIZE + RTP_FEC_HEADER_SIZE + parity.used;
}

// A refused matrix leaves the encoder as it was. The parities need no clearing here, since protect
// clears each one at its first cell.
bool RTPFecEncoder::init(unsigned columns, unsigned rows, bool rowFec, uint8_t payloadType) {
  if (!validMatrix(columns, rows))
    return false;
  columns_ = columns;
  rows_ = rows;
  rowFec_ = rowFec;
  payloadType_ = payloadType;
  column_ = 0;
  row_ = 0;
  columnSequence_ = 0;
  rowSequence_ = 0;
  return true;
}

bool RTPFecEncoder::protect(const uint8_t* packet, size_t length, RTPFecEncoderOutput* out) {
  if (columns_ == 0)
    return false;
  bool fits = length >= RTP_FEC_RTP_HEADER_SIZE && length <= RTP_FEC_MAX_MEDIA_PACKET;
  // The 0 for an unfit packet may become a base below, but it is never sent: the same packet
  // spoils that row and column.
  uint16_t sequence = fits ? readBigEndian16(packet + 2) : 0;
  if (column_ == 0) {
    rowParity_.clear();
    rowSpoiled_ = false;
    rowBase_ = sequence;
  }
  if (row_ == 0) {
    columnParity_[column_].clear();
    columnSpoiled_[column_] = false;
    // The base is the column's packet in the first row. With L = 5, D = 4 and a first sequence of
    // 100, column 2 has base 102 and protects 102, 107, 112 and 117.
    columnBase_[column_] = sequence;
  }
  if (fits) {
    columnParity_[column_].fold(packet, length);
    if (rowFec_)
      rowParity_.fold(packet, length);
  } else {
    // The spoiled marks last until the row or column starts again, so one unfit packet costs one
    // row FEC and one column FEC; the other columns are still sent.
    columnSpoiled_[column_] = true;
    rowSpoiled_ = true;
  }
  if (rowFec_ && column_ + 1 == columns_ && !rowSpoiled_) {
    // The FEC sequence advances only for packets built, so a spoiled row leaves no gap in the row
    // FEC stream.
    size_t n =
        buildFecPacket(rowParity_, RTPFecDirection::ROW, rowBase_, 1,
                       static_cast<uint8_t>(columns_), rowSequence_++, payloadType_, packet_);
    // Valid only during the call: packet_ is shared, and in the matrix's last cell the column FEC
    // below overwrites it at once.
    out->onFecPacket(RTPFecDirection::ROW, packet_, n);
  }
  // A column is complete with its packet in the last row; its FEC goes out right after it.
  if (row_ + 1 == rows_ && !columnSpoiled_[column_]) {
    size_t n = buildFecPacket(columnParity_[column_], RTPFecDirection::COLUMN, columnBase_[column_],
                              static_cast<uint8_t>(columns_), static_cast<uint8_t>(rows_),
                              columnSequence_++, payloadType_, packet_);
    out->onFecPacket(RTPFecDirection::COLUMN, packet_, n);
  }
  // An unprotected packet takes its cell too. Otherwise the packets after it would shift by a
  // column and no longer match base + k * L.
  if (++column_ == columns_) {
    column_ = 0;
    if (++row_ == rows_)
      row_ = 0;
  }
  return fits;
}

}  // namespace android
