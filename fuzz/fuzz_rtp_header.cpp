// Fuzzes the RTP header check: an accepted header describes a payload that lies inside the
// datagram, exactly as a reference reading of the header says; a refused one leaves the
// record as it was.
#include <cstring>
#include <vector>

#include "RTPParser.h"
#include "fuzz_support.h"
#include "mm_test.h"

namespace {

struct Layout {
  bool valid;
  uint32_t payloadOffset;
  uint32_t payloadLen;
};

// The header rules read independently of the parser: version 2, padding count from the last
// byte, CSRC list, then the extension with its word count; lengths compared before subtracting.
Layout referenceLayout(const uint8_t* d, size_t n) {
  Layout none{false, 0, 0};
  if (n < 12 || (d[0] >> 6) != 2) return none;
  size_t usable = n;
  if (d[0] & 0x20) {
    const size_t pad = d[n - 1];
    if (pad + 12 > n) return none;
    usable = n - pad;
  }
  size_t header = 12 + 4u * (d[0] & 0x0f);
  if (usable < header) return none;
  if (d[0] & 0x10) {
    if (usable < header + 4) return none;
    const size_t words = (static_cast<size_t>(d[header + 2]) << 8) | d[header + 3];
    header += 4 + 4 * words;
    if (usable < header) return none;
  }
  return Layout{true, static_cast<uint32_t>(header), static_cast<uint32_t>(usable - header)};
}

uint32_t readBigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool sameRecord(const android::rtp_packet& a, const android::rtp_packet& b) {
  return a.payloadType == b.payloadType && a.seqNum == b.seqNum && a.timestamp == b.timestamp &&
         a.ssrc == b.ssrc && a.payload == b.payload && a.payloadLen == b.payloadLen;
}

android::RTPParser* sharedParser() {
  // parseRTPHeader reads none of the parser's fields, so one parser serves every input.
  static android::RTPParser* parser = [] {
    formatAndDiscardAllMessages();
    return android::RTPParser::create(android::RTP_PAYLOAD_MPEG2TS);
  }();
  return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  android::RTPParser* parser = sharedParser();
  FUZZ_CHECK(parser != nullptr);

  // A heap copy of exactly the datagram's size, so a read one byte past it is caught.
  std::vector<unsigned char> datagram(data, data + size);
  unsigned char* buf = size == 0 ? nullptr : datagram.data();

  android::rtp_packet pkt;
  std::memset(&pkt, 0xa5, sizeof pkt);
  const android::rtp_packet before = pkt;

  const int rc = parser->parseRTPHeader(buf, static_cast<unsigned int>(size), &pkt);
  const Layout want = referenceLayout(datagram.data(), size);

  if (!want.valid) {
    FUZZ_CHECK(rc == -2);
    FUZZ_CHECK(sameRecord(pkt, before));
  } else {
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(pkt.payload == buf + want.payloadOffset);
    FUZZ_CHECK(pkt.payloadLen == want.payloadLen);
    FUZZ_CHECK(pkt.payload + pkt.payloadLen <= buf + size);
    FUZZ_CHECK(pkt.payloadType == (datagram[1] & 0x7f));
    FUZZ_CHECK(pkt.seqNum == ((datagram[2] << 8) | datagram[3]));
    FUZZ_CHECK(pkt.timestamp == readBigEndian32(&datagram[4]));
    FUZZ_CHECK(pkt.ssrc == readBigEndian32(&datagram[8]));
  }

  // A null record is refused whatever the datagram holds.
  FUZZ_CHECK(parser->parseRTPHeader(buf, static_cast<unsigned int>(size), nullptr) == -2);
  return 0;
}
