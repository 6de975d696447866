// The first stage of every datagram: the RTP header checked and read (RFC 3550 5.1), and the
// refusal of what is not RTP carrying MPEG-2 TS (payload type 33), one reason per message.
#include <cstdlib>
#include <cstring>

#include "RTPBytes.h"
#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "RTPParser.h"
#include "mm_log.h"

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

// Out of line, so that the refusals' logging weighs nothing on the path of a good packet.
__attribute__((noinline)) int RTPParser::refuseInvalid(int parsed, const rtp_packet& record) {
  countOne(invalidPackets);
  if (parsed != 0) {
    RTP_LOG_LIMITED0(logLimiter, RTP_LOG_INVALID, "RTPParser:Dropping invalid packet received");
    return parsed;
  }
  if (record.payloadLen > RTP_PAYLOAD_SIZE) {
    // Longer than a reorder slot, and than seven transport-stream packets.
    RTP_LOG_LIMITED(logLimiter, RTP_LOG_OVERSIZE,
                    "RTPParser:Dropping packet with sequence number %u: %u payload bytes are more "
                    "than %u",
                    static_cast<unsigned>(record.seqNum), static_cast<unsigned>(record.payloadLen),
                    RTP_PAYLOAD_SIZE);
  } else {
    RTP_LOG_LIMITED(logLimiter, RTP_LOG_PAYLOAD_TYPE,
                    "RTPParser:Invalid payload type %d,expected is %d",
                    static_cast<int>(record.payloadType), static_cast<int>(RTP_PAYLOAD_MPEG2TS));
  }
  return RTP_INVALID_PACKET;
}

}  // namespace android
