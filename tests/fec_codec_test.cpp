// SMPTE 2022-1 FEC: the header parser on bytes GStreamer put on the wire, the encoder and the
// decoder over random matrices and losses judged by a set-based oracle, refusals and their
// messages, the matrix in use and the wait for FEC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "FecOracle.h"
#include "LogCapture.h"
#include "repair/RTPFec.h"
#include "repair/RTPFecMatrix.h"
#include "mm_test.h"

namespace {

using android::RTPFecCheck;
using android::RTPFecDecoder;
using android::RTPFecDirection;
using android::RTPFecEncoder;
using android::RTPFecPacket;
using Bytes = std::vector<uint8_t>;

// A column FEC packet from GStreamer's rtpst2022-1-fecenc (columns=5 rows=4), parity cut short.
constexpr uint8_t kGstColumnFec[] = {
    0x80, 0x60, 0x00, 0x03,  // V=2, P/X/CC/M recovery 0, PT 96, FEC sequence 3
    0x58, 0x94, 0xf2, 0xad,  // timestamp
    0x00, 0x00, 0x00, 0x00,  // SSRC 0
    0x64, 0xa7, 0x06, 0x88,  // SNBase 0x64a7, length recovery 0x0688
    0x80, 0x00, 0x00, 0x00,  // E=1, PT recovery 0 (an even count of PT 33), mask 0
    0x00, 0x00, 0x6c, 0x3d,  // TS recovery
    0x00, 0x05, 0x04, 0x00,  // N=0 D=0 (column) type 0 index 0, offset L=5, NA D=4, ext 0
    0xde, 0xad, 0xbe, 0xef,  // parity
};
// A row FEC packet from the same run.
constexpr uint8_t kGstRowFec[] = {
    0x80, 0x60, 0x00, 0x01, 0x58, 0x94, 0xba, 0x47,
    0x00, 0x00, 0x00, 0x00, 0x64, 0xa9, 0x05, 0x24,  // SNBase 0x64a9, length recovery 1316
    0xa1, 0x00, 0x00, 0x00,                          // E=1, PT recovery 33 (five times PT 33)
    0x58, 0x94, 0xba, 0x47,                          // TS recovery
    0x40, 0x01, 0x05, 0x00,                          // D=1 (row), offset 1, NA L=5
    0x01, 0x02,
};

TEST(FecHeader, ParsesWhatGStreamerSends) {
  RTPFecPacket column;
  ASSERT_EQ(android::parseFecPacket(kGstColumnFec, sizeof kGstColumnFec, &column), RTPFecCheck::OK);
  EXPECT_EQ(column.sequence, 3);
  EXPECT_EQ(column.snBase, 0x64a7);
  EXPECT_EQ(column.lengthRecovery, 0x0688);
  EXPECT_EQ(column.byte1Recovery, 0);
  EXPECT_EQ(column.tsRecovery, 0x6c3du);
  EXPECT_EQ(column.direction, RTPFecDirection::COLUMN);
  EXPECT_EQ(column.offset, 5);
  EXPECT_EQ(column.count, 4);
  EXPECT_EQ(column.parityLength, 4u);
  EXPECT_EQ(column.parity, kGstColumnFec + 28);
  EXPECT_TRUE(column.protects(0x64a7 + 15));
  EXPECT_FALSE(column.protects(0x64a7 + 20));
  EXPECT_FALSE(column.protects(0x64a7 + 3));

  RTPFecPacket row;
  ASSERT_EQ(android::parseFecPacket(kGstRowFec, sizeof kGstRowFec, &row), RTPFecCheck::OK);
  EXPECT_EQ(row.direction, RTPFecDirection::ROW);
  EXPECT_EQ(row.snBase, 0x64a9);
  EXPECT_EQ(row.lengthRecovery, 1316);
  EXPECT_EQ(row.byte1Recovery, 33);
  EXPECT_EQ(row.offset, 1);
  EXPECT_EQ(row.count, 5);
}

TEST(FecHeader, RefusesEachBadFieldAndLeavesTheOutputAlone) {
  struct Case {
    const char* what;
    size_t at;  // byte to set in the column fixture
    uint8_t value;
    RTPFecCheck expected;
  } cases[] = {
      {"version 1", 0, 0x40, RTPFecCheck::VERSION},
      {"E clear", 16, 0x00, RTPFecCheck::NOT_EXTENDED},
      {"mask bit", 19, 0x01, RTPFecCheck::MASK},
      {"N set", 24, 0x80, RTPFecCheck::HEADER_EXTENSION},
      {"type 1", 24, 0x08, RTPFecCheck::TYPE},
      {"index 1", 24, 0x01, RTPFecCheck::INDEX},
      {"SNBase ext", 27, 0x01, RTPFecCheck::SNBASE_EXT},
      {"L 0", 25, 0, RTPFecCheck::COLUMN_SHAPE},
      {"L 21", 25, 21, RTPFecCheck::COLUMN_SHAPE},
      {"D 3", 26, 3, RTPFecCheck::COLUMN_SHAPE},
      {"D 21", 26, 21, RTPFecCheck::COLUMN_SHAPE},
      {"L*D 120 (L 6, D 20)", 26, 20, RTPFecCheck::COLUMN_SHAPE},  // with L=6 below
      {"row offset 2", 24, 0x40, RTPFecCheck::ROW_SHAPE},          // with offset 2 below
  };
  for (const Case& c : cases) {
    Bytes bytes(kGstColumnFec, kGstColumnFec + sizeof kGstColumnFec);
    bytes[c.at] = c.value;
    if (c.expected == RTPFecCheck::COLUMN_SHAPE && c.at == 26 && c.value == 20)
      bytes[25] = 6;
    if (c.expected == RTPFecCheck::ROW_SHAPE)
      bytes[25] = 2;
    RTPFecPacket out;
    out.snBase = 0x1234;
    EXPECT_EQ(android::parseFecPacket(bytes.data(), bytes.size(), &out), c.expected) << c.what;
    EXPECT_EQ(out.snBase, 0x1234) << c.what;
  }
  RTPFecPacket out;
  EXPECT_EQ(android::parseFecPacket(kGstColumnFec, 28, &out), RTPFecCheck::PAYLOAD);
  EXPECT_EQ(android::parseFecPacket(kGstColumnFec, 27, &out), RTPFecCheck::TOO_SHORT);
  // L*D at the limit is fine: 5 x 20.
  Bytes edge(kGstColumnFec, kGstColumnFec + sizeof kGstColumnFec);
  edge[26] = 20;
  EXPECT_EQ(android::parseFecPacket(edge.data(), edge.size(), &out), RTPFecCheck::OK);
}

TEST(FecEncoder, RefusesMatricesOutsideTheLimits) {
  RTPFecEncoder encoder;
  EXPECT_FALSE(encoder.init(0, 10, true));
  EXPECT_FALSE(encoder.init(21, 4, true));
  EXPECT_FALSE(encoder.init(10, 3, true));
  EXPECT_FALSE(encoder.init(4, 21, true));
  EXPECT_FALSE(encoder.init(11, 10, true));
  EXPECT_TRUE(encoder.init(20, 5, true));
  EXPECT_TRUE(encoder.init(1, 4, false));
}

// Media packets with every header field a rebuild must restore: CSRCs, an extension, padding,
// the marker, various sizes and timestamps.
Bytes randomMediaPacket(std::mt19937& rng, uint16_t sequence, uint32_t ssrc) {
  std::uniform_int_distribution<int> byte(0, 255);
  unsigned csrcs = rng() % 3;
  bool extension = rng() % 4 == 0;
  bool marker = rng() % 2 == 0;
  size_t payload = 1 + rng() % 1316;
  unsigned padding = rng() % 5 == 0 ? 1 + rng() % 8 : 0;
  Bytes p(12);
  p[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) | csrcs);
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 33);
  p[2] = static_cast<uint8_t>(sequence >> 8);
  p[3] = static_cast<uint8_t>(sequence);
  for (int i = 4; i < 8; ++i)
    p[i] = static_cast<uint8_t>(byte(rng));
  for (int i = 0; i < 4; ++i)
    p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (unsigned i = 0; i < 4 * csrcs; ++i)
    p.push_back(static_cast<uint8_t>(byte(rng)));
  if (extension) {
    unsigned words = rng() % 3;
    for (uint8_t b : {uint8_t{0xBE}, uint8_t{0xDE}, uint8_t{0}, static_cast<uint8_t>(words)})
      p.push_back(b);
    for (unsigned i = 0; i < 4 * words; ++i)
      p.push_back(static_cast<uint8_t>(byte(rng)));
  }
  for (size_t i = 0; i < payload; ++i)
    p.push_back(static_cast<uint8_t>(byte(rng)));
  for (unsigned i = 1; i < padding; ++i)
    p.push_back(0);
  if (padding)
    p.push_back(static_cast<uint8_t>(padding));
  return p;
}

