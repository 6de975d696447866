// rtpts send's FEC under its own impairments: the FEC covers the packets --loss drops and
// --reorder delays, so a decoder rebuilds every dropped packet the matrix allows, with the
// file's bytes. Judged on what the relay recorded, against the sender's plan of drops.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "FecOracle.h"
#include "FecRelay.h"
#include "PeerMedia.h"
#include "repair/RTPFecMatrix.h"
#include "TSInput.h"
#include "TSSender.h"
#include "rtp_packet.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Sends the sample file through a recording relay, once with column and row FEC and once with
// columns alone, and then replays the record into a decoder in the same process. The sender's
// report supplies the sequence numbers it dropped, and the FEC datagrams in the record supply the
// groups. From these two the oracle works out which packets must come back. The class here
// collects what the decoder rebuilds, keyed by sequence number, for comparison with the file's
// bytes.
class Rebuilt : public android::RTPFecRecoveredOutput {
 public:
  void onRecovered(const uint8_t* packet, size_t length, android::RTPFecDirection) override {
    packets[static_cast<uint16_t>((packet[2] << 8) | packet[3])] = Bytes(packet, packet + length);
  }
  std::map<uint16_t, Bytes> packets;
};

TEST(FecSender, ProtectsDroppedAndReorderedPacketsSoThatTheyCanBeRebuilt) {
  const Bytes file = peers::readBinaryFile(RTPTS_SAMPLE_PATH);
  ASSERT_FALSE(file.empty());
  for (const bool rowFec : {true, false}) {
    SCOPED_TRACE(rowFec ? "column and row FEC" : "column FEC only");
    FecRelay relay;
    ASSERT_TRUE(relay.open(0));
    rtpts::TSInput input;
    std::string error;
    ASSERT_TRUE(input.open(RTPTS_SAMPLE_PATH, false, &error)) << error;
    rtpts::SendOptions options;
    options.host = "127.0.0.1";
    options.port = static_cast<uint16_t>(relay.port());
    options.impairments.lossPercent = 3;
    options.impairments.reorderPercent = 2;
    options.impairments.duplicatePercent = 1;
    options.impairments.seed = 77;
    options.randomStart = false;
    // Paced: unpaced, the relay reads the three sockets in turn from a deep media backlog, and
    // the FEC it records runs hundreds of packets ahead of the media.
    options.rateMbitPerS = 30;
    options.fec.columns = 6;
    options.fec.rows = 4;
    options.fec.rowFec = rowFec;
    rtpts::SendReport report;
    ASSERT_TRUE(rtpts::sendTransportStream(input, options, &report, &error)) << error;
    // Datagrams may still be queued in the relay's sockets when the send call returns, so stopping
    // at once could cut the record short and upset the counts below.
    ASSERT_TRUE(relay.waitUntilQuiet(200ms, 10s));
    relay.stop();

    // Integer division: a matrix left unfinished at the end gets no column FEC, but its complete
    // rows still get row FEC. With 100 packets that makes 4 matrices, 24 column packets and 16 row
    // packets.
    const size_t matrices = report.packets / 24;
    EXPECT_EQ(report.fecColumnPackets, matrices * 6);
    EXPECT_EQ(report.fecRowPackets, rowFec ? report.packets / 6 : 0u);
    std::set<uint16_t> lost;
    for (size_t index : report.impairments.droppedIndices) {
      // The cast wraps as RTP numbering does: first 65530 and index 10 give 4.
      lost.insert(static_cast<uint16_t>(report.firstSequence + index));
    }
    ASSERT_GT(lost.size(), 10u);
    std::vector<std::vector<uint16_t>> groups;
    size_t columns = 0, rows = 0;
    android::RTPFecDecoder decoder;
    Rebuilt out;
    decoder.setOutput(&out);
    // A counter stands in for arrival time, so the decoder sees the same even spacing however fast
    // the machine ran.
    uint64_t at = 0;
    for (const FecDatagram& d : relay.datagrams()) {
      at += 300;
      if (d.stream == FEC_MEDIA) {
        decoder.addMedia(d.bytes.data(), d.bytes.size(), at);
        continue;
      }
      (d.stream == FEC_COLUMN ? columns : rows)++;
      // The FEC header follows the 12-byte RTP header: base number at 12, step at 25, member count
      // at 26. A column with base 100, step 6 and count 4 protects 100, 106, 112 and 118.
      const uint16_t base = static_cast<uint16_t>((d.bytes[12] << 8) | d.bytes[13]);
      std::vector<uint16_t> members;
      for (unsigned k = 0; k < d.bytes[26]; ++k)
        members.push_back(static_cast<uint16_t>(base + k * d.bytes[25]));
      groups.push_back(members);
      EXPECT_TRUE(decoder.addFec(d.bytes.data(), d.bytes.size(), at,
                                 d.stream == FEC_COLUMN ? android::RTPFecDirection::COLUMN
                                                        : android::RTPFecDirection::ROW));
    }
    EXPECT_EQ(columns, report.fecColumnPackets);
    EXPECT_EQ(rows, report.fecRowPackets);
    const std::set<uint16_t> recoverable = fec_oracle::recoverable(groups, lost);
    ASSERT_FALSE(recoverable.empty());
    EXPECT_EQ(decoder.statistics().fecInvalid, 0u);
    EXPECT_EQ(decoder.statistics().fecLate, 0u);
    // One-way check: further packets in the output do not fail the test.
    for (uint16_t s : recoverable) {
      ASSERT_TRUE(out.packets.count(s)) << "dropped packet " << s << " not rebuilt";
      const Bytes& p = out.packets[s];
      // Undoes the wrap above: 4 less 65530 is index 10 again.
      const size_t index = static_cast<uint16_t>(s - report.firstSequence);
      const size_t from = index * android::RTP_PAYLOAD_SIZE;
      ASSERT_LT(from, file.size());
      // The file's last packet may be short, so the end is clamped to the file size.
      const Bytes payload(file.begin() + from,
                          file.begin() + std::min(file.size(), from + android::RTP_PAYLOAD_SIZE));
      ASSERT_GE(p.size(), 12u);
      EXPECT_EQ(Bytes(p.begin() + 12, p.end()), payload) << "payload of " << s;
      EXPECT_EQ((uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11],
                report.ssrc);
      // Marker bit clear and payload type 33, MPEG transport stream.
      EXPECT_EQ(p[1], 33);
    }
    std::cout << "[ fec      ] " << report.packets << " packets, " << lost.size() << " dropped, "
              << recoverable.size() << " recoverable, " << out.packets.size() << " rebuilt"
              << std::endl;
  }
}

}  // namespace
