// RTCP packets read and written byte by byte (RFC 3550 6.4-6.7, RFC 4585 6.2.1, TR-06-1 5.3).
#include "repair/RTPRtcp.h"

#include <cstring>

#include "RTPBytes.h"

namespace android {

namespace {

// The common header: V=2, no padding, the count, the type, and the length in words minus one.
void writeHeader(uint8_t* out, uint8_t count, uint8_t type, size_t total) {
  // The mask keeps a count above 31 out of the padding and version bits, but it would also turn 32
  // into 0, so the report builders check their block count first.
  out[0] = static_cast<uint8_t>(0x80 | (count & 0x1f));
  out[1] = type;
  // Total must be a multiple of 4 and at least 4: a 32-byte packet gets length 7, a bare header 0.
  writeBigEndian16(out + 2, static_cast<uint16_t>(total / 4 - 1));
}

constexpr size_t kReportBlockSize = 24;
// The SSRC is counted in here, so a sender report's blocks start 24 bytes into the body.
constexpr size_t kSenderInfoSize = 24;  // SSRC, NTP, RTP timestamp, counts
constexpr uint8_t kSdesCname = 1;
// Four characters without a terminating null, so it is compared and copied by explicit length and
// not as a C string.
constexpr char kRangeNackName[4] = {'R', 'I', 'S', 'T'};

// Does no bounds check of its own: the caller has already made sure that count blocks of 24 bytes
// lie behind p. Stores the smaller of count and maxBlocks, so *stored is 0 for a report without
// blocks.
void readBlocks(const uint8_t* p, unsigned int count, RTCPReportBlock* blocks,
                unsigned int maxBlocks, unsigned int* stored) {
  unsigned int n = 0;
  for (unsigned int i = 0; i < count && n < maxBlocks; ++i, p += kReportBlockSize) {
    RTCPReportBlock& b = blocks[n++];
    b.ssrc = readBigEndian32(p);
    b.fractionLost = p[4];
    // 24-bit two's complement, sign-extended without shifting a negative value.
    const uint32_t lost = (static_cast<uint32_t>(p[5]) << 16) | readBigEndian16(p + 6);
    // Bytes FF FF FE give 0xFFFFFE = 16777214, and taking away 16777216 leaves -2.
    b.cumulativeLost = (lost & 0x800000) ? static_cast<int32_t>(lost) - 0x1000000
                                         : static_cast<int32_t>(lost);
    b.extendedHighestSeq = readBigEndian32(p + 8);
    b.jitter = readBigEndian32(p + 12);
    b.lastSr = readBigEndian32(p + 16);
    b.delaySinceLastSr = readBigEndian32(p + 20);
  }
  *stored = n;
}

// The caller has checked the capacity for count blocks; the result points just behind the last
// one.
uint8_t* writeBlocks(uint8_t* p, const RTCPReportBlock* blocks, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i, p += kReportBlockSize) {
    const RTCPReportBlock& b = blocks[i];
    writeBigEndian32(p, b.ssrc);
    p[4] = b.fractionLost;
    // Clamped to the 24 bits the field holds.
    int32_t lost = b.cumulativeLost;
    // Without the clamp the mask below would flip the sign: a loss of 8388608 would go out as
    // 0x800000, which readBlocks turns into -8388608.
    if (lost > 0x7fffff) lost = 0x7fffff;
    if (lost < -0x800000) lost = -0x800000;
    // The cast to unsigned gives two's complement, so -2 becomes 0xFFFFFE, the inverse of the sign
    // extension in readBlocks.
    const uint32_t field = static_cast<uint32_t>(lost) & 0xffffff;
    p[5] = static_cast<uint8_t>(field >> 16);
    writeBigEndian16(p + 6, static_cast<uint16_t>(field));
    writeBigEndian32(p + 8, b.extendedHighestSeq);
    writeBigEndian32(p + 12, b.jitter);
    writeBigEndian32(p + 16, b.lastSr);
    writeBigEndian32(p + 20, b.delaySinceLastSr);
  }
  return p;
}

// Walks the missing numbers of a range list and cuts them into generic NACK entries: a PID, then
// the bits of the numbers 1..16 after it, as long as they follow in that window.
class NackEntryCutter {
 public:
  // Keeps the pointer without copying, so the ranges must stay valid and unchanged as long as the
  // cutter is used.
  NackEntryCutter(const RTCPNackRange* ranges, unsigned int count)
      : ranges_(ranges), count_(count) {}

