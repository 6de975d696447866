// RIST wire helpers of the tests, independent of the library's RTCP code.
#include "RistWire.h"

#include <unistd.h>

#include <string>

#include "LoopbackSocket.h"

namespace rist {

// Decodes RTP and RTCP bytes directly at their fixed offsets, so the tests have a second opinion
// on what was sent. The retransmission check reads the low bit of byte 11, the last byte of the
// SSRC, after making sure the 12-byte header is there. The NACK readers share one walk over the
// compound, which hands each complete packet to a callback. The port search is separate and uses
// real sockets.
bool isRetransmission(const std::vector<uint8_t>& datagram) {
  return datagram.size() >= 12 && (datagram[11] & 1) != 0;
}

namespace {

// Calls `take(at, length)` for each packet of the compound d, by its length fields.
template <typename Take>
void eachPacket(const std::vector<uint8_t>& d, Take take) {
  // The length field counts 32-bit words minus one, so a value of 3 means 16 bytes. The smallest
  // length is 4, which guarantees progress, and a packet that runs past the end stops the walk
  // before the callback can read it.
  size_t at = 0;
  while (at + 4 <= d.size()) {
    const size_t length = 4 * (1 + ((size_t{d[at + 2]} << 8) | d[at + 3]));
    if (at + length > d.size())
      break;
    take(at, length);
    at += length;
  }
}

// Packet type 204 with subtype 0 and the name in bytes 8 to 11. The length test comes before the
// name is read, as a shorter packet has no such bytes.
bool isRangeNack(const std::vector<uint8_t>& d, size_t at, size_t length) {
  return d[at + 1] == 204 && (d[at] & 0x1f) == 0 && length >= 12 &&
         std::string(d.begin() + at + 8, d.begin() + at + 12) == "RIST";
}

}  // namespace

bool hasRangeNack(const std::vector<uint8_t>& d) {
  bool found = false;
  eachPacket(d, [&](size_t at, size_t length) { found = found || isRangeNack(d, at, length); });
  return found;
}

// Numbers are returned in wire order, with duplicates kept. Packets of other types in the compound
// add nothing.
std::vector<uint16_t> askedFor(const std::vector<uint8_t>& d) {
  std::vector<uint16_t> asked;
  eachPacket(d, [&](size_t at, size_t length) {
    auto word = [&](size_t k) { return static_cast<uint16_t>((d[at + k] << 8) | d[at + k + 1]); };
    const bool range = isRangeNack(d, at, length);
    const bool generic = d[at + 1] == 205 && (d[at] & 0x1f) == 1;
    // Entries of four bytes start at byte 12 in both forms, after the header and two further
    // words. A trailing piece shorter than an entry is ignored.
    for (size_t k = 12; (range || generic) && k + 4 <= length; k += 4) {
      if (range) {
        // The second word counts the extra numbers, hence <=: start 65534 with 3 more gives 65534,
        // 65535, 0, 1. The counter is wider than 16 bits so that a count of 65535 still ends.
        for (unsigned n = 0; n <= word(k + 2); ++n)
          asked.push_back(static_cast<uint16_t>(word(k) + n));
        continue;
      }
      asked.push_back(word(k));
      // Bit 0 stands for the number after the PID: PID 100 with mask 0x0005 asks for 100, 101 and
      // 103.
      for (unsigned bit = 0; bit < 16; ++bit) {
        if (word(k + 2) & (1u << bit))
          asked.push_back(static_cast<uint16_t>(word(k) + 1 + bit));
      }
    }
  });
  return asked;
}

int freeEvenPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = loopback::bindUdp(0);
    int port = loopback::boundPort(fd);
    // The first socket is still open while its successor is tried, so both ports are known to be
    // free at the same moment. An odd port is dropped and another attempt made.
    int next = port % 2 == 0 ? loopback::bindUdp(port + 1) : -1;
    close(fd);
    if (next >= 0) {
      close(next);
      return port;
    }
  }
  return 0;
}

}  // namespace rist
