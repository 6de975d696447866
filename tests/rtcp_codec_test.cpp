// RTCP reading and writing, on compound packets recorded from real RIST peers on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "repair/RTPRtcp.h"

namespace {

using namespace android;

// librist's receiver asking for 40, 41 and 42: RR without blocks, SDES CNAME, range NACK.
constexpr uint8_t kLibristReceiverNack[] = {
    0x80, 0xc9, 0x00, 0x01, 0x3b, 0x61, 0xb6, 0x1e,  // RR, RC 0, reporter SSRC
    0x81, 0xca, 0x00, 0x06, 0x3b, 0x61, 0xb6, 0x1e,  // SDES, one chunk
    0x01, 0x11, 'v',  'm',  '@',  '1',  '2',  '7',  '.',  '0', '.', '0', '.', '1', ':', '6',
    '0',  '0',  '1',  0x00,                          // CNAME, 17 bytes, end of items
    0x80, 0xcc, 0x00, 0x03, 0x3b, 0x61, 0xb6, 0x1e,  // APP subtype 0, media SSRC
    'R',  'I',  'S',  'T',  0x00, 0x28, 0x00, 0x02,  // "RIST", start 40, 2 more
};

// librist's sender: SR (its packet and octet counts stay 0) and SDES CNAME "vm".
constexpr uint8_t kLibristSenderReport[] = {
    0x80, 0xc8, 0x00, 0x06, 0x3b, 0x61, 0xb6, 0x1e,  // SR, SC 0, SSRC
    0xee, 0xd8, 0xae, 0x69, 0x1f, 0xdb, 0x86, 0xf1,  // NTP time
    0xd5, 0xbb, 0x31, 0x97, 0x00, 0x00, 0x00, 0x00,  // RTP timestamp, packet count
    0x00, 0x00, 0x00, 0x00,                          // octet count
    0x81, 0xca, 0x00, 0x03, 0x3b, 0x61, 0xb6, 0x1e,  // SDES
    0x01, 0x02, 'v',  'm',  0x00, 0x00, 0x00, 0x00,
};

// GStreamer's ristsrc: RR with one block, SDES, generic NACK of 0x7d60, 0x7d74-0x7d76, 0x7db0.
constexpr uint8_t kGstReceiverNack[] = {
    0x81, 0xc9, 0x00, 0x07, 0x9c, 0x92, 0xd6, 0xfb,  // RR, RC 1, reporter
    0xb5, 0x6b, 0xe4, 0x2e, 0x04, 0x00, 0x00, 0x04,  // source; fraction 4/256, 4 lost
    0x00, 0x00, 0x7e, 0x32, 0x00, 0x00, 0x00, 0x02,  // ext. highest seq, jitter
    0xae, 0x93, 0x10, 0x79, 0x00, 0x00, 0xa0, 0x54,  // LSR, DLSR
    0x81, 0xca, 0x00, 0x09, 0x9c, 0x92, 0xd6, 0xfb, 0x01, 0x1c,  // SDES, CNAME of 28
    'u',  's',  'e',  'r',  '3',  '6',  '3',  '6',  '8',  '6', '3', '2', '5', '5', '@', 'h',
    'o',  's',  't',  '-',  '9',  'b',  'c',  '1',  'a',  '0', 'd', '8', 0x00, 0x00,
    0x81, 0xcd, 0x00, 0x05, 0x9c, 0x92, 0xd6, 0xfb,  // RTPFB FMT 1, sender SSRC
    0xb5, 0x6b, 0xe4, 0x2e, 0x7d, 0x60, 0x00, 0x00,  // media SSRC, PID 0x7d60 BLP 0
    0x7d, 0x74, 0x00, 0x03, 0x7d, 0xb0, 0x00, 0x00,  // 0x7d74 + bits 0, 1; 0x7db0
};

// GStreamer's ristsrc: a report block with -1 lost (more packets came than were expected).
constexpr uint8_t kGstNegativeLostBlock[] = {
    0x81, 0xc9, 0x00, 0x07, 0x2a, 0x94, 0xef, 0x5b, 0x4c, 0x50, 0xee, 0x30,
    0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x79, 0x20, 0x00, 0x00, 0x00, 0x04,
    0xae, 0x83, 0x70, 0xbe, 0x00, 0x00, 0x0f, 0x4e,
};

// Collects the packets of a compound by calling rtcpNextPacket until it returns something other
// than RTCP_OK. The offset carries the position from call to call, and the status that ended the
// walk goes to `last`, so a caller can tell a clean end (RTCP_END) from damage. Packets accepted
// before the damage are still returned. The views refer to bytes of `data`, so that buffer has to
// outlive them.
std::vector<RTCPPacketView> walk(const uint8_t* data, size_t length, RTCPStatus* last) {
  std::vector<RTCPPacketView> packets;
  size_t offset = 0;
  RTCPPacketView view{};
  RTCPStatus status;
  // A compound of n bytes holds at most n / 4 packets.
  for (size_t i = 0; i <= length / 4; ++i) {
    // The bound is inclusive, so there is one call more than the packets that could fit: that call
    // fetches the final status. The 52-byte librist NACK allows 14 calls and uses four, three
    // packets and then RTCP_END. With length 0 the loop still runs once, which is what sets
    // `status` before it is copied out.
    status = rtcpNextPacket(data, length, &offset, &view);
    if (status != RTCP_OK) break;
    packets.push_back(view);
  }
  *last = status;
  return packets;
}

TEST(RtcpPeerFixtures, LibristReceiverNackReadsAndIsRebuiltByteForByte) {
  RTCPStatus end;
  const auto packets = walk(kLibristReceiverNack, sizeof kLibristReceiverNack, &end);
  ASSERT_EQ(end, RTCP_END);
  ASSERT_EQ(packets.size(), 3u);

  uint32_t reporter = 0;
  RTCPReportBlock blocks[2];
  // Starts at 9, a value the packet cannot yield, so the check for 0 below also fails if the
  // reader leaves the count untouched.
  unsigned int blockCount = 9;
  ASSERT_EQ(rtcpReadReceiverReport(packets[0], &reporter, blocks, 2, &blockCount), RTCP_OK);
  EXPECT_EQ(reporter, 0x3b61b61eu);
  EXPECT_EQ(blockCount, 0u);

  uint32_t ssrc = 0;
  const uint8_t* cname = nullptr;
  size_t cnameLength = 0;
  ASSERT_EQ(rtcpReadCname(packets[1], &ssrc, &cname, &cnameLength), RTCP_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cname), cnameLength), "vm@127.0.0.1:6001");

  unsigned int ranges = 0;
  ASSERT_EQ(rtcpReadRangeNack(packets[2], &ssrc, &ranges), RTCP_OK);
  EXPECT_EQ(ssrc, 0x3b61b61eu);
  ASSERT_EQ(ranges, 1u);
  EXPECT_EQ(rtcpRangeNackAt(packets[2], 0).start, 40);
  EXPECT_EQ(rtcpRangeNackAt(packets[2], 0).extra, 2);
  // Not a generic NACK, and the range reader refuses every other type.
  unsigned int entries = 0;
  // Only the status matters here, so both SSRC outputs may share one variable.
  EXPECT_EQ(rtcpReadGenericNack(packets[2], &ssrc, &ssrc, &entries), RTCP_WRONG_TYPE);
  EXPECT_EQ(rtcpReadRangeNack(packets[0], &ssrc, &ranges), RTCP_WRONG_TYPE);

  uint8_t out[128];
  // The writers return the bytes they wrote, so `n` is both the running length and the place where
  // the next packet starts. The sum is 8 for the RR, 28 for the SDES (8 + 2 + 17 bytes and one
  // null) and 16 for the APP, 52 in all. A writer that refused would add 0, and the size check
  // would stop the test before the memcmp.
  size_t n = rtcpWriteReceiverReport(out, sizeof out, 0x3b61b61e, nullptr, 0);
  n += rtcpWriteCname(out + n, sizeof out - n, 0x3b61b61e, "vm@127.0.0.1:6001", 17);
  const RTCPNackRange range{40, 2};
  n += rtcpWriteRangeNack(out + n, sizeof out - n, 0x3b61b61e, &range, 1);
  ASSERT_EQ(n, sizeof kLibristReceiverNack);
  EXPECT_EQ(memcmp(out, kLibristReceiverNack, n), 0);
}

