// RTCP packets as pure functions over bytes: walking a compound packet (RFC 3550), reading and
// writing SR, RR, SDES CNAME, BYE, APP, the generic NACK (RFC 4585) and the TR-06-1 range NACK.
// No sockets, no allocation, no state: the receiver and the sender tool both compile this file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace android {

// RTCP packet types.
constexpr uint8_t RTCP_PT_SR = 200;
constexpr uint8_t RTCP_PT_RR = 201;
constexpr uint8_t RTCP_PT_SDES = 202;
constexpr uint8_t RTCP_PT_BYE = 203;
constexpr uint8_t RTCP_PT_APP = 204;
constexpr uint8_t RTCP_PT_RTPFB = 205;
// RTPFB format of the generic NACK (RFC 4585 6.2.1).
constexpr uint8_t RTCP_FMT_GENERIC_NACK = 1;
// APP subtype of the range NACK; its name is "RIST".
constexpr uint8_t RTCP_APP_SUBTYPE_RANGE_NACK = 0;
constexpr unsigned int RTCP_MAX_REPORT_BLOCKS = 31;

// One reason per failed check, so a log line says which one failed.
enum RTCPStatus {
  RTCP_OK = 0,
  RTCP_END,               // no packet left: the compound was read to its end
  RTCP_SHORT_HEADER,      // fewer than 4 bytes where a packet header should start
  RTCP_BAD_VERSION,       // version is not 2
  RTCP_LENGTH_OVERRUN,    // the length field reaches past the datagram
  RTCP_BAD_PADDING,       // padding count 0, longer than the packet, or not on the last packet
  RTCP_WRONG_TYPE,        // the packet is not of the type the reader was asked for
  RTCP_SHORT_BODY,        // the body is shorter than its type and counts require
  RTCP_NO_ROOM,           // a builder's output does not fit the buffer it was given
};
const char* rtcpStatusText(RTCPStatus status);

// One packet of a compound: its header fields and its body (after the 4-byte header, padding
// removed). The body points into the datagram.
struct RTCPPacketView {
  uint8_t type;
  uint8_t count;  // RC, SC, subtype or FMT: the low five bits of the first byte
  const uint8_t* body;
  size_t bodyLength;
};

// Reads the packet at *offset of data[0..length) into *out and moves *offset past it; RTCP_END
// when *offset is at the end. A failure leaves *out and *offset untouched; the rest of the
// compound is then unreadable.
RTCPStatus rtcpNextPacket(const uint8_t* data, size_t length, size_t* offset,
                          RTCPPacketView* out);

struct RTCPReportBlock {
  uint32_t ssrc;                // the source reported on
  uint8_t fractionLost;         // since the last report, out of 256
  int32_t cumulativeLost;       // 24 bits, signed (duplicates can make it negative)
  uint32_t extendedHighestSeq;  // cycles << 16 | highest sequence number received
  uint32_t jitter;              // RFC 3550 interarrival jitter, RTP timestamp units
  uint32_t lastSr;              // middle 32 bits of the last SR's NTP time, 0 without one
  uint32_t delaySinceLastSr;    // units of 1/65536 s
};

struct RTCPSenderInfo {
  uint32_t ssrc;
  uint64_t ntpTime;  // 32.32 fixed point seconds since 1900
  uint32_t rtpTimestamp;
  uint32_t packetCount;
  uint32_t octetCount;
};

// SR: fills *info and up to maxBlocks blocks (the rest are skipped); *blockCount the number
// stored.
RTCPStatus rtcpReadSenderReport(const RTCPPacketView& packet, RTCPSenderInfo* info,
                                RTCPReportBlock* blocks, unsigned int maxBlocks,
                                unsigned int* blockCount);
// RR: the reporter's SSRC and its blocks, as above.
RTCPStatus rtcpReadReceiverReport(const RTCPPacketView& packet, uint32_t* reporterSsrc,
                                  RTCPReportBlock* blocks, unsigned int maxBlocks,
                                  unsigned int* blockCount);
// SDES: the CNAME of the first chunk that has one; *cname points into the datagram, not
// terminated. RTCP_WRONG_TYPE when no chunk carries a CNAME.
RTCPStatus rtcpReadCname(const RTCPPacketView& packet, uint32_t* ssrc, const uint8_t** cname,
                         size_t* cnameLength);
// BYE: the first SSRC leaving (the list may be longer; the reason is not read).
RTCPStatus rtcpReadBye(const RTCPPacketView& packet, uint32_t* firstSsrc);
// APP: SSRC, the 4-byte name, and the application data after it.
RTCPStatus rtcpReadApp(const RTCPPacketView& packet, uint32_t* ssrc, char name[4],
                       const uint8_t** data, size_t* dataLength);

// A run of missing packets: start and the `extra` sequence numbers after it (mod 2^16).
struct RTCPNackRange {
  uint16_t start;
  uint16_t extra;
};

// Range NACK (APP subtype 0, name "RIST"): the SSRC field, and how many ranges follow; read
// them with rtcpRangeNackAt. RTCP_WRONG_TYPE for any other APP packet.
RTCPStatus rtcpReadRangeNack(const RTCPPacketView& packet, uint32_t* ssrc,
                             unsigned int* rangeCount);
RTCPNackRange rtcpRangeNackAt(const RTCPPacketView& packet, unsigned int index);

// Generic NACK (RTPFB FMT 1): sender and media SSRC, and the number of PID + BLP entries;
// entry i covers PID and every PID + 1 + bit for the bits set in BLP.
RTCPStatus rtcpReadGenericNack(const RTCPPacketView& packet, uint32_t* senderSsrc,
                               uint32_t* mediaSsrc, unsigned int* entryCount);
void rtcpGenericNackAt(const RTCPPacketView& packet, unsigned int index, uint16_t* pid,
                       uint16_t* blp);

// ---- builders: each writes one packet at out[0..capacity) and returns its length in bytes,
// 0 when it does not fit (nothing is written then). Packets are appended one after the other
// to make a compound. ----
size_t rtcpWriteReceiverReport(uint8_t* out, size_t capacity, uint32_t reporterSsrc,
                               const RTCPReportBlock* blocks, unsigned int blockCount);
size_t rtcpWriteSenderReport(uint8_t* out, size_t capacity, const RTCPSenderInfo& info,
                             const RTCPReportBlock* blocks, unsigned int blockCount);
// One chunk with a CNAME item (at most 255 bytes), null-terminated and padded to a word.
size_t rtcpWriteCname(uint8_t* out, size_t capacity, uint32_t ssrc, const char* cname,
                      size_t cnameLength);
size_t rtcpWriteRangeNack(uint8_t* out, size_t capacity, uint32_t ssrc,
                          const RTCPNackRange* ranges, unsigned int rangeCount);
// The ranges packed into PID + BLP entries, each range taken in order (a range that reaches past
// one entry's 17 numbers continues in the next).
size_t rtcpWriteGenericNack(uint8_t* out, size_t capacity, uint32_t senderSsrc,
                            uint32_t mediaSsrc, const RTCPNackRange* ranges,
                            unsigned int rangeCount);
// The number of PID + BLP entries rtcpWriteGenericNack makes of these ranges.
unsigned int rtcpGenericNackEntries(const RTCPNackRange* ranges, unsigned int rangeCount);

// The middle 32 bits of an NTP time, as LSR carries it.
inline uint32_t rtcpCompactNtp(uint64_t ntpTime) { return static_cast<uint32_t>(ntpTime >> 16); }

}  // namespace android