struct Datagram {
  bool fec;
  RTPFecDirection direction;
  Bytes bytes;
};

class Collect : public android::RTPFecEncoderOutput, public android::RTPFecRecoveredOutput {
 public:
  void onFecPacket(RTPFecDirection direction, const uint8_t* packet, size_t length) override {
    wire->push_back(Datagram{true, direction, Bytes(packet, packet + length)});
  }
  void onRecovered(const uint8_t* packet, size_t length, RTPFecDirection by) override {
    uint16_t sequence = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
    EXPECT_EQ(rebuilt.count(sequence), 0u) << "rebuilt twice: " << sequence;
    rebuilt[sequence] = Bytes(packet, packet + length);
    last = sequence;
    by == RTPFecDirection::COLUMN ? ++byColumn : ++byRow;
  }
  std::vector<Datagram>* wire = nullptr;
  std::map<uint16_t, Bytes> rebuilt;
  uint16_t last = 0;
  size_t byColumn = 0;
  size_t byRow = 0;
};

struct RoundTrip {
  const char* name;
  unsigned columns, rows;
  bool rowFec;
  double loss;     // of media and FEC packets alike
  unsigned burst;  // each loss takes this many packets in a row
  bool reorder;    // neighbours swapped now and then
};

void PrintTo(const RoundTrip& t, std::ostream* out) {
  *out << t.name;
}