TEST(RtcpPeerFixtures, SenderReportsOfBothPeers) {
  RTCPStatus end;
  auto packets = walk(kLibristSenderReport, sizeof kLibristSenderReport, &end);
  ASSERT_EQ(end, RTCP_END);
  ASSERT_EQ(packets.size(), 2u);
  RTCPSenderInfo info{};
  unsigned int blockCount = 9;
  // A null block array goes with room for 0 blocks; this report carries none, so the read still
  // succeeds.
  ASSERT_EQ(rtcpReadSenderReport(packets[0], &info, nullptr, 0, &blockCount), RTCP_OK);
  EXPECT_EQ(info.ssrc, 0x3b61b61eu);
  EXPECT_EQ(info.ntpTime, 0xeed8ae691fdb86f1ull);
  EXPECT_EQ(info.rtpTimestamp, 0xd5bb3197u);
  // The compact form is the middle 32 bits of the 64-bit NTP time: the low half of the seconds,
  // ae69, and the high half of the fraction, 1fdb. Report blocks carry a sender report's time back
  // in this form, as lastSr.
  EXPECT_EQ(rtcpCompactNtp(info.ntpTime), 0xae691fdbu);
  EXPECT_EQ(blockCount, 0u);

  // Rebuilt from what was read, byte for byte.
  uint8_t out[64];
  size_t n = rtcpWriteSenderReport(out, sizeof out, info, nullptr, 0);
  n += rtcpWriteCname(out + n, sizeof out - n, info.ssrc, "vm", 2);
  ASSERT_EQ(n, sizeof kLibristSenderReport);
  EXPECT_EQ(memcmp(out, kLibristSenderReport, n), 0);

  packets = walk(kGstNegativeLostBlock, sizeof kGstNegativeLostBlock, &end);
  ASSERT_EQ(packets.size(), 1u);
  uint32_t reporter = 0;
  RTCPReportBlock block{};
  ASSERT_EQ(rtcpReadReceiverReport(packets[0], &reporter, &block, 1, &blockCount), RTCP_OK);
  // The cumulative loss is a signed 24-bit field sharing its word with the fraction byte. 00 ff ff
  // ff therefore has to be read as fraction 0 and a sign-extended -1, not 16777215. The rebuild
  // below checks the way back: -1 must be cut to 24 bits without spilling into the fraction.
  EXPECT_EQ(block.cumulativeLost, -1);
  EXPECT_EQ(block.extendedHighestSeq, 0x7920u);
  uint8_t rebuilt[sizeof kGstNegativeLostBlock];
  ASSERT_EQ(rtcpWriteReceiverReport(rebuilt, sizeof rebuilt, reporter, &block, 1),
            sizeof rebuilt);
  EXPECT_EQ(memcmp(rebuilt, kGstNegativeLostBlock, sizeof rebuilt), 0);
}

