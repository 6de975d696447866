// The first stage of every datagram: the RTP header checked and read (RFC 3550 5.1), and the
// refusal of what is not RTP carrying MPEG-2 TS (payload type 33 unless set), one reason per
// message and one count per cause.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "RTPBytes.h"
#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "RTPParser.h"
#include "mm_log.h"
#include "pipeline/RTPTsFraming.h"

namespace android {

namespace {

constexpr int kMaxSeqDistance = 60000;

}  // namespace

// ---- RTP header ----
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                           timestamp                           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           synchronization source (SSRC) identifier            |
//  +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//  |            contributing source (CSRC) identifiers             |
//  |                   (CC entries, skipped)                       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  profile-defined (ignored)    |  extension length (words)     |  when X
//  |                 extension body (skipped)                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  payload ...                  | padding ...   | padding count |  count when P
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
int RTPParser::parseRTPHeader(unsigned char* buf, unsigned int len, rtp_packet* pkt) {
  if (buf == nullptr || pkt == nullptr) {
    MM_LOG_ERROR("RTPParser:RTPPacket is null");
    return RTP_INVALID_PACKET;
  }
  if (len < RTP_HEADER_SIZE) {
    RTP_LOG_LIMITED(logLimiter, RTP_LOG_HEADER_CHECK,
                    "RTPParser:%d bytes is too short for RTP header.Minumum length is 12 bytes",
                    static_cast<int>(len));
    return RTP_INVALID_PACKET;
  }
  const unsigned int version = buf[0] >> 6;
  if (version != 2) {
    RTP_LOG_LIMITED(logLimiter, RTP_LOG_HEADER_CHECK, "RTPParser:Unsupported RTP version %d",
                    static_cast<int>(version));
    return RTP_INVALID_PACKET;
  }
  unsigned int usable = len;
  if ((buf[0] & 0x20) != 0) {
    const unsigned int padding = buf[len - 1];
    if (padding + RTP_HEADER_SIZE > len) {
      RTP_LOG_LIMITED(logLimiter, RTP_LOG_HEADER_CHECK,
                      "RTPParser:header length is too small after removing %d padding bytes",
                      static_cast<int>(padding));
      return RTP_INVALID_PACKET;
    }
    RTP_LOG_LIMITED(logLimiter, RTP_LOG_HEADER_NOTE, "RTPParser:removing %d padding bytes",
                    static_cast<int>(padding));
    usable = len - padding;
  }
  unsigned int headerLen = RTP_HEADER_SIZE + 4u * (buf[0] & 0x0Fu);
  if (usable < headerLen) {
    RTP_LOG_LIMITED0(logLimiter, RTP_LOG_HEADER_CHECK,
                     "RTPParser:Not enough data to fit the basic header and all the CSRC entries");
    return RTP_INVALID_PACKET;
  }
  if ((buf[0] & 0x10) != 0) {
    RTP_LOG_LIMITED0(logLimiter, RTP_LOG_HEADER_NOTE, "RTPParser:Extension header is present");
    if (usable < headerLen + 4) {
      RTP_LOG_LIMITED0(logLimiter, RTP_LOG_HEADER_CHECK,
                       "RTPParser:Not enough data to fit the basic header, all CSRC entries and "
                       "the first 4 bytes of the extension header.");
      return RTP_INVALID_PACKET;
    }
    headerLen += 4 + 4u * readBigEndian16(buf + headerLen + 2);
    if (usable < headerLen)
      return RTP_INVALID_PACKET;
  }
  // Every check passed: only now is the record touched.
  pkt->payloadType = static_cast<uint16_t>(buf[1] & 0x7F);
  pkt->seqNum = readBigEndian16(buf + 2);
  pkt->timestamp = readBigEndian32(buf + 4);
  pkt->ssrc = readBigEndian32(buf + 8);
  pkt->payload = buf + headerLen;
  pkt->payloadLen = usable - headerLen;
  return RTP_OK;
}

unsigned short RTPParser::getMaxSequenceNumber(unsigned short a, unsigned short b) {
  const int distance = std::abs(static_cast<int>(a) - static_cast<int>(b));
  if (a > b && distance < kMaxSeqDistance)
    return a;
  if (a < b && distance > kMaxSeqDistance)
    return a;  // a has wrapped past 65535
  return b;
}

int RTPParser::setPayloadType(unsigned int type) {
  if (type > 127) {
    MM_LOG_ERROR("RTPParser:setPayloadType refused: %u is not an RTP payload type (0-127)", type);
    return RTP_ERROR;
  }
  acceptedPayloadType = static_cast<uint8_t>(type);
  return RTP_OK;
}

// Out of line, so that the refusals' logging weighs nothing on the path of a good packet.
__attribute__((noinline)) int RTPParser::refuseInvalid(int parsed,
                                                       const rtp_packet& record,
                                                       const unsigned char* buf,
                                                       unsigned int len) {
  countOne(invalidPackets);
  if (parsed != 0) {
    // Bare TS starts with the sync byte 0x47, which reads as RTP version 1.
    const bool bareTs = buf != nullptr && isWholeTsPackets(buf, len);
    countOne(bareTs ? refusedBareTs : refusedHeader);
    RTP_LOG_LIMITED0(logLimiter, RTP_LOG_INVALID, "RTPParser:Dropping invalid packet received");
    if (bareTs) {
      RTP_LOG_LIMITED(logLimiter, RTP_LOG_BARE_TS,
                      "RTPParser:Dropping a %u-byte datagram of bare TS packets: RTP was expected",
                      len);
    }
    return parsed;
  }
  if (record.payloadLen > RTP_PAYLOAD_SIZE) {
    countOne(refusedTooLong);
    // Longer than a reorder slot, and than seven transport-stream packets.
    RTP_LOG_LIMITED(logLimiter, RTP_LOG_OVERSIZE,
                    "RTPParser:Dropping packet with sequence number %u: %u payload bytes are more "
                    "than %u",
                    static_cast<unsigned>(record.seqNum), static_cast<unsigned>(record.payloadLen),
                    RTP_PAYLOAD_SIZE);
  } else {
    countRefusedPayloadType(record.payloadType);
    RTP_LOG_LIMITED(logLimiter, RTP_LOG_PAYLOAD_TYPE,
                    "RTPParser:Invalid payload type %d,expected is %d",
                    static_cast<int>(record.payloadType), static_cast<int>(acceptedPayloadType));
  }
  return RTP_INVALID_PACKET;
}

void RTPParser::countRefusedPayloadType(unsigned int type) {
  countOne(refusedPayloadType);
  // A running maximum: a type overtakes the common one as soon as it has more refusals.
  const uint32_t n = ++refusedTypeCounts[type & 0x7F];
  if (n > refusedTypeCounts[commonRefusedType])
    commonRefusedType = static_cast<uint8_t>(type & 0x7F);
  publishedRefusedType.store(commonRefusedType, std::memory_order_relaxed);
  publishedRefusedTypeCount.store(refusedTypeCounts[commonRefusedType], std::memory_order_relaxed);
}

void RTPParser::fillRefusalStatistics(RTPStatistics* stats) const {
  stats->invalidHeader = refusedHeader.load(std::memory_order_relaxed);
  stats->invalidPayloadType = refusedPayloadType.load(std::memory_order_relaxed);
  stats->invalidForeignSsrc = refusedForeignSsrc.load(std::memory_order_relaxed);
  stats->invalidRetransmissionSsrc = refusedRetransmissionSsrc.load(std::memory_order_relaxed);
  stats->invalidTooLong = refusedTooLong.load(std::memory_order_relaxed);
  stats->invalidBareTs = refusedBareTs.load(std::memory_order_relaxed);
  stats->invalidRtp = 0;    // the receiver's, in bare TS framing
  stats->invalidNotTs = 0;  // likewise
  stats->refusedPayloadType = publishedRefusedType.load(std::memory_order_relaxed);
  stats->refusedPayloadTypeCount = publishedRefusedTypeCount.load(std::memory_order_relaxed);
  stats->payloadType = acceptedPayloadType;
}

void RTPParser::resetRefusals() {
  for (std::atomic<int64_t>* counter :
       {&refusedHeader, &refusedPayloadType, &refusedForeignSsrc, &refusedRetransmissionSsrc,
        &refusedTooLong, &refusedBareTs, &publishedRefusedTypeCount}) {
    counter->store(0, std::memory_order_relaxed);
  }
  memset(refusedTypeCounts, 0, sizeof refusedTypeCounts);
  commonRefusedType = 0;
  publishedRefusedType.store(-1, std::memory_order_relaxed);
}

}  // namespace android