class FecRoundTrip : public testing::TestWithParam<RoundTrip> {};

// Every packet the received FEC can rebuild in theory comes back byte for byte, nothing else
// comes back, and what stays lost is counted once it leaves the window.
TEST_P(FecRoundTrip, RebuildsExactlyWhatTheMatrixAllows) {
  const RoundTrip& t = GetParam();
  constexpr unsigned kMatrices = 12;
  const unsigned count = kMatrices * t.columns * t.rows;
  size_t totalRebuilt = 0, totalRecoverable = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed * 7919 + t.columns);
    const uint16_t first = static_cast<uint16_t>(65536 - count / 2);  // wraps mid-stream
    const uint32_t ssrc = 0x5eed0000u + seed;
    std::vector<Datagram> wire;
    std::map<uint16_t, Bytes> media;
    Collect sink;
    sink.wire = &wire;
    RTPFecEncoder encoder;
    ASSERT_TRUE(encoder.init(t.columns, t.rows, t.rowFec));
    for (unsigned i = 0; i < count; ++i) {
      uint16_t sequence = static_cast<uint16_t>(first + i);
      media[sequence] = randomMediaPacket(rng, sequence, ssrc);
      wire.push_back(Datagram{false, RTPFecDirection::COLUMN, media[sequence]});
      ASSERT_TRUE(encoder.protect(media[sequence].data(), media[sequence].size(), &sink));
    }
    // The first datagram always arrives: the decoder learns the source from it.
    std::vector<bool> dropped(wire.size(), false);
    std::uniform_real_distribution<double> chance(0, 1);
    for (size_t i = 1; i < wire.size(); ++i) {
      if (chance(rng) < t.loss) {
        for (size_t k = i; k < wire.size() && k < i + t.burst; ++k)
          dropped[k] = true;
      }
    }
    std::vector<size_t> order;
    for (size_t i = 0; i < wire.size(); ++i)
      order.push_back(i);
    if (t.reorder) {
      for (size_t i = 1; i + 1 < order.size(); ++i) {
        if (rng() % 10 == 0)
          std::swap(order[i], order[i + 1]);
      }
    }
    std::set<uint16_t> lost;
    std::vector<std::vector<uint16_t>> groups;
    const auto all = fec_oracle::matrixGroups(first, t.columns, t.rows, kMatrices, t.rowFec);
    // The encoder's FEC packets, in the order the oracle's groups list them: the matrix's
    // columns, then its rows.
    std::vector<bool> fecDropped;
    std::vector<size_t> columnsSeen, rowsSeen;
    for (size_t i = 0; i < wire.size(); ++i) {
      if (!wire[i].fec) {
        if (dropped[i])
          lost.insert(static_cast<uint16_t>((wire[i].bytes[2] << 8) | wire[i].bytes[3]));
        continue;
      }
      (wire[i].direction == RTPFecDirection::COLUMN ? columnsSeen : rowsSeen).push_back(i);
    }
    ASSERT_EQ(columnsSeen.size(), kMatrices * t.columns);
    ASSERT_EQ(rowsSeen.size(), t.rowFec ? kMatrices * t.rows : 0u);
    for (unsigned m = 0; m < kMatrices; ++m) {
      // Column FEC goes out column by column; the oracle's groups of a matrix list columns
      // then rows.
      size_t groupAt = m * (t.columns + (t.rowFec ? t.rows : 0));
      for (unsigned c = 0; c < t.columns; ++c) {
        if (!dropped[columnsSeen[m * t.columns + c]])
          groups.push_back(all[groupAt + c]);
      }
      for (unsigned r = 0; t.rowFec && r < t.rows; ++r) {
        if (!dropped[rowsSeen[m * t.rows + r]])
          groups.push_back(all[groupAt + t.columns + r]);
      }
    }
    const std::set<uint16_t> recoverable = fec_oracle::recoverable(groups, lost);

    RTPFecDecoder decoder;
    decoder.setOutput(&sink);
    uint64_t now = 1000000;
    for (size_t i : order) {
      now += 100;
      if (dropped[i])
        continue;
      if (wire[i].fec) {
        EXPECT_TRUE(
            decoder.addFec(wire[i].bytes.data(), wire[i].bytes.size(), now, wire[i].direction));
      } else {
        decoder.addMedia(wire[i].bytes.data(), wire[i].bytes.size(), now);
      }
    }
    for (const auto& r : sink.rebuilt) {
      ASSERT_TRUE(media.count(r.first)) << "rebuilt a packet never sent: " << r.first;
      EXPECT_EQ(r.second, media[r.first]) << t.name << " seed " << seed << " sequence " << r.first;
    }
    for (uint16_t s : recoverable) {
      EXPECT_TRUE(sink.rebuilt.count(s)) << t.name << " seed " << seed << ": not rebuilt " << s;
    }
    if (!t.reorder) {
      // Without reordering only lost packets can be missing when a row or column completes.
      EXPECT_EQ(sink.rebuilt.size(), recoverable.size()) << t.name << " seed " << seed;
    }
    const auto& stats = decoder.statistics();
    EXPECT_EQ(stats.recoveredByColumn, sink.byColumn);
    EXPECT_EQ(stats.recoveredByRow, sink.byRow);
    EXPECT_EQ(stats.fecInvalid, 0u);
    EXPECT_EQ(stats.columns, t.columns);
    EXPECT_EQ(stats.rows, t.rows);
    // Unprotected packets after the stream push everything out of the window.
    std::set<uint16_t> stillLost;
    for (uint16_t s : lost) {
      if (!sink.rebuilt.count(s))
        stillLost.insert(s);
    }
    for (unsigned i = 0; i < RTPFecDecoder::WINDOW + 1; ++i) {
      Bytes tail = randomMediaPacket(rng, static_cast<uint16_t>(first + count + i), ssrc);
      decoder.addMedia(tail.data(), tail.size(), now += 100);
    }
    EXPECT_EQ(decoder.statistics().unrecoverable, stillLost.size()) << t.name << " seed " << seed;
    totalRebuilt += sink.rebuilt.size();
    totalRecoverable += recoverable.size();
  }
  // The table's rates must leave something to rebuild, or the test proves nothing.
  EXPECT_GT(totalRecoverable, 0u);
  std::printf("[ fec      ] %s: %zu rebuilt, %zu recoverable in theory\n", t.name, totalRebuilt,
              totalRecoverable);
}