TEST(RtcpPeerFixtures, GstreamerGenericNackAndReportBlock) {
  RTCPStatus end;
  const auto packets = walk(kGstReceiverNack, sizeof kGstReceiverNack, &end);
  ASSERT_EQ(end, RTCP_END);
  ASSERT_EQ(packets.size(), 3u);
  uint32_t reporter = 0;
  RTCPReportBlock block{};
  unsigned int blockCount = 0;
  ASSERT_EQ(rtcpReadReceiverReport(packets[0], &reporter, &block, 1, &blockCount), RTCP_OK);
  ASSERT_EQ(blockCount, 1u);
  EXPECT_EQ(block.ssrc, 0xb56be42eu);
  EXPECT_EQ(block.fractionLost, 4);
  EXPECT_EQ(block.cumulativeLost, 4);
  EXPECT_EQ(block.extendedHighestSeq, 0x7e32u);
  EXPECT_EQ(block.jitter, 2u);
  EXPECT_EQ(block.lastSr, 0xae931079u);
  EXPECT_EQ(block.delaySinceLastSr, 0xa054u);

  uint32_t sender = 0, media = 0;
  unsigned int entries = 0;
  ASSERT_EQ(rtcpReadGenericNack(packets[2], &sender, &media, &entries), RTCP_OK);
  EXPECT_EQ(media, 0xb56be42eu);
  ASSERT_EQ(entries, 3u);
  uint16_t pid = 0, blp = 0;
  // Entry 1 asks for 0x7d74 itself, and BLP bits 0 and 1 add 0x7d75 and 0x7d76, since bit k stands
  // for PID + k + 1.
  rtcpGenericNackAt(packets[2], 1, &pid, &blp);
  EXPECT_EQ(pid, 0x7d74);
  EXPECT_EQ(blp, 3);

  // The same requests as ranges make the same packet.
  const RTCPNackRange ranges[] = {{0x7d60, 0}, {0x7d74, 2}, {0x7db0, 0}};
  uint8_t out[64];
  const size_t n = rtcpWriteGenericNack(out, sizeof out, sender, media, ranges, 3);
  // 4 bytes of header, 8 for the two SSRCs and 4 for each of the three entries.
  ASSERT_EQ(n, 24u);
  // `body` begins right after the 4-byte header, so stepping back 4 compares the packet from its
  // first byte.
  EXPECT_EQ(memcmp(out, packets[2].body - 4, n), 0);
}

