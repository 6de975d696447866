// RTP header checks and the sequence-number order across the wrap.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;

// The expected order is not half-range serial arithmetic. Up to a distance of 59999 the larger
// number is later; beyond 60000 the smaller one is, as having wrapped. At exactly 60000 the second
// argument wins either way round: 60000 against 0 gives 0, while 0 against 60000 gives 60000. The
// cases around 60000 pin both the threshold and this asymmetry.
TEST(ParserSequenceOrder, LaterNumberAcrossTheWrap) {
  struct Case {
    uint16_t a, b, later;
  };
  const Case cases[] = {
      {5, 3, 5},          {3, 5, 5},          {7, 7, 7},         {65534, 65535, 65535},
      {65535, 0, 0},      {0, 65535, 0},      {65535, 10, 10},   {59999, 0, 59999},
      {0, 59999, 59999},  {60000, 0, 0},      {0, 60000, 60000}, {65000, 5000, 5000},
      {5000, 65000, 65000}, {60001, 0, 0},    {0, 60001, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RTPParser::getMaxSequenceNumber(c.a, c.b), c.later) << c.a << " vs " << c.b;
  }
}

// Byte 0 = 0x80 | flags; seq 0x1234, timestamp 0x01020304, SSRC 0xAABBCCDD.
std::vector<uint8_t> header(uint8_t byte0, size_t total, uint8_t pt = 33) {
  // In a datagram longer than 12 bytes the tail stays 0xEE, so a case that sets the padding flag
  // has to write the last byte itself, or the count would read as 238.
  std::vector<uint8_t> d(total, 0xEE);
  const uint8_t fixed[12] = {byte0, static_cast<uint8_t>(0x80 | pt),  // marker set: not kept
                             0x12, 0x34,                              // sequence number
                             0x01, 0x02, 0x03, 0x04,                  // timestamp
                             0xAA, 0xBB, 0xCC, 0xDD};                 // SSRC
  // The copy stops at total, so an 11-byte datagram loses its last SSRC byte instead of the copy
  // running past the vector.
  memcpy(d.data(), fixed, total < 12 ? total : 12);
  return d;
}

// The expected offset is 12 fixed bytes, plus 4 for each CSRC entry, plus 4 and the body for an
// extension. The expected length is what remains after that, less the padding.
TEST(ParserHeader, AcceptedLayoutsGivePayloadPastHeaderAndPadding) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    unsigned payloadOffset, payloadLen;
    const char* message;  // expected extra message, or null
  };
  std::vector<Case> cases;
  cases.push_back({"bare 12-byte header", header(0x80, 12), 12, 0, nullptr});
  {
    // The count includes its own byte: 200 - 12 - 4 leaves 184 bytes of payload.
    std::vector<uint8_t> d = header(0xA0, 200);  // P set, last byte 4
    d[199] = 4;
    cases.push_back({"200 bytes, 4 padding", d, 12, 184, "RTPParser:removing 4 padding bytes"});
  }
  {
    std::vector<uint8_t> d = header(0xA0, 20);  // P set, count 0 removes nothing
    d[19] = 0;
    cases.push_back({"padding count 0", d, 12, 8, "RTPParser:removing 0 padding bytes"});
  }
  // 12 + 15 * 4 = 72, so the CSRC list ends exactly at the end of the datagram. An empty payload
  // is still a success.
  cases.push_back({"CC = 15 with exactly 72 bytes", header(0x8F, 72), 72, 0, nullptr});
  {
    // The two CSRC entries end at byte 20, so the extension length sits in bytes 22 and 23 and the
    // payload starts at 24.
    std::vector<uint8_t> d = header(0x92, 12 + 8 + 4 + 10);  // X, CC = 2, ext length 0
    d[20] = 0xBE;
    d[21] = 0xDE;
    d[22] = 0;
    d[23] = 0;
    cases.push_back({"extension of 0 words", d, 24, 10, "RTPParser:Extension header is present"});
  }
  {
    // Bytes 12 and 13 keep the 0xEE fill, so the parser has to accept that profile value too. The
    // length counts words after the 4-byte extension header: 12 + 4 + 2 * 4 = 24, which leaves 3
    // bytes.
    std::vector<uint8_t> d = header(0x90, 12 + 4 + 8 + 3);  // X, ext length 2 words
    d[14] = 0;
    d[15] = 2;
    cases.push_back({"extension of 2 words", d, 24, 3, "RTPParser:Extension header is present"});
  }
  for (Case& c : cases) {
    LogCapture log;
    rtp_packet pkt{};
    ParserPtr parser = makeParser();
    // Creating the parser logs messages of its own; they have to go before the check for an empty
    // log below.
    log.clear();
    ASSERT_EQ(parser->parseRTPHeader(c.bytes.data(), static_cast<unsigned>(c.bytes.size()), &pkt),
              0)
        << c.what;
    EXPECT_EQ(pkt.payloadType, 33) << c.what;
    EXPECT_EQ(pkt.seqNum, 0x1234) << c.what;
    EXPECT_EQ(pkt.timestamp, 0x01020304u) << c.what;
    EXPECT_EQ(pkt.ssrc, 0xAABBCCDDu) << c.what;
    // The record points into the caller's datagram and holds no copy, so the datagram must outlive
    // any use of the payload.
    EXPECT_EQ(pkt.payload, c.bytes.data() + c.payloadOffset) << c.what;
    EXPECT_EQ(pkt.payloadLen, c.payloadLen) << c.what;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << c.what;
      // These messages come at error level even though the packet is accepted.
      EXPECT_EQ(log.levelOf(c.message), MM_LOG_LEVEL_ERROR) << c.what;
    } else {
      EXPECT_TRUE(log.entries().empty()) << c.what;
    }
  }
}