INSTANTIATE_TEST_SUITE_P(
    Matrices,
    FecRoundTrip,
    testing::Values(RoundTrip{"L5D5_2d_2pct", 5, 5, true, 0.02, 1, false},
                    RoundTrip{"L10D10_2d_5pct", 10, 10, true, 0.05, 1, false},
                    RoundTrip{"L20D5_2d_bursts", 20, 5, true, 0.01, 5, false},
                    RoundTrip{"L10D10_column_bursts", 10, 10, false, 0.01, 8, false},
                    RoundTrip{"L1D4_column_1pct", 1, 4, false, 0.05, 1, false},
                    RoundTrip{"L4D20_2d_10pct_reordered", 4, 20, true, 0.10, 1, true},
                    RoundTrip{"L10D10_2d_20pct", 10, 10, true, 0.20, 1, false}),
    [](const testing::TestParamInfo<RoundTrip>& p) { return std::string(p.param.name); });

// One matrix of 4 x 4 with row FEC, as datagrams, for the tests of refusals. Packet 104 (the
// fifth) is a plain one with 20 payload bytes of 0xAB, so that a test knows what it rebuilds.
struct SmallMatrix {
  std::vector<Bytes> media;
  std::vector<Datagram> fec;
  const Datagram& firstColumn() const {
    for (const Datagram& d : fec) {
      if (d.direction == RTPFecDirection::COLUMN)
        return d;
    }
    return fec.front();
  }
};