// Expands generic NACK entries into the sequence numbers they ask for.
std::set<uint16_t> askedByGenericNack(const uint8_t* packet, size_t length) {
  std::set<uint16_t> asked;
  size_t offset = 0;
  RTCPPacketView view{};
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(rtcpNextPacket(packet, length, &offset, &view), RTCP_OK);
  uint32_t s = 0, m = 0;
  unsigned int entries = 0;
  EXPECT_EQ(rtcpReadGenericNack(view, &s, &m, &entries), RTCP_OK);
  for (unsigned int i = 0; i < entries; ++i) {
    uint16_t pid = 0, blp = 0;
    rtcpGenericNackAt(view, i, &pid, &blp);
    asked.insert(pid);
    for (int bit = 0; bit < 16; ++bit) {
      // The cast keeps the sum in 16 bits, so PID 65535 with bit 0 set asks for 0 rather than
      // 65536.
      if (blp & (1 << bit)) asked.insert(static_cast<uint16_t>(pid + bit + 1));
    }
  }
  return asked;
}

TEST(RtcpNacks, BothKindsAskForExactlyTheMissingNumbersAcrossTheWrap) {
  // A fixed seed gives the same 200 rounds on every run, so the round number in a failure message
  // is enough to find the case again.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    // Ascending runs from a random start, so some cross 65535 -> 0.
    std::set<uint16_t> missing;
    std::vector<RTCPNackRange> ranges;
    uint16_t at = static_cast<uint16_t>(random());
    const int runs = 1 + static_cast<int>(random() % 12);
    for (int r = 0; r < runs; ++r) {
      // The next run starts 1 to 40 numbers after the last one of the run before. Runs may touch
      // but not overlap, and close ones can share a generic NACK entry. Twelve runs span at most
      // 12 * (40 + 69) = 1308 numbers, so they cannot lap the 16-bit circle and meet themselves.
      at = static_cast<uint16_t>(at + 1 + random() % 40);
      // About one run in five has up to 70 numbers, the others 1 to 3. An entry covers 17 numbers
      // at most, so a run of 70 needs at least five entries and makes the writer split it.
      const uint16_t extra = static_cast<uint16_t>(random() % 5 == 0 ? random() % 70 : random() % 3);
      ranges.push_back({at, extra});
      for (uint32_t k = 0; k <= extra; ++k) missing.insert(static_cast<uint16_t>(at + k));
      at = static_cast<uint16_t>(at + extra);
    }
    // Room for 2000 entries after the 12 fixed bytes. The runs hold at most 12 * 70 = 840 numbers,
    // so even one entry per number would fit.
    std::vector<uint8_t> out(12 + 4 * 2000);
    const size_t n = rtcpWriteGenericNack(out.data(), out.size(), 1, 2, ranges.data(),
                                          static_cast<unsigned int>(ranges.size()));
    ASSERT_GT(n, 0u);
    // The entry count computed ahead of writing has to agree with what the writer produced, or a
    // size planned from it would be wrong.
    EXPECT_EQ(n, 12 + 4u * rtcpGenericNackEntries(ranges.data(),
                                                  static_cast<unsigned int>(ranges.size())));
    EXPECT_EQ(askedByGenericNack(out.data(), n), missing) << "round " << round;

    // The buffer is reused, so bytes of the longer generic NACK may remain behind this packet;
    // passing `r` as the length below keeps them out of the read.
    const size_t r = rtcpWriteRangeNack(out.data(), out.size(), 2, ranges.data(),
                                        static_cast<unsigned int>(ranges.size()));
    size_t offset = 0;
    RTCPPacketView view{};
    ASSERT_EQ(rtcpNextPacket(out.data(), r, &offset, &view), RTCP_OK);
    uint32_t ssrc = 0;
    unsigned int count = 0;
    ASSERT_EQ(rtcpReadRangeNack(view, &ssrc, &count), RTCP_OK);
    std::set<uint16_t> asked;
    for (unsigned int i = 0; i < count; ++i) {
      const RTCPNackRange got = rtcpRangeNackAt(view, i);
      // `k` is wider than `extra` on purpose: a 16-bit counter could never exceed an `extra` of
      // 65535, and the loop would not end.
      for (uint32_t k = 0; k <= got.extra; ++k) asked.insert(static_cast<uint16_t>(got.start + k));
    }
    EXPECT_EQ(asked, missing);
  }
}

