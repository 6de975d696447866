// SMPTE 2022-1 FEC against GStreamer: its encoder's media and FEC, recorded on the wire, given
// to our decoder with seeded losses; our encoder's FEC next to GStreamer's for the same media.
// "Recoverable" is computed from the recorded FEC headers and the dropped set by a set-based
// oracle, not taken from the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "ChildProcess.h"
#include "DatagramRelay.h"
#include "FecOracle.h"
#include "FecPeers.h"
#include "FecRelay.h"
#include "PeerMedia.h"
#include "repair/RTPFec.h"
#include "repair/RTPFecMatrix.h"

namespace {

using namespace std::chrono_literals;
using android::RTPFecDirection;
using Bytes = std::vector<uint8_t>;

struct MatrixCase {
  const char* name;
  unsigned columns, rows;
  bool rowFec;
};

void PrintTo(const MatrixCase& c, std::ostream* out) {
  *out << c.name;
}

uint16_t sequenceOf(const Bytes& packet) {
  return static_cast<uint16_t>((packet[2] << 8) | packet[3]);
}

// The packets a FEC packet protects, read off its bytes as GStreamer wrote them.
std::vector<uint16_t> protectedBy(const Bytes& fec) {
  uint16_t base = static_cast<uint16_t>((fec[12] << 8) | fec[13]);
  unsigned offset = fec[25], count = fec[26];
  std::vector<uint16_t> members;
  for (unsigned k = 0; k < count; ++k)
    members.push_back(static_cast<uint16_t>(base + k * offset));
  return members;
}

// Where GStreamer's column FEC packets start, as offsets from the first media packet: it sends
// a column's FEC once the column's last row is sent, so a partial last matrix completes the
// columns its last row reaches (2385 packets with L=20, D=5: 23 matrices and 5 columns of the
// 24th, 465 column FEC packets). Read off its wire for L=20 D=5, L=10 D=10, L=5 D=5, L=4 D=6
// with streams cut at 2057 to 2300 packets.
std::vector<size_t> completedColumnBases(size_t media, unsigned columns, unsigned rows) {
  const size_t lastRow = size_t{columns} * (rows - 1);
  std::vector<size_t> bases;
  for (size_t i = 0; i < media; ++i) {
    if (i % (size_t{columns} * rows) >= lastRow)
      bases.push_back(i - lastRow);
  }
  return bases;
}

class Rebuilt : public android::RTPFecRecoveredOutput, public android::RTPFecEncoderOutput {
 public:
  void onRecovered(const uint8_t* packet, size_t length, RTPFecDirection) override {
    Bytes p(packet, packet + length);
    EXPECT_EQ(packets.count(sequenceOf(p)), 0u) << "rebuilt twice";
    packets[sequenceOf(p)] = p;
  }
  void onFecPacket(RTPFecDirection direction, const uint8_t* packet, size_t length) override {
    (direction == RTPFecDirection::COLUMN ? columns : rows).emplace_back(packet, packet + length);
  }
  std::map<uint16_t, Bytes> packets;
  std::vector<Bytes> columns, rows;
};

class GStreamerEncoder : public testing::TestWithParam<MatrixCase> {};

TEST_P(GStreamerEncoder, OurDecoderRebuildsEveryRecoverablePacketByteExact) {
  const MatrixCase& m = GetParam();
  std::string why;
  if (!fec_peers::gstreamerHasFec(&why))
    GTEST_SKIP() << why;
  std::string error;
  const std::string dir = peers::testWorkDir();
  const std::string media = fec_peers::longTestStream(dir, &error);
  ASSERT_FALSE(media.empty()) << error;

  FecRelay capture;
  ASSERT_TRUE(capture.open(0));
  ChildProcess encoder;
  ASSERT_TRUE(encoder.start(
      fec_peers::gstreamerEncoderCommand(media, capture.port(), m.columns, m.rows, m.rowFec),
      dir + "/enc.out", dir + "/enc.err"));
  ASSERT_TRUE(encoder.waitFor(60s)) << encoder.commandLine() << " did not finish";
  ASSERT_EQ(encoder.exitCode(), 0)
      << encoder.commandLine() << ": " << readTextFile(dir + "/enc.err");
  ASSERT_TRUE(capture.waitUntilQuiet(100ms, 5s)) << "nothing arrived";
  capture.stop();
  const std::vector<FecDatagram> wire = capture.datagrams();

  // The media in sequence order, each FEC packet placed after the last packet it protects:
  // where GStreamer makes it. (The relay reads the three sockets in turn, so the order it saw
  // across them says nothing; FEC racing ahead of media is a case of the unit tests.)
  std::vector<Bytes> sent;
  std::vector<Bytes> columnFec, rowFec;
  for (const FecDatagram& d : wire) {
    if (d.stream == FEC_MEDIA)
      sent.push_back(d.bytes);
    if (d.stream == FEC_COLUMN)
      columnFec.push_back(d.bytes);
    if (d.stream == FEC_ROW)
      rowFec.push_back(d.bytes);
  }
  ASSERT_FALSE(sent.empty());
  const uint16_t first = sequenceOf(sent.front());
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sequenceOf(sent[i]), static_cast<uint16_t>(first + i))
        << "lost or reordered on loopback";
  }
  const size_t matrices = sent.size() / (m.columns * m.rows);
  ASSERT_GE(matrices, 15u);
  // 2385 media packets with L=20, D=5 once failed here: a constant matrices * L said 460 column
  // FEC packets where GStreamer rightly sent 465.
  const std::vector<size_t> wantColumnBases = completedColumnBases(sent.size(), m.columns, m.rows);
  std::vector<size_t> columnBases;
  for (const Bytes& f : columnFec)
    columnBases.push_back(static_cast<uint16_t>(protectedBy(f).front() - first));
  std::sort(columnBases.begin(), columnBases.end());
  EXPECT_EQ(columnFec.size(), wantColumnBases.size());
  EXPECT_EQ(columnBases, wantColumnBases);
  // A row FEC goes out with each complete row, of a last matrix left incomplete too.
  EXPECT_EQ(rowFec.size(), m.rowFec ? sent.size() / m.columns : 0u);
  struct Feed {
    FecStream stream;
    const Bytes* bytes;
  };
  std::vector<std::vector<Feed>> fecAfter(sent.size());
  for (const auto* list : {&columnFec, &rowFec}) {
    for (const Bytes& f : *list) {
      size_t last = static_cast<uint16_t>(protectedBy(f).back() - first);
      ASSERT_LT(last, sent.size());
      fecAfter[last].push_back(Feed{list == &columnFec ? FEC_COLUMN : FEC_ROW, &f});
    }
  }
  std::vector<Feed> feed;
  for (size_t i = 0; i < sent.size(); ++i) {
    feed.push_back(Feed{FEC_MEDIA, &sent[i]});
    for (const Feed& f : fecAfter[i])
      feed.push_back(f);
  }

  // Our encoder, given the same media in the same order, writes the same FEC: the header and
  // parity byte for byte, and the P, X, CC and M recovery bits of the RTP header.
  Rebuilt ours;
  android::RTPFecEncoder encode;
  ASSERT_TRUE(encode.init(m.columns, m.rows, m.rowFec));
  for (const Bytes& p : sent)
    encode.protect(p.data(), p.size(), &ours);
  auto sameFec = [](const std::vector<Bytes>& theirs, const std::vector<Bytes>& mine,
                    const char* kind) {
    ASSERT_EQ(theirs.size(), mine.size()) << kind;
    for (size_t i = 0; i < theirs.size(); ++i) {
      ASSERT_EQ(theirs[i].size(), mine[i].size()) << kind << " " << i;
      EXPECT_EQ(theirs[i][0] & 0x3F, mine[i][0] & 0x3F) << kind << " " << i;
      EXPECT_EQ(theirs[i][1] & 0x80, mine[i][1] & 0x80) << kind << " " << i;
      EXPECT_TRUE(std::equal(theirs[i].begin() + 12, theirs[i].end(), mine[i].begin() + 12))
          << kind << " FEC packet " << i << " differs past the RTP header";
    }
  };
  sameFec(columnFec, ours.columns, "column");
  sameFec(rowFec, ours.rows, "row");

  // Seeded losses of media and FEC alike, random and in bursts.
  struct Loss {
    double rate;
    unsigned burst;
  };
  size_t rebuiltTotal = 0;
  for (const Loss loss : {Loss{0.01, 1}, Loss{0.05, 1}, Loss{0.01, 5}, Loss{0.005, 15}}) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      const std::vector<bool> dropped = fec_oracle::seededDrops(
          feed.size(), loss.rate, loss.burst, seed * 131 + m.columns * 7 + m.rows);
      std::set<uint16_t> lost;
      std::vector<std::vector<uint16_t>> groups;
      for (size_t i = 0; i < feed.size(); ++i) {
        if (feed[i].stream == FEC_MEDIA && dropped[i])
          lost.insert(sequenceOf(*feed[i].bytes));
        if (feed[i].stream != FEC_MEDIA && !dropped[i])
          groups.push_back(protectedBy(*feed[i].bytes));
      }
      const std::set<uint16_t> recoverable = fec_oracle::recoverable(groups, lost);

      android::RTPFecDecoder decoder;
      Rebuilt out;
      decoder.setOutput(&out);
      uint64_t at = 0;
      for (size_t i = 0; i < feed.size(); ++i) {
        at += 500;
        if (dropped[i])
          continue;
        const Bytes& d = *feed[i].bytes;
        if (feed[i].stream == FEC_MEDIA) {
          decoder.addMedia(d.data(), d.size(), at);
        } else {
          EXPECT_TRUE(decoder.addFec(
              d.data(), d.size(), at,
              feed[i].stream == FEC_COLUMN ? RTPFecDirection::COLUMN : RTPFecDirection::ROW));
        }
      }
      std::set<uint16_t> got;
      for (const auto& p : out.packets) {
        got.insert(p.first);
        EXPECT_EQ(p.second, sent[static_cast<uint16_t>(p.first - first)])
            << m.name << ": sequence " << p.first << " rebuilt wrong";
      }
      EXPECT_EQ(got, recoverable) << m.name << " loss " << loss.rate << " burst " << loss.burst
                                  << " seed " << seed << ": " << lost.size() << " lost";
      const auto& stats = decoder.statistics();
      EXPECT_EQ(stats.recoveredByColumn + stats.recoveredByRow, got.size());
      EXPECT_EQ(stats.fecInvalid, 0u);
      EXPECT_EQ(stats.columns, m.columns);
      EXPECT_EQ(stats.rows, m.rows);
      rebuiltTotal += got.size();
    }
  }
  EXPECT_GT(rebuiltTotal, 0u);
  std::cout << "[ fec      ] " << m.name << ": " << sent.size() << " media packets, "
            << columnFec.size() << " column and " << rowFec.size() << " row FEC packets; "
            << rebuiltTotal << " rebuilt over 16 loss patterns" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Matrices,
                         GStreamerEncoder,
                         testing::Values(MatrixCase{"L5D5", 5, 5, true},
                                         MatrixCase{"L10D10", 10, 10, true},
                                         MatrixCase{"L20D5", 20, 5, true},
                                         MatrixCase{"L10D10ColumnOnly", 10, 10, false}),
                         [](const testing::TestParamInfo<MatrixCase>& p) {
                           return std::string(p.param.name);
                         });