  // Produces one entry per call, false once the ranges are used up. The range {100, extra 20}
  // covers 100..120: the first call gives PID 100 with BLP 0xFFFF (101..116), the second PID 117
  // with BLP 0x0007 (118..120). Neighbouring ranges share an entry where they fit: {10, 0} and
  // {12, 1} become PID 10 with BLP 0x0006.
  bool next(uint16_t* pid, uint16_t* blp) {
    if (range_ >= count_) return false;
    *pid = current();
    advance();
    uint16_t bits = 0;
    while (range_ < count_) {
      // The 16-bit difference carries across the wrap: 0 after PID 65535 is at distance 1.
      const uint16_t distance = static_cast<uint16_t>(current() - *pid);
      // A repeated number has distance 0 and one just behind the PID a distance near 65535; both
      // end this entry, and the number becomes the PID of the next.
      if (distance < 1 || distance > 16) break;
      bits = static_cast<uint16_t>(bits | (1u << (distance - 1)));
      advance();
    }
    *blp = bits;
    return true;
  }

 private:
  // The sum is cut to 16 bits, so a range starting at 65534 runs on through 65535 to 0.
  uint16_t current() const { return static_cast<uint16_t>(ranges_[range_].start + within_); }
  void advance() {
    // within_ runs from 0 to extra inclusive, so a range yields extra + 1 numbers and one with
    // extra 0 still yields its start.
    if (within_ < ranges_[range_].extra) {
      ++within_;
    } else {
      ++range_;
      within_ = 0;
    }
  }

  const RTCPNackRange* ranges_;
  unsigned int count_;
  unsigned int range_ = 0;
  uint32_t within_ = 0;
};

}  // namespace

const char* rtcpStatusText(RTCPStatus status) {
  switch (status) {
    case RTCP_OK:
      return "ok";
    case RTCP_END:
      return "end of compound packet";
    case RTCP_SHORT_HEADER:
      return "fewer than 4 bytes left for a packet header";
    case RTCP_BAD_VERSION:
      return "version is not 2";
    case RTCP_LENGTH_OVERRUN:
      return "length field reaches past the datagram";
    case RTCP_BAD_PADDING:
      return "bad padding";
    case RTCP_WRONG_TYPE:
      return "not the packet type asked for";
    case RTCP_SHORT_BODY:
      return "body shorter than its type requires";
    case RTCP_NO_ROOM:
      return "no room in the output";
  }
  // Reached only by a value outside the enum, since each named status returns above.
  return "unknown";
}

/*
 * Every RTCP packet starts with (RFC 3550 6.4.1):
 *
 *  0                   1                   2                   3
 *  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |V=2|P|  count  |      PT       |   length (words - 1)          |
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 */
RTCPStatus rtcpNextPacket(const uint8_t* data, size_t length, size_t* offset,
                          RTCPPacketView* out) {
  // Works on a local copy of the offset and stores the new one only after the last check. Callers
  // repeat the call with the same offset until it returns something other than RTCP_OK.
  const size_t at = *offset;
  if (at >= length) return RTCP_END;
  // The subtraction cannot wrap, because the line above has ruled out an offset at or past the
  // end.
  if (length - at < 4) return RTCP_SHORT_HEADER;
  const uint8_t* p = data + at;
  if ((p[0] >> 6) != 2) return RTCP_BAD_VERSION;
  // A length field of 7 means 32 bytes. Even a field of 0 gives 4, so each successful call moves
  // the offset forward and a walk comes to an end.
  const size_t total = (static_cast<size_t>(readBigEndian16(p + 2)) + 1) * 4;
  if (total > length - at) return RTCP_LENGTH_OVERRUN;
  size_t body = total - 4;
  if (p[0] & 0x20) {
    // Only the last packet of a compound may be padded (RFC 3550 6.4.1).
    const size_t pad = p[total - 1];
    // The last byte counts the padding including itself: with 12 bytes in total and a count of 4,
    // the body shrinks from 8 to 4. A count above the body size would make the subtraction below
    // wrap.
    if (pad == 0 || pad > body || at + total != length) return RTCP_BAD_PADDING;
    body -= pad;
  }
  out->type = p[1];
  out->count = static_cast<uint8_t>(p[0] & 0x1f);
  out->body = p + 4;
  out->bodyLength = body;
  *offset = at + total;
  return RTCP_OK;
}