TEST(RtcpCompound, DamagedPacketsAreRefusedForTheirReason) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    RTCPStatus status;
    size_t packetsBefore;
  };
  const std::vector<uint8_t> rr = {0x80, 0xc9, 0x00, 0x01, 1, 2, 3, 4};
  // Puts a valid 8-byte RR in front of the bytes under test. The damage then sits at offset 8, and
  // the walk must return that one packet as well as the error.
  auto after = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> d = rr;
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  // The length field counts 32-bit words beyond the first, so 0x0002 claims 12 bytes where 8
  // exist. The last byte of a padded packet counts the padding including itself: 0 is impossible,
  // and 5 exceeds a 4-byte body. In the final row the padding of 4 takes up the whole body, and
  // the packet still counts.
  const Case cases[] = {
      {"empty", {}, RTCP_END, 0},
      {"three bytes", {0x80, 0xc9, 0x00}, RTCP_SHORT_HEADER, 0},
      {"three trailing bytes", after({0x80, 0xc9, 0x00}), RTCP_SHORT_HEADER, 1},
      {"version 1", {0x40, 0xc9, 0x00, 0x00}, RTCP_BAD_VERSION, 0},
      {"length past the end", {0x80, 0xc9, 0x00, 0x02, 1, 2, 3, 4}, RTCP_LENGTH_OVERRUN, 0},
      {"length 0xffff", after({0x80, 0xcc, 0xff, 0xff}), RTCP_LENGTH_OVERRUN, 1},
      {"padding count 0", {0xa0, 0xc9, 0x00, 0x01, 1, 2, 3, 0}, RTCP_BAD_PADDING, 0},
      {"padding past the body", {0xa0, 0xc9, 0x00, 0x01, 1, 2, 3, 5}, RTCP_BAD_PADDING, 0},
      {"padded packet not last", {0xa0, 0xc9, 0x00, 0x01, 1, 2, 3, 4, 0x80, 0xc9, 0, 0},
       RTCP_BAD_PADDING, 0},
      {"padded last packet", after({0xa0, 0xcc, 0x00, 0x01, 0, 0, 0, 4}), RTCP_END, 2},
  };
  for (const Case& c : cases) {
    RTCPStatus last;
    const auto packets = walk(c.bytes.data(), c.bytes.size(), &last);
    EXPECT_EQ(last, c.status) << c.what << ": " << rtcpStatusText(last);
    EXPECT_EQ(packets.size(), c.packetsBefore) << c.what;
  }
}