SmallMatrix smallMatrix() {
  SmallMatrix m;
  std::mt19937 rng(5);
  Collect sink;
  sink.wire = &m.fec;
  RTPFecEncoder encoder;
  encoder.init(4, 4, true);
  for (unsigned i = 0; i < 16; ++i) {
    m.media.push_back(randomMediaPacket(rng, static_cast<uint16_t>(100 + i), 7));
    if (i == 4) {
      m.media.back().resize(12 + 20, 0xAB);
      m.media.back()[0] = 0x80;
    }
    encoder.protect(m.media.back().data(), m.media.back().size(), &sink);
  }
  return m;
}

// A FEC packet that does not match the packets held must not produce a packet: wrong bytes
// rebuilt would reach the demuxer as if they had been received.
TEST(FecDecoder, RefusesFecThatDisagreesWithThePacketsHeldAndSaysWhy) {
  struct Case {
    const char* what;
    size_t at;
    unsigned rebuiltLength;  // the length recovery is set to give this (0: left alone)
    uint8_t xorWith;
    const char* message;
  } cases[] = {
      {"length past the parity", 0, 0, 0,
       "RTPFec:Refusing FEC packet (SNBase 100): recovered length is longer than the parity"},
      {"length short of the parity left", 0, 10, 0,
       "RTPFec:Refusing FEC packet (SNBase 100): parity does not match the packets held"},
      {"CC recovery claims 15 CSRCs", 0, 20, 0x0F,
       "RTPFec:Refusing FEC packet (SNBase 100): recovered header does not fit its length"},
  };
  for (const Case& c : cases) {
    SmallMatrix m = smallMatrix();
    LogCapture log;
    RTPFecDecoder decoder;
    Collect sink;
    decoder.setOutput(&sink);
    // Column 0 (100, 104, 108, 112) misses 104; the rows come later.
    for (unsigned i = 0; i < 16; ++i) {
      if (i != 4)
        decoder.addMedia(m.media[i].data(), m.media[i].size(), 1000 + i);
    }
    Datagram column0 = m.firstColumn();
    ASSERT_EQ(column0.direction, RTPFecDirection::COLUMN);
    ASSERT_EQ(column0.bytes[13], 100);  // SNBase 100
    const unsigned parity = static_cast<unsigned>(column0.bytes.size() - 28);
    const unsigned want = c.rebuiltLength ? c.rebuiltLength : parity + 1;
    const unsigned recovery = ((column0.bytes[14] << 8) | column0.bytes[15]) ^ 20u ^ want;
    column0.bytes[14] = static_cast<uint8_t>(recovery >> 8);
    column0.bytes[15] = static_cast<uint8_t>(recovery);
    column0.bytes[c.at] ^= c.xorWith;
    EXPECT_FALSE(
        decoder.addFec(column0.bytes.data(), column0.bytes.size(), 2000, RTPFecDirection::COLUMN))
        << c.what;
    EXPECT_TRUE(sink.rebuilt.empty()) << c.what;
    EXPECT_EQ(decoder.statistics().fecInvalid, 1u) << c.what;
    EXPECT_TRUE(log.contains(c.message)) << c.what;
    // The packet is still rebuilt from its row.
    for (const Datagram& d : m.fec) {
      if (d.direction == RTPFecDirection::ROW)
        decoder.addFec(d.bytes.data(), d.bytes.size(), 2001, d.direction);
    }
    ASSERT_EQ(sink.rebuilt.count(104), 1u) << c.what;
    EXPECT_EQ(sink.rebuilt[104], m.media[4]) << c.what;
    EXPECT_EQ(decoder.statistics().recoveredByRow, 1u);
  }
}

