// How a datagram carries the transport stream (RTP or bare TS packets), and the loss estimate
// for bare TS, which has no sequence number: the continuity counters of each PID.
#pragma once

#include <cstdint>

namespace android {

enum RTPFramingGuess {
  RTP_GUESS_UNKNOWN = 0,
  RTP_GUESS_RTP = 1,
  RTP_GUESS_RAW_TS = 2,
};

// True when len is a non-zero multiple of 188 and every 188th byte from the first is 0x47.
bool isWholeTsPackets(const unsigned char* data, unsigned int len);

// The payload type of RTP version 2 with a header that fits (CSRCs, extension, padding) and a
// payload of whole TS packets; -1 for anything else.
int rtpTsPayloadType(const unsigned char* data, unsigned int len);

// RTP carrying whole TS packets under payloadType (33, MPEG-2 TS, unless set); else bare TS
// packets; else unknown (RTP carrying TS under another type included).
RTPFramingGuess guessFraming(const unsigned char* data,
                             unsigned int len,
                             unsigned int payloadType = 33);

// Continuity counters per PID. Worker thread only; fixed storage, so accounting allocates
// nothing.
class RTPTsContinuity {
 public:
  RTPTsContinuity() { reset(); }
  void reset();
  // Accounts the whole TS packets of data[0..len); returns the packets estimated missing in
  // front of them. A PID's first packet, and one with the discontinuity indicator, set its
  // counter without a loss; packets without payload (whose counter does not advance) and null
  // packets are not counted; one copy of the previous packet is a duplicate, not a loss.
  // Losses of 16 packets or more in a row on one PID cannot be seen.
  uint32_t account(const unsigned char* data, unsigned int len);

 private:
  static constexpr unsigned int PID_COUNT = 8192;
  static constexpr uint8_t UNSEEN = 0xFF;
  uint8_t lastCounter_[PID_COUNT];  // UNSEEN, or the last counter that carried payload
};

}  // namespace android