TEST(RtcpCompound, BodiesShorterThanTheirCountsAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The framing of these rows is sound, so the walk accepts them and the fault is left for the
  // body readers to find. For example, the 1 in 0x81 promises a 24-byte report block, but only the
  // 4-byte SSRC follows. In the chunk without end, a 2-byte item of type 2 fills the last word, so
  // a reader that skips it in search of the CNAME finds no terminator.
  const Case cases[] = {
      {"RR claiming one block", {0x81, 0xc9, 0x00, 0x01, 1, 2, 3, 4}},
      {"SR without sender info", {0x80, 0xc8, 0x00, 0x01, 1, 2, 3, 4}},
      {"SDES item past the chunk", {0x81, 0xca, 0x00, 0x02, 1, 2, 3, 4, 0x01, 0x09, 'a', 'b'}},
      {"SDES chunk without end", {0x81, 0xca, 0x00, 0x02, 1, 2, 3, 4, 0x02, 0x02, 'a', 'b'}},
      {"BYE of two, one SSRC", {0x82, 0xcb, 0x00, 0x01, 1, 2, 3, 4}},
      {"APP without name", {0x80, 0xcc, 0x00, 0x01, 1, 2, 3, 4}},
      {"NACK without media SSRC", {0x81, 0xcd, 0x00, 0x01, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    RTCPStatus last;
    const auto packets = walk(c.bytes.data(), c.bytes.size(), &last);
    ASSERT_EQ(packets.size(), 1u) << c.what;
    const RTCPPacketView& v = packets[0];
    RTCPSenderInfo info{};
    RTCPReportBlock block{};
    unsigned int n = 0;
    uint32_t a = 0, b = 0;
    const uint8_t* p = nullptr;
    size_t len = 0;
    char name[4];
    // A type without a case below keeps this value and so fails the expectation, instead of
    // slipping through unread.
    RTCPStatus status = RTCP_WRONG_TYPE;
    switch (v.type) {
      case RTCP_PT_SR: status = rtcpReadSenderReport(v, &info, &block, 1, &n); break;
      case RTCP_PT_RR: status = rtcpReadReceiverReport(v, &a, &block, 1, &n); break;
      case RTCP_PT_SDES: status = rtcpReadCname(v, &a, &p, &len); break;
      case RTCP_PT_BYE: status = rtcpReadBye(v, &a); break;
      case RTCP_PT_APP: status = rtcpReadApp(v, &a, name, &p, &len); break;
      case RTCP_PT_RTPFB: status = rtcpReadGenericNack(v, &a, &b, &n); break;
    }
    EXPECT_EQ(status, RTCP_SHORT_BODY) << c.what << ": " << rtcpStatusText(status);
  }
}

TEST(RtcpBuilders, OutputThatDoesNotFitWritesNothing) {
  uint8_t out[64];
  // The fill pattern shows up partial writes: a builder that stored its header before checking the
  // room would leave bytes other than 0x5a.
  memset(out, 0x5a, sizeof out);
  const RTCPNackRange range{1, 0};
  const RTCPReportBlock block{};
  // One byte short: a report with one block takes 8 + 24 = 32. The SR (28) and the two NACKs (16
  // each) below are likewise offered one byte too few.
  EXPECT_EQ(rtcpWriteReceiverReport(out, 31, 1, &block, 1), 0u);
  EXPECT_EQ(rtcpWriteSenderReport(out, 27, RTCPSenderInfo{}, nullptr, 0), 0u);
  EXPECT_EQ(rtcpWriteCname(out, 11, 1, "abc", 3), 0u);
  // The SDES item length is a single byte, so 256 cannot be expressed. The text passed is far
  // shorter than that, so the refusal has to come before any of it is copied.
  EXPECT_EQ(rtcpWriteCname(out, sizeof out, 1, "x", 256), 0u);
  EXPECT_EQ(rtcpWriteRangeNack(out, 15, 1, &range, 1), 0u);
  EXPECT_EQ(rtcpWriteGenericNack(out, 15, 1, 2, &range, 1), 0u);
  for (uint8_t b : out) ASSERT_EQ(b, 0x5a);
  // A CNAME that fills its last word exactly still gets a terminating null word.
  EXPECT_EQ(rtcpWriteCname(out, sizeof out, 1, "ab", 2), 16u);
  // 8 + 2 + 2 bytes end exactly on a word boundary, so the terminator takes a whole further word
  // and the total is 16. This byte held 0x5a until now, so a zero proves it was written.
  EXPECT_EQ(out[12], 0);
}

}  // namespace
