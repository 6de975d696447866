// Framing detection and the continuity-counter loss estimate for bare TS over UDP.
#include "pipeline/RTPTsFraming.h"

#include <cstring>

#include "rtp_packet.h"

namespace android {

namespace {
constexpr unsigned char kSyncByte = 0x47;
constexpr unsigned int kNullPid = 0x1FFF;
constexpr unsigned int kRtpVersion = 2;
}  // namespace

bool isWholeTsPackets(const unsigned char* data, unsigned int len) {
  // Zero needs its own test: 0 % 188 is 0, and the loop would pass an empty payload.
  if (len == 0 || len % TS_PACKET_SIZE != 0) return false;
  for (unsigned int at = 0; at < len; at += TS_PACKET_SIZE) {
    if (data[at] != kSyncByte) return false;
  }
  return true;
}

int rtpTsPayloadType(const unsigned char* data, unsigned int len) {
  if (len < RTP_HEADER_SIZE || (data[0] >> 6) != kRtpVersion)
    return -1;
  unsigned int header = RTP_HEADER_SIZE + 4u * (data[0] & 0x0F);
  if ((data[0] & 0x10) != 0) {
    if (len < header + 4)
      return -1;
    // The check above keeps both length bytes inside the datagram. They count 32-bit words after
    // the extension's own four bytes: two CSRCs and a length of 3 give 12 + 8 + 4 + 12 = 36.
    header += 4 + 4u * ((static_cast<unsigned int>(data[header + 2]) << 8) | data[header + 3]);
  }
  unsigned int padding = (data[0] & 0x20) != 0 ? data[len - 1] : 0;
  // Keeps the subtraction below from wrapping around; an exact fit leaves no payload, which
  // isWholeTsPackets refuses.
  if (header + padding > len)
    return -1;
  return isWholeTsPackets(data + header, len - header - padding) ? (data[1] & 0x7F) : -1;
}

RTPFramingGuess guessFraming(const unsigned char* data,
                             unsigned int len,
                             unsigned int payloadType) {
  // The two framings exclude each other: bare TS starts with 0x47, whose top two bits give 1, not
  // 2.
  const int type = rtpTsPayloadType(data, len);
  if (type >= 0)
    return static_cast<unsigned int>(type) == payloadType ? RTP_GUESS_RTP : RTP_GUESS_UNKNOWN;
  return isWholeTsPackets(data, len) ? RTP_GUESS_RAW_TS : RTP_GUESS_UNKNOWN;
}

void RTPTsContinuity::reset() { memset(lastCounter_, UNSEEN, sizeof lastCounter_); }

uint32_t RTPTsContinuity::account(const unsigned char* data, unsigned int len) {
  uint32_t missing = 0;
  for (unsigned int at = 0; at + TS_PACKET_SIZE <= len; at += TS_PACKET_SIZE) {
    const unsigned char* p = data + at;
    if (p[0] != kSyncByte) continue;
    const unsigned int pid = (static_cast<unsigned int>(p[1] & 0x1F) << 8) | p[2];
    const unsigned int control = (p[3] >> 4) & 0x3;
    if (pid == kNullPid || (control & 0x1) == 0) continue;
    const uint8_t counter = p[3] & 0x0F;
    // Adaptation field present, non-empty, with its discontinuity indicator set.
    const bool discontinuity = (control & 0x2) != 0 && p[4] != 0 && (p[5] & 0x80) != 0;
    const uint8_t last = lastCounter_[pid];
    // Stored before the tests below, so a first packet or a discontinuity still becomes the base
    // for the next.
    lastCounter_[pid] = counter;
    if (last == UNSEEN || discontinuity || counter == last) continue;
    // Modulo 16: last 14 and counter 1 give 2, for the missing 15 and 0. An equal counter would
    // give 15, hence the skip above.
    missing += static_cast<uint32_t>((counter - last - 1) & 0x0F);
  }
  return missing;
}

}  // namespace android