TEST(FecDecoder, RefusesFecOnTheWrongPortAndFailedChecks) {
  SmallMatrix m = smallMatrix();
  LogCapture log;
  RTPFecDecoder decoder;
  decoder.addMedia(m.media[0].data(), m.media[0].size(), 1000);
  const Datagram& column = m.firstColumn();
  EXPECT_FALSE(
      decoder.addFec(column.bytes.data(), column.bytes.size(), 1001, RTPFecDirection::ROW));
  EXPECT_TRUE(log.contains("RTPFec:Refusing FEC packet (SNBase 100): column FEC on the row port"));
  Bytes plain = column.bytes;
  plain[16] &= 0x7F;
  EXPECT_FALSE(decoder.addFec(plain.data(), plain.size(), 1002, RTPFecDirection::COLUMN));
  // Within a second the limiter holds a second line of the kind back; it is still counted.
  EXPECT_EQ(decoder.statistics().fecInvalid, 2u);
  EXPECT_EQ(decoder.statistics().columns, 0u);
}

// A FEC packet whose SNBase does not fit the matrix of the ones before it is refused: its
// parity would be taken for other packets'.
TEST(FecDecoder, RefusesFecWhoseSNBaseIsOffTheMatrix) {
  SmallMatrix m = smallMatrix();
  LogCapture log;
  MM_Test_UseFakeClock(true);  // each refusal a second apart: the limiter prints them all
  RTPFecDecoder decoder;
  Collect sink;
  decoder.setOutput(&sink);
  for (const Bytes& p : m.media)
    decoder.addMedia(p.data(), p.size(), 1000);
  std::vector<Datagram> rows, columns;
  for (const Datagram& d : m.fec)
    (d.direction == RTPFecDirection::ROW ? rows : columns).push_back(d);
  ASSERT_TRUE(
      decoder.addFec(rows[0].bytes.data(), rows[0].bytes.size(), 2000, RTPFecDirection::ROW));
  ASSERT_TRUE(decoder.addFec(columns[0].bytes.data(), columns[0].bytes.size(), 2000,
                             RTPFecDirection::COLUMN));
  struct Case {
    Datagram d;
    int shift;
    const char* message;
  } cases[] = {
      {rows[1], 1,
       "RTPFec:Refusing FEC packet (SNBase 105): SNBase is not on a row of earlier row FEC"},
      {columns[1], 4,
       "RTPFec:Refusing FEC packet (SNBase 105): SNBase is not in the first row of a matrix of "
       "earlier column FEC"},
  };
  for (Case& c : cases) {
    MM_Test_AdvanceClock(2000);
    const unsigned base = ((c.d.bytes[12] << 8) | c.d.bytes[13]) + c.shift;
    c.d.bytes[12] = static_cast<uint8_t>(base >> 8);
    c.d.bytes[13] = static_cast<uint8_t>(base);
    EXPECT_FALSE(decoder.addFec(c.d.bytes.data(), c.d.bytes.size(), 2001, c.d.direction))
        << c.message;
    EXPECT_TRUE(log.contains(c.message)) << c.message;
  }
  EXPECT_EQ(decoder.statistics().fecInvalid, 2u);
  // The packets in their places are still taken: the next row and a column of the next matrix.
  EXPECT_TRUE(
      decoder.addFec(rows[2].bytes.data(), rows[2].bytes.size(), 2002, RTPFecDirection::ROW));
  Bytes nextMatrix = columns[1].bytes;
  nextMatrix[13] = static_cast<uint8_t>(nextMatrix[13] + 16);
  EXPECT_TRUE(decoder.addFec(nextMatrix.data(), nextMatrix.size(), 2002, RTPFecDirection::COLUMN));
  EXPECT_TRUE(sink.rebuilt.empty());
  MM_Test_UseFakeClock(false);
}