struct SendCase {
  const char* name;
  const char* matrix;
  bool columnOnly;
  unsigned columns, rows;
};

void PrintTo(const SendCase& c, std::ostream* out) {
  *out << c.name;
}

class OurSender : public testing::TestWithParam<SendCase> {};

// rtpts send --fec through a relay that drops seeded media and FEC packets, into GStreamer's
// rtpst2022-1-fecdec: what it outputs must be the sent packets, byte for byte, and hold every
// packet the FEC that got through can rebuild. (It also outputs a packet it rebuilt before the
// original came, and the original then: the count is of distinct packets.) Our decoder, given
// the same datagrams in the order the relay read them, must rebuild the same.
TEST_P(OurSender, GStreamerDecoderRebuildsEveryRecoverablePacket) {
  const SendCase& c = GetParam();
  std::string why;
  if (!fec_peers::gstreamerHasFec(&why))
    GTEST_SKIP() << why;
  if (!isExecutable(RTPTS_TOOL))
    GTEST_SKIP() << "the rtpts tool is not built here";
  const std::string dir = peers::testWorkDir();
  std::string error;
  const std::string media = fec_peers::longTestStream(dir, &error);
  ASSERT_FALSE(media.empty()) << error;

  DatagramRelay output;
  ASSERT_TRUE(output.open(0));
  const int decoderPort = freeFecPortBase();
  ASSERT_NE(decoderPort, 0);
  ChildProcess decoder;
  ASSERT_TRUE(decoder.start(fec_peers::gstreamerDecoderCommand(decoderPort, output.port()),
                            dir + "/dec.out", dir + "/dec.err"));
  for (int offset : {0, 2, 4}) {
    ASSERT_TRUE(waitUntilUdpPortBound(decoderPort + offset, 20s))
        << decoder.commandLine() << ": " << readTextFile(dir + "/dec.err");
  }
  // The first media packet always passes: a decoder locks onto the stream with it.
  const FecDropPlan drops = seededFecDrops(1234, 4000, 2000, 0.02, 700, c.columns, 0.02);
  FecRelay relay;
  ASSERT_TRUE(relay.open(decoderPort, drops));

  std::vector<std::string> send = {RTPTS_TOOL, "send", media, "--to",
                                   "127.0.0.1:" + std::to_string(relay.port()), "--rate", "20",
                                   "--fec", c.matrix,
                                   // GStreamer's decoder gives every packet it rebuilds SSRC 0
                                   // (its encoder takes no other).
                                   "--ssrc", "0"};
  if (c.columnOnly)
    send.push_back("--fec-column-only");
  ASSERT_EQ(peers::runToCompletion(send, dir, "send", 60s), 0) << readTextFile(dir + "/send.err");
  EXPECT_NE(readTextFile(dir + "/send.err")
                .find("rtpts send: FEC L=" + std::to_string(c.columns) +
                      " D=" + std::to_string(c.rows) + ": "),
            std::string::npos)
      << readTextFile(dir + "/send.err");
  ASSERT_TRUE(relay.waitUntilQuiet(200ms, 10s));
  relay.stop();
  output.waitUntilQuiet(500ms, 10s);
  decoder.stop();
  output.stop();

  std::map<uint16_t, Bytes> sent;
  std::set<uint16_t> lost;
  std::vector<std::vector<uint16_t>> groups;
  const std::vector<FecDatagram> wire = relay.datagrams();
  for (const FecDatagram& d : wire) {
    if (d.stream == FEC_MEDIA) {
      sent[sequenceOf(d.bytes)] = d.bytes;
      if (d.dropped)
        lost.insert(sequenceOf(d.bytes));
    } else if (!d.dropped) {
      groups.push_back(protectedBy(d.bytes));
    }
  }
  ASSERT_GE(sent.size(), 2000u);
  ASSERT_FALSE(lost.empty());
  const std::set<uint16_t> recoverable = fec_oracle::recoverable(groups, lost);

  std::set<uint16_t> gstRebuilt, gstDistinct;
  size_t gstPackets = 0;
  for (const CapturedDatagram& d : output.datagrams()) {
    const uint16_t s = sequenceOf(d.bytes);
    ASSERT_TRUE(sent.count(s)) << "GStreamer output a packet never sent: " << s;
    EXPECT_EQ(d.bytes, sent[s]) << "sequence " << s << (lost.count(s) ? " (rebuilt)" : "");
    if (lost.count(s))
      gstRebuilt.insert(s);
    gstDistinct.insert(s);
    ++gstPackets;
  }
  std::cout << "[ fec      ] GStreamer output " << gstPackets << " packets, " << gstDistinct.size()
            << " distinct" << std::endl;
  std::set<uint16_t> gstMissed;
  for (uint16_t s : recoverable) {
    if (!gstRebuilt.count(s))
      gstMissed.insert(s);
  }
  EXPECT_EQ(gstDistinct.size(), sent.size() - lost.size() + gstRebuilt.size());
  EXPECT_TRUE(gstMissed.empty()) << gstMissed.size()
                                 << " recoverable packets GStreamer did not rebuild";

  // The same datagrams, in the order they reached the relay, through our decoder.
  android::RTPFecDecoder ours;
  Rebuilt out;
  ours.setOutput(&out);
  const auto start = wire.front().arrival;
  for (const FecDatagram& d : wire) {
    if (d.dropped)
      continue;
    const uint64_t at = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(d.arrival - start).count());
    if (d.stream == FEC_MEDIA) {
      ours.addMedia(d.bytes.data(), d.bytes.size(), at);
    } else {
      ours.addFec(d.bytes.data(), d.bytes.size(), at,
                  d.stream == FEC_COLUMN ? RTPFecDirection::COLUMN : RTPFecDirection::ROW);
    }
  }
  std::set<uint16_t> ourRebuilt;
  for (const auto& p : out.packets) {
    EXPECT_EQ(p.second, sent[p.first]) << "our rebuild of " << p.first;
    if (lost.count(p.first))
      ourRebuilt.insert(p.first);
  }
  EXPECT_EQ(ourRebuilt, recoverable);
  std::cout << "[ fec      ] " << c.name << ": " << sent.size() << " sent, " << lost.size()
            << " dropped, " << recoverable.size() << " recoverable in theory; GStreamer rebuilt "
            << gstRebuilt.size() << ", rtpts " << ourRebuilt.size() << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Matrices,
                         OurSender,
                         testing::Values(SendCase{"L10D10", "10,10", false, 10, 10},
                                         SendCase{"L5D5", "5,5", false, 5, 5},
                                         SendCase{"L20D5ColumnOnly", "20,5", true, 20, 5}),
                         [](const testing::TestParamInfo<SendCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