RTCPStatus rtcpReadSenderReport(const RTCPPacketView& packet, RTCPSenderInfo* info,
                                RTCPReportBlock* blocks, unsigned int maxBlocks,
                                unsigned int* blockCount) {
  if (packet.type != RTCP_PT_SR) return RTCP_WRONG_TYPE;
  // Checked against the packet's own count, not maxBlocks: two blocks need 24 + 48 = 72 bytes even
  // if the caller stores only one. A longer body is accepted and its tail left unread.
  if (packet.bodyLength < kSenderInfoSize + packet.count * kReportBlockSize) {
    return RTCP_SHORT_BODY;
  }
  const uint8_t* p = packet.body;
  info->ssrc = readBigEndian32(p);
  // Seconds come first, then the fraction. The widening has to happen before the shift, as
  // shifting a 32-bit value by 32 is undefined.
  info->ntpTime = (static_cast<uint64_t>(readBigEndian32(p + 4)) << 32) | readBigEndian32(p + 8);
  info->rtpTimestamp = readBigEndian32(p + 12);
  info->packetCount = readBigEndian32(p + 16);
  info->octetCount = readBigEndian32(p + 20);
  readBlocks(p + kSenderInfoSize, packet.count, blocks, maxBlocks, blockCount);
  return RTCP_OK;
}

RTCPStatus rtcpReadReceiverReport(const RTCPPacketView& packet, uint32_t* reporterSsrc,
                                  RTCPReportBlock* blocks, unsigned int maxBlocks,
                                  unsigned int* blockCount) {
  if (packet.type != RTCP_PT_RR) return RTCP_WRONG_TYPE;
  // A report with no blocks is valid and needs just the 4 bytes of the reporter's SSRC.
  if (packet.bodyLength < 4 + packet.count * kReportBlockSize) return RTCP_SHORT_BODY;
  *reporterSsrc = readBigEndian32(packet.body);
  readBlocks(packet.body + 4, packet.count, blocks, maxBlocks, blockCount);
  return RTCP_OK;
}

RTCPStatus rtcpReadCname(const RTCPPacketView& packet, uint32_t* ssrc, const uint8_t** cname,
                         size_t* cnameLength) {
  // Walks the chunks with p at the start of the current one and left the bytes from there to the
  // end of the body. It returns at the first CNAME, so whatever follows that item is not checked.
  if (packet.type != RTCP_PT_SDES) return RTCP_WRONG_TYPE;
  const uint8_t* p = packet.body;
  size_t left = packet.bodyLength;
  for (unsigned int chunk = 0; chunk < packet.count; ++chunk) {
    if (left < 4) return RTCP_SHORT_BODY;
    const uint32_t chunkSsrc = readBigEndian32(p);
    // Offset within the chunk, starting behind its SSRC.
    size_t used = 4;
    // Items until the null item; the chunk then ends at the next word boundary.
    for (;;) {
      // A chunk has to end with a null item; running out of bytes before one is an error.
      if (used >= left) return RTCP_SHORT_BODY;
      const uint8_t item = p[used];
      if (item == 0) break;
      // The first test must come first: it makes the length byte readable and keeps the
      // subtraction in the second from wrapping.
      if (left - used < 2 || left - used - 2 < p[used + 1]) return RTCP_SHORT_BODY;
      const size_t itemLength = p[used + 1];
      if (item == kSdesCname) {
        *ssrc = chunkSsrc;
        *cname = p + used + 2;
        *cnameLength = itemLength;
        return RTCP_OK;
      }
      used += 2 + itemLength;
    }
    // used stands on the null item, and the sum rounds to the next boundary behind it: 10 becomes
    // 12, while 12 becomes 16 because the null itself needs a byte.
    used = (used + 4) & ~static_cast<size_t>(3);
    if (used > left) return RTCP_SHORT_BODY;
    p += used;
    left -= used;
  }
  // A packet with a chunk count of 0 also ends here.
  return RTCP_WRONG_TYPE;
}

RTCPStatus rtcpReadBye(const RTCPPacketView& packet, uint32_t* firstSsrc) {
  if (packet.type != RTCP_PT_BYE) return RTCP_WRONG_TYPE;
  // A BYE that lists no source is refused, as there is no SSRC to hand back. All the listed ones
  // must fit, 12 bytes for a count of 3, although only the first is read.
  if (packet.count == 0 || packet.bodyLength < 4u * packet.count) return RTCP_SHORT_BODY;
  *firstSsrc = readBigEndian32(packet.body);
  return RTCP_OK;
}

RTCPStatus rtcpReadApp(const RTCPPacketView& packet, uint32_t* ssrc, char name[4],
                       const uint8_t** data, size_t* dataLength) {
  if (packet.type != RTCP_PT_APP) return RTCP_WRONG_TYPE;
  // The SSRC and the name take 8 bytes; with exactly that many the data length is 0.
  if (packet.bodyLength < 8) return RTCP_SHORT_BODY;
  *ssrc = readBigEndian32(packet.body);
  // Copies exactly four bytes and adds no terminator.
  memcpy(name, packet.body + 4, 4);
  *data = packet.body + 8;
  *dataLength = packet.bodyLength - 8;
  return RTCP_OK;
}