// A sender may change its matrix: a few disagreeing FEC packets are refused, a steady run of
// them is believed.
TEST(FecDecoder, BelievesANewMatrixOnlyAfterARunOfFecAgreeingOnIt) {
  LogCapture log;
  RTPFecDecoder decoder;
  RTPFecEncoder first, second;
  first.init(4, 4, false);
  second.init(5, 6, false);
  std::vector<Datagram> wire;
  Collect sink;
  sink.wire = &wire;
  std::mt19937 rng(3);
  uint16_t sequence = 0;
  for (unsigned i = 0; i < 16; ++i, ++sequence) {
    Bytes p = randomMediaPacket(rng, sequence, 9);
    first.protect(p.data(), p.size(), &sink);
    decoder.addMedia(p.data(), p.size(), 1000 + sequence);
  }
  for (const Datagram& d : wire)
    decoder.addFec(d.bytes.data(), d.bytes.size(), 2000, d.direction);
  EXPECT_EQ(decoder.statistics().columns, 4u);
  EXPECT_EQ(decoder.statistics().rows, 4u);
  wire.clear();
  for (unsigned i = 0; i < 60; ++i, ++sequence) {
    Bytes p = randomMediaPacket(rng, sequence, 9);
    second.protect(p.data(), p.size(), &sink);
    decoder.addMedia(p.data(), p.size(), 1000 + sequence);
  }
  ASSERT_EQ(wire.size(), 10u);
  unsigned refused = 0;
  for (const Datagram& d : wire) {
    if (!decoder.addFec(d.bytes.data(), d.bytes.size(), 3000, d.direction))
      ++refused;
  }
  EXPECT_EQ(refused, RTPFecDecoder::MATRIX_CHANGE_AFTER - 1);
  EXPECT_EQ(decoder.statistics().columns, 5u);
  EXPECT_EQ(decoder.statistics().rows, 6u);
  EXPECT_TRUE(log.contains(
      "RTPFec:Refusing FEC packet (SNBase 16): matrix L=5 D=6 disagrees with L=4 D=4"));
  EXPECT_TRUE(log.contains("RTPFec:FEC matrix L=5 D=6 (column FEC)"));
}

