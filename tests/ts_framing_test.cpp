// Framing detection (RTP or bare TS) and the continuity-counter loss estimate, on byte-array
// fixtures.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pipeline/RTPTsFraming.h"

namespace {

using android::RTPFramingGuess;
using android::RTPTsContinuity;

// One TS packet: sync, PID, adaptation field control, continuity counter; payload filled.
struct TsPacket {
  unsigned pid;
  unsigned counter;
  unsigned control = 1;         // 1 payload only, 2 adaptation field only, 3 both
  bool discontinuity = false;   // with an adaptation field: its discontinuity indicator
};

// Lays the packets end to end, 188 bytes each, so packet n starts at offset 188 * n. Bytes not set
// below stay 0xFF, which keeps the filling from being mistaken for a sync byte.
std::vector<uint8_t> tsBytes(const std::vector<TsPacket>& packets) {
  std::vector<uint8_t> out;
  for (const TsPacket& p : packets) {
    std::vector<uint8_t> b(188, 0xFF);
    b[0] = 0x47;
    // The PID has 13 bits: the upper five go here and the lower eight in the next byte, so 0x1FFF
    // becomes 0x1F, 0xFF. The mask leaves the three flag bits above the PID clear.
    b[1] = static_cast<uint8_t>((p.pid >> 8) & 0x1F);
    b[2] = static_cast<uint8_t>(p.pid);
    // Only the low four bits of the counter are kept, so a case may write 3 + 16 - 1 = 18 and the
    // packet carries 2.
    b[3] = static_cast<uint8_t>((p.control << 4) | (p.counter & 0x0F));
    if (p.control & 2) {
      // The length does not count its own byte: 4 + 1 + 183 fills all 188 bytes and leaves no
      // payload, while 1 covers just the flags byte and leaves 182 bytes of payload.
      b[4] = p.control == 2 ? 183 : 1;            // adaptation field length
      b[5] = p.discontinuity ? 0x80 : 0x00;       // flags
    }
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// The first byte sets the header's shape: 0x80 is version 2 with nothing added, 0xA0 also sets
// padding, 0x91 sets the extension bit and one CSRC, and 0x40 is version 1.
std::vector<uint8_t> rtpHeader(uint8_t first, uint8_t payloadType) {
  // V/P/X/CC, M/PT, sequence 0x0001, timestamp 0, SSRC 0x01020304
  return {first, payloadType, 0x00, 0x01, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
}

// The first vector is taken by value, so the shared fixtures can be used again in later cases.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TsFramingTest, GuessesFromTheDatagramAlone) {
  const std::vector<uint8_t> seven = tsBytes({{0x100, 0}, {0x100, 1}, {0x100, 2}, {0x100, 3},
                                              {0x100, 4}, {0x100, 5}, {0x100, 6}});
  std::vector<uint8_t> brokenSync = seven;
  // This is the fourth packet's sync byte, at offset 564. The three packets before it stay valid,
  // so the case needs a guess that looks beyond the start of the datagram.
  brokenSync[188 * 3] = 0x46;
  std::vector<uint8_t> padded = concat(rtpHeader(0xA0, 33), seven);  // P set
  // The last padding byte is the count and includes itself, so taking 3 bytes off leaves exactly 7
  // * 188 = 1316 bytes of TS.
  padded.insert(padded.end(), {0x00, 0x00, 0x03});                   // 3 padding bytes
  // CC=1 and an extension of one word: 12 + 4 + 4 + 4 header bytes.
  const std::vector<uint8_t> grown =
      concat(concat(rtpHeader(0x91, 33), {1, 2, 3, 4, 0xBE, 0xDE, 0x00, 0x01, 9, 9, 9, 9}), seven);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    RTPFramingGuess want;
  } cases[] = {
      {"rtp with seven packets", concat(rtpHeader(0x80, 33), seven), android::RTP_GUESS_RTP},
      {"rtp with marker bit", concat(rtpHeader(0x80, 0x80 | 33), seven), android::RTP_GUESS_RTP},
      {"rtp with padding", padded, android::RTP_GUESS_RTP},
      {"rtp with csrc and extension", grown, android::RTP_GUESS_RTP},
      {"rtp of payload type 96", concat(rtpHeader(0x80, 96), seven), android::RTP_GUESS_UNKNOWN},
      {"rtp whose payload is not ts", concat(rtpHeader(0x80, 33), std::vector<uint8_t>(188, 1)),
       android::RTP_GUESS_UNKNOWN},
      {"rtp version 1", concat(rtpHeader(0x40, 33), seven), android::RTP_GUESS_UNKNOWN},
      {"rtp header only", rtpHeader(0x80, 33), android::RTP_GUESS_UNKNOWN},
      {"rtp extension cut", concat(rtpHeader(0x90, 33), {0xBE}), android::RTP_GUESS_UNKNOWN},
      {"bare seven packets", seven, android::RTP_GUESS_RAW_TS},
      {"bare one packet", tsBytes({{0x11, 0}}), android::RTP_GUESS_RAW_TS},
      {"bare with a lost sync byte", brokenSync, android::RTP_GUESS_UNKNOWN},
      {"bare cut short", std::vector<uint8_t>(seven.begin(), seven.end() - 1),
       android::RTP_GUESS_UNKNOWN},
      {"empty", {}, android::RTP_GUESS_UNKNOWN},
  };
  for (const Case& c : cases) {
    // The empty case passes length 0 with a data pointer that may be null.
    EXPECT_EQ(android::guessFraming(c.datagram.data(), static_cast<unsigned>(c.datagram.size())),
              c.want)
        << c.name;
  }
}

TEST(TsFramingTest, ContinuityCountersEstimateMissingPackets) {
  struct Case {
    const char* name;
    std::vector<std::vector<TsPacket>> datagrams;
    // Needs one entry for each datagram, as the loop below indexes it without a check.
    std::vector<uint32_t> missing;  // per datagram
  } cases[] = {
      {"in order", {{{0x100, 0}, {0x100, 1}}, {{0x100, 2}}}, {0, 0}},
      {"one missing", {{{0x100, 0}}, {{0x100, 2}}}, {0, 1}},
      {"across the wrap", {{{0x100, 14}, {0x100, 15}}, {{0x100, 0}, {0x100, 2}}}, {0, 1}},
      {"fifteen missing", {{{0x100, 3}}, {{0x100, 3 + 16 - 1}}}, {0, 14}},
      {"two pids counted apart", {{{0x100, 0}, {0x200, 7}}, {{0x200, 9}, {0x100, 3}}}, {0, 3}},
      {"null packets ignored", {{{0x100, 0}, {0x1FFF, 9}}, {{0x1FFF, 2}, {0x100, 1}}}, {0, 0}},
      // The counter does not advance without payload: these are not losses.
      {"adaptation only", {{{0x100, 5}, {0x100, 5, 2}, {0x100, 9, 2}}, {{0x100, 6}}}, {0, 0}},
      {"duplicate", {{{0x100, 4}, {0x100, 4}}, {{0x100, 5}}}, {0, 0}},
      {"discontinuity", {{{0x100, 4}}, {{0x100, 11, 3, true}, {0x100, 12}}}, {0, 0}},
      {"adaptation and payload count", {{{0x100, 4}}, {{0x100, 7, 3}}}, {0, 2}},
  };
  for (const Case& c : cases) {
    // One object lives through all datagrams of a case, since most gaps lie between two of them,
    // and each case gets a new one so that no counter carries over.
    RTPTsContinuity continuity;
    for (size_t i = 0; i < c.datagrams.size(); ++i) {
      const std::vector<uint8_t> bytes = tsBytes(c.datagrams[i]);
      // For two PIDs, 7 to 9 misses one packet and 0 to 3 misses two, which makes 3. From 3 to 2
      // is 15 steps modulo 16, so 14 are missing.
      EXPECT_EQ(continuity.account(bytes.data(), static_cast<unsigned>(bytes.size())),
                c.missing[i])
          << c.name << ", datagram " << i;
    }
  }
}

}  // namespace