/*
 * Range NACK (TR-06-1), an APP packet:
 *
 * |V=2|P| subtype=0 |   PT=204    |            length             |
 * |                 SSRC of the media source                      |
 * |                       name = "RIST"                           |
 * |     start sequence number     |  extra packets after start    |  (repeated)
 */
RTCPStatus rtcpReadRangeNack(const RTCPPacketView& packet, uint32_t* ssrc,
                             unsigned int* rangeCount) {
  // For an APP packet the header's count bits hold the subtype. The number of ranges comes from
  // the body length alone, in whole 4-byte units: a body of 18 bytes holds (18 - 8) / 4 = 2, and
  // the odd tail is ignored.
  if (packet.type != RTCP_PT_APP || packet.count != RTCP_APP_SUBTYPE_RANGE_NACK) {
    return RTCP_WRONG_TYPE;
  }
  // Must precede the name comparison, which reads body bytes 4 to 7.
  if (packet.bodyLength < 8) return RTCP_SHORT_BODY;
  if (memcmp(packet.body + 4, kRangeNackName, 4) != 0) return RTCP_WRONG_TYPE;
  *ssrc = readBigEndian32(packet.body);
  *rangeCount = static_cast<unsigned int>((packet.bodyLength - 8) / 4);
  return RTCP_OK;
}

RTCPNackRange rtcpRangeNackAt(const RTCPPacketView& packet, unsigned int index) {
  // The index is not checked: it must be below the count rtcpReadRangeNack gave for this packet.
  // Range 2 starts at body byte 16.
  const uint8_t* p = packet.body + 8 + 4 * static_cast<size_t>(index);
  return RTCPNackRange{readBigEndian16(p), readBigEndian16(p + 2)};
}

/*
 * Generic NACK (RFC 4585 6.2.1), transport-layer feedback:
 *
 * |V=2|P|  FMT=1  |   PT=205      |            length             |
 * |                  SSRC of packet sender                        |
 * |                  SSRC of media source                         |
 * |            PID                |             BLP               |  (repeated)
 */
RTCPStatus rtcpReadGenericNack(const RTCPPacketView& packet, uint32_t* senderSsrc,
                               uint32_t* mediaSsrc, unsigned int* entryCount) {
  // For feedback packets the same count bits hold the format number.
  if (packet.type != RTCP_PT_RTPFB || packet.count != RTCP_FMT_GENERIC_NACK) {
    return RTCP_WRONG_TYPE;
  }
  // Only the two SSRCs are required, so a NACK with no entries reads as valid with a count of 0.
  if (packet.bodyLength < 8) return RTCP_SHORT_BODY;
  *senderSsrc = readBigEndian32(packet.body);
  *mediaSsrc = readBigEndian32(packet.body + 4);
  *entryCount = static_cast<unsigned int>((packet.bodyLength - 8) / 4);
  return RTCP_OK;
}

void rtcpGenericNackAt(const RTCPPacketView& packet, unsigned int index, uint16_t* pid,
                       uint16_t* blp) {
  // The index must be below the count from rtcpReadGenericNack; nothing checks it here. An entry
  // with PID 100 and BLP 0x0005 names 100, 101 and 103.
  const uint8_t* p = packet.body + 8 + 4 * static_cast<size_t>(index);
  *pid = readBigEndian16(p);
  *blp = readBigEndian16(p + 2);
}

// ---- builders ----

size_t rtcpWriteReceiverReport(uint8_t* out, size_t capacity, uint32_t reporterSsrc,
                               const RTCPReportBlock* blocks, unsigned int blockCount) {
  // 31 is the largest count that fits the header's five bits.
  if (blockCount > RTCP_MAX_REPORT_BLOCKS) return 0;
  const size_t total = 8 + blockCount * kReportBlockSize;
  if (capacity < total) return 0;
  writeHeader(out, static_cast<uint8_t>(blockCount), RTCP_PT_RR, total);
  writeBigEndian32(out + 4, reporterSsrc);
  writeBlocks(out + 8, blocks, blockCount);
  return total;
}