// The wait the receiver gives a gap, asked again as packets come, as the receiver does: a
// lost packet its column FEC can rebuild is never given up before it is; one that cannot be
// rebuilt (two lost in a column) is given up once the FEC has gone past its matrix, not at the
// host's maximum; and no deadline passes that maximum.
TEST(FecDecoder, WaitsForTheColumnFecAndNoLongerThanItsMatrix) {
  for (unsigned columns : {4u, 10u, 20u}) {
    const unsigned rows = 5;
    constexpr uint64_t kIntervalUs = 700;
    RTPFecDecoder decoder;
    EXPECT_EQ(decoder.waitDeadlineUs(0), 0u) << "no FEC seen: nothing to wait for";
    decoder.setMaxWaitUs(1000000);
    std::vector<Datagram> wire;
    Collect sink;
    sink.wire = &wire;
    decoder.setOutput(&sink);
    RTPFecEncoder encoder;
    encoder.init(columns, rows, false);
    std::mt19937 rng(columns);
    const unsigned cells = columns * rows;
    const unsigned count = 8 * cells;
    std::set<uint16_t> rebuildable, lostForGood;
    for (unsigned i = cells + 3; i < count - 3 * cells; i += cells + 7)
      rebuildable.insert(static_cast<uint16_t>(i));
    const uint16_t pair = static_cast<uint16_t>(count - 3 * cells + 1);  // one column, twice
    lostForGood = {pair, static_cast<uint16_t>(pair + columns)};
    std::map<uint16_t, uint64_t> seenAt, givenUpAt, rebuiltAt;
    uint64_t now = 5000000;
    for (unsigned i = 0; i < count; ++i) {
      uint16_t sequence = static_cast<uint16_t>(i);
      Bytes p = randomMediaPacket(rng, sequence, 1);
      now += kIntervalUs;
      size_t before = wire.size();
      encoder.protect(p.data(), p.size(), &sink);
      const bool lost = rebuildable.count(sequence) || lostForGood.count(sequence);
      if (!lost) {
        decoder.addMedia(p.data(), p.size(), now);
        // The loss before it is seen now.
        for (uint16_t back = static_cast<uint16_t>(sequence - 1);
             rebuildable.count(back) || lostForGood.count(back); --back) {
          seenAt.emplace(back, now);
        }
      }
      for (size_t k = before; k < wire.size(); ++k) {
        size_t had = sink.rebuilt.size();
        decoder.addFec(wire[k].bytes.data(), wire[k].bytes.size(), now, wire[k].direction);
        if (sink.rebuilt.size() > had)
          rebuiltAt[sink.last] = now;
      }
      for (const auto& [loss, seen] : seenAt) {
        if (rebuiltAt.count(loss) || givenUpAt.count(loss))
          continue;
        const uint64_t deadline = decoder.waitDeadlineUs(loss, seen);
        EXPECT_LE(deadline, seen + 1000000) << "past the maximum: " << loss;
        if (now > deadline)
          givenUpAt[loss] = now;
      }
    }
    for (uint16_t s : rebuildable) {
      EXPECT_TRUE(rebuiltAt.count(s)) << "L=" << columns << " not rebuilt: " << s;
      EXPECT_EQ(givenUpAt.count(s), 0u) << "L=" << columns << " given up before its FEC: " << s;
    }
    for (uint16_t s : lostForGood) {
      ASSERT_TRUE(givenUpAt.count(s)) << "L=" << columns << " waited on: " << s;
      // Its column's FEC, then a matrix more and the column FEC spread over it.
      EXPECT_LE(givenUpAt[s] - seenAt[s], (3 * cells + columns) * kIntervalUs)
          << "L=" << columns << " sequence " << s;
    }
    decoder.setMaxWaitUs(3000);
    uint16_t next = static_cast<uint16_t>(count);
    EXPECT_EQ(decoder.waitDeadlineUs(next), now + kIntervalUs + 3000);
  }
}

}  // namespace
