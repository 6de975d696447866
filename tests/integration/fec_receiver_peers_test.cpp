// FEC reception against real senders: GStreamer's rtpst2022-1-fecenc, and rtpts send --fec,
// through a seeded relay that drops media and FEC, into rtpts recv --fec. The relay records
// what the sender put on the wire; the output must be that stream less exactly the packets
// the FEC that got through cannot rebuild in theory (the set-based oracle, from the dropped set).
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "ChildProcess.h"
#include "FecOracle.h"
#include "FecPeers.h"
#include "FecRelay.h"
#include "PeerMedia.h"
#include "WireAnalysis.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct PeerCase {
  const char* name;
  bool gstreamer;  // else rtpts send --fec
  unsigned columns, rows;
  bool rowFec;
  bool perfectLink = false;  // the relay drops nothing
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing case is shown by its
// name and not as raw bytes.
void PrintTo(const PeerCase& c, std::ostream* out) {
  *out << c.name;
}

// Big-endian from bytes 2 and 3 of the RTP header, so 0x12 0x34 gives 0x1234. The caller must pass
// at least four bytes.
uint16_t sequenceOf(const Bytes& packet) {
  return static_cast<uint16_t>((packet[2] << 8) | packet[3]);
}

// The RTP payload: past the fixed header, its CSRCs and an extension (neither sender pads).
Bytes payloadOf(const Bytes& p) {
  // The low four bits of byte 0 count the CSRCs, four bytes each: with two of them the payload
  // starts at 12 + 8 = 20.
  size_t at = 12 + 4 * (p[0] & 0x0f);
  // The extension has a four-byte head whose last two bytes give its length in 32-bit words, so a
  // length of 3 moves the start on by 4 + 12 = 16 bytes. The size test keeps those length bytes
  // within the packet.
  if ((p[0] & 0x10) != 0 && p.size() >= at + 4)
    at += 4 + 4 * static_cast<size_t>((p[at + 2] << 8) | p[at + 3]);
  // Capped at the packet's end: a header that claims more than is there gives an empty payload
  // instead of a reversed iterator range.
  return Bytes(p.begin() + static_cast<std::ptrdiff_t>(std::min(at, p.size())), p.end());
}

// For a run that lost rebuildable packets: where each one, and the FEC that could rebuild it,
// went by on the relay (its place among all datagrams), so a failure shows the order it met.
void describeMissing(const std::vector<FecDatagram>& wire,
                     const std::set<uint16_t>& lost,
                     const std::set<uint16_t>& recoverable,
                     const Bytes& got) {
  // How far FEC trailed its packets: media that went by after the last one it protects.
  std::map<uint16_t, size_t> mediaAt;
  std::map<uint16_t, std::chrono::steady_clock::time_point> mediaTime;
  size_t media = 0, mostBehind = 0;
  std::chrono::steady_clock::duration mostLate{};
  for (const FecDatagram& d : wire) {
    if (d.stream == FEC_MEDIA) {
      mediaAt[sequenceOf(d.bytes)] = media++;
      mediaTime[sequenceOf(d.bytes)] = d.arrival;
      continue;
    }
    const uint16_t lastProtected = fec_oracle::protectedBy(d.bytes).back();
    const auto last = mediaAt.find(lastProtected);
    if (last == mediaAt.end())
      continue;
    mostBehind = std::max(mostBehind, media - 1 - last->second);
    mostLate = std::max(mostLate, d.arrival - mediaTime[lastProtected]);
  }
  std::cout << "[ fec      ] FEC came at most " << mostBehind << " media packets and "
            << std::chrono::duration_cast<std::chrono::milliseconds>(mostLate).count()
            << " ms after the last it protects" << std::endl;
  size_t at = 0;
  int shown = 0;
  for (size_t i = 0; i < wire.size() && shown < 6; ++i) {
    if (wire[i].stream != FEC_MEDIA)
      continue;
    const uint16_t q = sequenceOf(wire[i].bytes);
    const Bytes p = payloadOf(wire[i].bytes);
    if (peers::takeIfNext(got, &at, p.begin(), p.end()))
      continue;
    if (lost.count(q) && !recoverable.count(q))
      continue;
    ++shown;
    std::cout << "[ fec      ] missing " << q << (lost.count(q) ? " (dropped)" : " (delivered)")
              << " at datagram " << i << "; its FEC:";
    for (size_t k = 0; k < wire.size(); ++k) {
      if (wire[k].stream == FEC_MEDIA)
        continue;
      const std::vector<uint16_t> group = fec_oracle::protectedBy(wire[k].bytes);
      if (std::find(group.begin(), group.end(), q) == group.end())
        continue;
      std::cout << (wire[k].stream == FEC_COLUMN ? " column" : " row") << " at " << k << " ["
                << group.front() << ".." << group.back() << "]"
                << (wire[k].dropped ? " dropped" : "");
    }
    std::cout << std::endl;
  }
}