size_t rtcpWriteSenderReport(uint8_t* out, size_t capacity, const RTCPSenderInfo& info,
                             const RTCPReportBlock* blocks, unsigned int blockCount) {
  if (blockCount > RTCP_MAX_REPORT_BLOCKS) return 0;
  // Header and sender info make 28 bytes, which is where the blocks are written below.
  const size_t total = 4 + kSenderInfoSize + blockCount * kReportBlockSize;
  if (capacity < total) return 0;
  writeHeader(out, static_cast<uint8_t>(blockCount), RTCP_PT_SR, total);
  writeBigEndian32(out + 4, info.ssrc);
  writeBigEndian32(out + 8, static_cast<uint32_t>(info.ntpTime >> 32));
  writeBigEndian32(out + 12, static_cast<uint32_t>(info.ntpTime));
  writeBigEndian32(out + 16, info.rtpTimestamp);
  writeBigEndian32(out + 20, info.packetCount);
  writeBigEndian32(out + 24, info.octetCount);
  writeBlocks(out + 28, blocks, blockCount);
  return total;
}

size_t rtcpWriteCname(uint8_t* out, size_t capacity, uint32_t ssrc, const char* cname,
                      size_t cnameLength) {
  // The item's length field is a single byte.
  if (cnameLength > 255) return 0;
  // Header, SSRC, item type and length, the text, then at least one null byte up to a word.
  const size_t used = 4 + 4 + 2 + cnameLength;
  // A 5-byte name gives used = 15 and total = 16, one null byte; a 6-byte name gives 16 and 20,
  // four of them.
  const size_t total = (used + 4) & ~static_cast<size_t>(3);
  if (capacity < total) return 0;
  writeHeader(out, 1, RTCP_PT_SDES, total);
  writeBigEndian32(out + 4, ssrc);
  out[8] = kSdesCname;
  out[9] = static_cast<uint8_t>(cnameLength);
  // With length 0 the pointer may be null, which memcpy does not allow even for zero bytes.
  if (cnameLength != 0) memcpy(out + 10, cname, cnameLength);
  // The first of these zeros is the null item at which rtcpReadCname ends a chunk, the rest its
  // padding.
  memset(out + used, 0, total - used);
  return total;
}

size_t rtcpWriteRangeNack(uint8_t* out, size_t capacity, uint32_t ssrc,
                          const RTCPNackRange* ranges, unsigned int rangeCount) {
  // The length field counts at most 65535 words after the first.
  if (rangeCount > 65533) return 0;
  // At the limit of 65533 ranges the packet has 3 + 65533 words, so the length field is exactly
  // 65535. No ranges at all still makes a valid 12-byte packet.
  const size_t total = 12 + 4 * static_cast<size_t>(rangeCount);
  if (capacity < total) return 0;
  writeHeader(out, RTCP_APP_SUBTYPE_RANGE_NACK, RTCP_PT_APP, total);
  writeBigEndian32(out + 4, ssrc);
  memcpy(out + 8, kRangeNackName, 4);
  uint8_t* p = out + 12;
  for (unsigned int i = 0; i < rangeCount; ++i, p += 4) {
    writeBigEndian16(p, ranges[i].start);
    writeBigEndian16(p + 2, ranges[i].extra);
  }
  return total;
}

// Runs the same cutter as the writer without storing anything, so both agree on the number of
// entries.
unsigned int rtcpGenericNackEntries(const RTCPNackRange* ranges, unsigned int rangeCount) {
  NackEntryCutter cutter(ranges, rangeCount);
  uint16_t pid = 0;
  uint16_t blp = 0;
  unsigned int n = 0;
  while (cutter.next(&pid, &blp)) ++n;
  return n;
}

size_t rtcpWriteGenericNack(uint8_t* out, size_t capacity, uint32_t senderSsrc,
                            uint32_t mediaSsrc, const RTCPNackRange* ranges,
                            unsigned int rangeCount) {
  // Counted in a first pass, since the size must be known before anything is written.
  const unsigned int entries = rtcpGenericNackEntries(ranges, rangeCount);
  if (entries > 65533) return 0;
  const size_t total = 12 + 4 * static_cast<size_t>(entries);
  if (capacity < total) return 0;
  writeHeader(out, RTCP_FMT_GENERIC_NACK, RTCP_PT_RTPFB, total);
  writeBigEndian32(out + 4, senderSsrc);
  writeBigEndian32(out + 8, mediaSsrc);
  // A cutter cannot be rewound, so the second pass needs a new one.
  NackEntryCutter cutter(ranges, rangeCount);
  uint8_t* p = out + 12;
  uint16_t pid = 0;
  uint16_t blp = 0;
  // Yields exactly the entries counted above, so p stops at out + total, inside the checked
  // capacity.
  while (cutter.next(&pid, &blp)) {
    writeBigEndian16(p, pid);
    writeBigEndian16(p + 2, blp);
    p += 4;
  }
  return total;
}

}  // namespace android
