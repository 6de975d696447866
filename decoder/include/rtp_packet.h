// The parsed RTP packet record and the constants shared by the parser and the receiver.
#pragma once

#include <cstdint>

namespace android {

// One datagram's RTP header, as parseRTPHeader fills it. The record does not own the payload:
// it points into the buffer that was parsed, so whoever keeps a record copies the bytes first.
struct rtp_packet {
  uint16_t payloadType;  // 7-bit payload type; the marker bit is not kept
  uint16_t seqNum;
  uint32_t timestamp;    // 90 kHz RTP clock ticks
  uint32_t ssrc;
  unsigned char* payload;
  uint32_t payloadLen;
};

enum RTPPayloadType {
  RTP_PAYLOAD_MPEG2TS = 33,  // MPEG-2 transport stream
};

// Status values of the parser and the receiver.
enum {
  RTP_OK = 0,
  RTP_ERROR = -1,             // generic failure, or a packet older than the next expected one
  RTP_INVALID_PACKET = -2,
  RTP_NO_MEMORY = -12,
  RTP_NOT_INITIALIZED = -19,
  ERROR_END_OF_STREAM = -1011,
};

// Transport-stream packets per datagram, and the sizes that follow from it.
constexpr unsigned int TS_PACKET_SIZE = 188;
constexpr unsigned int TS_PACKETS_PER_DATAGRAM = 7;
constexpr unsigned int RTP_HEADER_SIZE = 12;
constexpr unsigned int RTP_PAYLOAD_SIZE = TS_PACKET_SIZE * TS_PACKETS_PER_DATAGRAM;  // 1316
constexpr unsigned int RTP_PACKET_SIZE = RTP_HEADER_SIZE + RTP_PAYLOAD_SIZE;         // 1328
constexpr unsigned int RTP_REORDER_SLOTS = 20;

}  // namespace android