TEST(ParserHeader, EachFailureHasItsMessageAndLeavesTheRecordAlone) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    unsigned len;  // may differ from bytes.size()
    std::vector<std::string> messages;  // in order; empty: fails silently
  };
  std::vector<Case> cases;
  cases.push_back({"11 bytes", header(0x80, 11), 11,
                   {"RTPParser:11 bytes is too short for RTP header.Minumum length is 12 bytes"}});
  for (uint8_t v : {0x00, 0x40, 0xC0}) {
    // Padding flag and a huge count set too: the version is looked at first.
    std::vector<uint8_t> d = header(static_cast<uint8_t>(v | 0x20), 12);
    // In a 12-byte datagram the last byte is the end of the SSRC, and it doubles as the padding
    // count.
    d[11] = 0xFF;
    cases.push_back({"wrong version", d, 12,
                     {"RTPParser:Unsupported RTP version " + std::to_string(v >> 6)}});
  }
  {
    std::vector<uint8_t> d = header(0xA0, 12);
    d[11] = 1;  // 1 + 12 > 12
    cases.push_back(
        {"padding eats the header", d, 12,
         {"RTPParser:header length is too small after removing 1 padding bytes"}});
  }
  {
    std::vector<uint8_t> d = header(0xA1, 20);  // CC = 1 needs 16 usable, 20 - 5 = 15
    d[19] = 5;
    cases.push_back({"padding leaves too little for the CSRC", d, 20,
                     {"RTPParser:removing 5 padding bytes",
                      "RTPParser:Not enough data to fit the basic header and all the CSRC "
                      "entries"}});
  }
  // One byte short of the 72 that 15 CSRC entries need.
  cases.push_back({"CC = 15 with 71 bytes", header(0x8F, 71), 71,
                   {"RTPParser:Not enough data to fit the basic header and all the CSRC "
                    "entries"}});
  cases.push_back({"extension header cut", header(0x90, 15), 15,
                   {"RTPParser:Extension header is present",
                    "RTPParser:Not enough data to fit the basic header, all CSRC entries and the "
                    "first 4 bytes of the extension header."}});
  {
    // The body would end at 16 + 8 = 24, one byte past the end. This failure has no message of its
    // own, so only the notice that an extension is present is expected.
    std::vector<uint8_t> d = header(0x90, 16 + 7);  // ext length 2 words = 8 bytes, 7 there
    d[15] = 2;
    cases.push_back({"extension body longer than the datagram", d, 23,
                     {"RTPParser:Extension header is present"}});
  }
  for (Case& c : cases) {
    // The parser is made before the capture starts, so its creation messages stay out of the exact
    // comparison below.
    ParserPtr parser = makeParser();
    LogCapture log;
    rtp_packet pkt{};
    // These marks differ from what the datagrams hold (sequence number 0x1234), so a parser that
    // filled in the record before its last check would be caught.
    pkt.seqNum = 777;
    pkt.payloadLen = 999;
    pkt.payload = nullptr;
    EXPECT_EQ(parser->parseRTPHeader(c.bytes.data(), c.len, &pkt), -2) << c.what;
    EXPECT_EQ(log.texts(), c.messages) << c.what;
    EXPECT_EQ(pkt.seqNum, 777) << c.what;
    EXPECT_EQ(pkt.payloadLen, 999u) << c.what;
    EXPECT_EQ(pkt.payload, nullptr) << c.what;
  }
}

// The null check comes before the length check: the call with length 0 gives the null message and
// not the one about a short header, as the total of three entries shows.
TEST(ParserHeader, NullArgumentsFailWhateverTheLength) {
  ParserPtr parser = makeParser();
  LogCapture log;
  std::vector<uint8_t> d = header(0x80, 12);
  rtp_packet pkt{};
  EXPECT_EQ(parser->parseRTPHeader(nullptr, 1328, &pkt), -2);
  EXPECT_EQ(parser->parseRTPHeader(d.data(), 12, nullptr), -2);
  EXPECT_EQ(parser->parseRTPHeader(nullptr, 0, nullptr), -2);
  EXPECT_EQ(log.count("RTPParser:RTPPacket is null"), 3u);
  EXPECT_EQ(log.entries().size(), 3u);
}

}  // namespace