class FecReceiverPeers : public testing::TestWithParam<PeerCase> {};

TEST_P(FecReceiverPeers, OutputIsTheSentStreamLessWhatTheMatrixCannotRebuild) {
  const PeerCase& c = GetParam();
  std::string why;
  if (c.gstreamer && !fec_peers::gstreamerHasFec(&why))
    GTEST_SKIP() << why;
  if (!isExecutable(RTPTS_TOOL))
    GTEST_SKIP() << "the rtpts tool is not built here";
  const std::string dir = peers::testWorkDir();
  std::string error;
  const std::string media = fec_peers::longTestStream(dir, &error);
  ASSERT_FALSE(media.empty()) << error;

  const int port = freeFecPortBase();
  ASSERT_NE(port, 0);
  const std::string out = dir + "/out.ts";
  const std::string json = dir + "/recv.json";
  ChildProcess receiver;
  ASSERT_TRUE(receiver.start(
      {RTPTS_TOOL, "recv", "-p", std::to_string(port), "--fec", "-o", out, "-y", "--rcvbuf", "8M",
       "--idle-timeout", "2", "--duration", "120", "--stats-json", json},
      dir + "/recv.out", dir + "/recv.err"));
  for (int offset : {0, 2, 4}) {
    ASSERT_TRUE(waitUntilUdpPortBound(port + offset, 20s)) << readTextFile(dir + "/recv.err");
  }
  // Seeded: 1.5 % of media alone and a burst of L every 600 packets, 2 % of the FEC.
  const FecDropPlan drops = c.perfectLink
                                ? FecDropPlan{}
                                : seededFecDrops(c.columns * 97 + c.rows * 13 + (c.rowFec ? 1 : 0) +
                                                     (c.gstreamer ? 5 : 0),
                                                 20000, 10000, 0.015, 600, c.columns, 0.02);
  FecRelay relay;
  ASSERT_TRUE(relay.open(port, drops));

  if (c.gstreamer) {
    ChildProcess encoder;
    ASSERT_TRUE(encoder.start(
        fec_peers::gstreamerEncoderCommand(media, relay.port(), c.columns, c.rows, c.rowFec),
        dir + "/enc.out", dir + "/enc.err"));
    ASSERT_TRUE(encoder.waitFor(60s)) << encoder.commandLine() << " did not finish";
    ASSERT_EQ(encoder.exitCode(), 0) << readTextFile(dir + "/enc.err");
  } else {
    std::vector<std::string> send = {RTPTS_TOOL,
                                     "send",
                                     media,
                                     "--to",
                                     "127.0.0.1:" + std::to_string(relay.port()),
                                     "--rate",
                                     "40",
                                     "--fec",
                                     std::to_string(c.columns) + "," + std::to_string(c.rows)};
    if (!c.rowFec)
      send.push_back("--fec-column-only");
    ASSERT_EQ(peers::runToCompletion(send, dir, "send", 60s), 0) << readTextFile(dir + "/send.err");
  }
  ASSERT_TRUE(relay.waitUntilQuiet(200ms, 10s)) << "nothing arrived";
  ASSERT_TRUE(receiver.waitFor(60s))
      << "rtpts recv did not end: " << readTextFile(dir + "/recv.err");
  relay.stop();
  ASSERT_EQ(receiver.exitCode(), 0) << readTextFile(dir + "/recv.err");

  std::map<uint16_t, Bytes> sent;
  std::set<uint16_t> lost;
  std::vector<std::vector<uint16_t>> groups;
  for (const FecDatagram& d : relay.datagrams()) {
    if (d.stream == FEC_MEDIA) {
      sent[sequenceOf(d.bytes)] = d.bytes;
      if (d.dropped)
        lost.insert(sequenceOf(d.bytes));
    } else if (!d.dropped) {
      groups.push_back(fec_oracle::protectedBy(d.bytes));
    }
  }
  ASSERT_GE(sent.size(), 1500u);
  ASSERT_EQ(lost.empty(), c.perfectLink);
  const std::set<uint16_t> recoverable = fec_oracle::recoverable(groups, lost);
  // In sequence order from the first one sent (the numbering may wrap).
  const uint16_t first = sequenceOf(relay.datagrams().front().bytes);
  Bytes want;
  size_t unrecoverable = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const uint16_t s = static_cast<uint16_t>(first + i);
    ASSERT_TRUE(sent.count(s)) << "the sender skipped " << s;
    if (lost.count(s) && !recoverable.count(s)) {
      ++unrecoverable;
      continue;
    }
    const Bytes p = payloadOf(sent[s]);
    want.insert(want.end(), p.begin(), p.end());
  }
  const Bytes got = peers::readBinaryFile(out);
  if (got.size() != want.size())
    describeMissing(relay.datagrams(), lost, recoverable, got);
  ASSERT_EQ(got.size(), want.size()) << lost.size() << " dropped, " << recoverable.size()
                                     << " recoverable; " << readTextFile(dir + "/recv.err");
  size_t differs = 0;
  while (differs < got.size() && got[differs] == want[differs])
    ++differs;
  EXPECT_EQ(differs, got.size()) << "first difference at byte " << differs;

  const nlohmann::json figures = nlohmann::json::parse(readTextFile(json), nullptr, false);
  ASSERT_TRUE(figures.is_object()) << readTextFile(json);
  EXPECT_EQ(figures["lost"].get<long long>(), static_cast<long long>(unrecoverable));
  EXPECT_EQ(figures["fec_invalid"].get<long long>(), 0);
  EXPECT_EQ(figures["fec_matrix"].get<std::string>(),
            std::to_string(c.columns) + "x" + std::to_string(c.rows));
  // Rebuilt exactly what was dropped and can be rebuilt: a packet rebuilt from FEC that came
  // before its original (GStreamer may send a row's FEC before the row's last packet) is no
  // repair, and its original no copy. The fault counted such packets rebuilt, duplicate and
  // out of order, 34 of each on a perfect link. What is lost is all unrecoverable, the gaps
  // still in the decoder's window at the end included.
  const long long rebuilt = figures["fec_recovered_column"].get<long long>() +
                            figures["fec_recovered_row"].get<long long>();
  EXPECT_EQ(rebuilt, static_cast<long long>(recoverable.size()));
  EXPECT_EQ(rebuilt + figures["lost"].get<long long>(), static_cast<long long>(lost.size()));
  EXPECT_EQ(figures["fec_unrecoverable"].get<long long>(), figures["lost"].get<long long>());
  EXPECT_EQ(figures["duplicates"].get<long long>(), 0);
  EXPECT_EQ(figures["out_of_order"].get<long long>(), 0);
  if (!c.rowFec) {
    EXPECT_EQ(figures["fec_recovered_row"].get<long long>(), 0);
  }
  const std::string summary = "rtpts recv: FEC matrix " + std::to_string(c.columns) + "x" +
                              std::to_string(c.rows) + ": rebuilt ";
  EXPECT_NE(readTextFile(dir + "/recv.err").find(summary), std::string::npos)
      << readTextFile(dir + "/recv.err");
  std::cout << "[ fec      ] " << c.name << ": " << sent.size() << " sent, " << lost.size()
            << " dropped, " << recoverable.size() << " recoverable in theory; rtpts recv rebuilt "
            << rebuilt << ", lost " << figures["lost"].get<long long>() << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    Senders,
    FecReceiverPeers,
    testing::Values(PeerCase{"GStreamerL10D10PerfectLink", true, 10, 10, true, true},
                    PeerCase{"GStreamerL5D5", true, 5, 5, true},
                    PeerCase{"GStreamerL10D10", true, 10, 10, true},
                    PeerCase{"GStreamerL20D5", true, 20, 5, true},
                    PeerCase{"GStreamerL10D10ColumnOnly", true, 10, 10, false},
                    PeerCase{"RtptsL10D10", false, 10, 10, true},
                    PeerCase{"RtptsL20D5ColumnOnly", false, 20, 5, false}),
    [](const testing::TestParamInfo<PeerCase>& p) { return std::string(p.param.name); });

}  // namespace
