// Seamless protection (SMPTE 2022-7) over real sockets: `rtpts send` puts one stream on two
// paths, each through its own seeded relay, into `rtpts recv URL --path URL2`. The oracle is the
// relays' own records: the output must be every packet that came through on at least one path,
// in the order sent, and nothing else.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LossyRelay.h"
#include "PeerMedia.h"
#include "RistWire.h"
#include "WireAnalysis.h"

namespace {

using namespace std::chrono_literals;

uint16_t sequenceOf(const std::vector<uint8_t>& d) {
  return d.size() >= 4 ? static_cast<uint16_t>(d[2] << 8 | d[3]) : 0;
}

// A fixed split of the numbers into two halves, so that every packet is on exactly one path.
bool firstHalf(const std::vector<uint8_t>& d) {
  uint32_t h = sequenceOf(d) * 2654435761u;
  return ((h >> 16) & 1) != 0;
}

struct PathCase {
  const char* name;
  double lossA;  // each relay's seeded loss
  double lossB;
  std::function<bool(const std::vector<uint8_t>&)> cutA;
  std::function<bool(const std::vector<uint8_t>&)> cutB;
  const char* rateMbit;
  bool wholeFile;  // every packet is on some path: the output is the sample itself
  bool cutCase;    // the second path is cut for a while: it must show silent, then rejoin
};

// The payloads of the packets delivered on at least one path, in sequence order from the first.
std::vector<uint8_t> unionOf(const std::vector<RelayRecord>& a, const std::vector<RelayRecord>& b,
                             size_t* onBoth, size_t* onNeither) {
  std::map<uint32_t, std::vector<uint8_t>> bySendOrder;  // unwrapped sequence -> payload
  std::map<uint32_t, int> seenOn;
  uint32_t first = 0;
  bool haveFirst = false;
  auto unwrap = [&](uint16_t seq) {
    if (!haveFirst) {
      first = seq;
      haveFirst = true;
    }
    return static_cast<uint32_t>(static_cast<uint16_t>(seq - first));
  };
  for (const std::vector<RelayRecord>* records : {&a, &b}) {
    for (const RelayRecord& r : *records) {
      peers::RtpView rtp;
      std::string why;
      if (!peers::parseRtp(r.bytes, &rtp, &why))
        continue;
      const uint32_t at = unwrap(rtp.sequence);
      seenOn[at] += r.dropped ? 0 : 1;
      if (!r.dropped && bySendOrder.count(at) == 0) {
        bySendOrder[at] = std::vector<uint8_t>(
            r.bytes.begin() + static_cast<long>(rtp.payloadOffset),
            r.bytes.begin() + static_cast<long>(rtp.payloadOffset + rtp.payloadLength));
      }
    }
  }
  *onBoth = 0;
  *onNeither = 0;
  for (const auto& s : seenOn) {
    *onBoth += s.second == 2 ? 1 : 0;
    *onNeither += s.second == 0 ? 1 : 0;
  }
  std::vector<uint8_t> out;
  for (const auto& p : bySendOrder)
    out.insert(out.end(), p.second.begin(), p.second.end());
  return out;
}

class PathsThroughRelays : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathsThroughRelays, OutputIsEveryPacketThatCameOnSomePath) {
  const PathCase& c = GetParam();
  const std::string tool = RTPTS_TOOL;
  if (tool.empty())
    GTEST_SKIP() << "the rtpts tool is not built";
  const std::string dir = peers::testWorkDir();
  const int portA = rist::freeEvenPort();
  int portB = rist::freeEvenPort();
  while (portB == portA)
    portB = rist::freeEvenPort();
  ASSERT_NE(portA, 0);
  ASSERT_NE(portB, 0);

  // The slow path's copies come 150 ms after the fast path's: the window must span that.
  ChildProcess receiver;
  const std::string out = dir + "/received.ts";
  const std::string json = dir + "/recv.json";
  ASSERT_TRUE(receiver.start(
      {tool, "recv", "rtp://127.0.0.1:" + std::to_string(portA), "--path",
       "rtp://127.0.0.1:" + std::to_string(portB), "--path-window", "400", "-y", "-o", out,
       "--idle-timeout", "1.5", "--duration", "60", "--stats-json", json, "--stats-interval", "0.5"},
      dir + "/recv.out", dir + "/recv.err"));
  ASSERT_FALSE(waitForLine(dir + "/recv.err", "listening on", 10s, &receiver).empty())
      << readTextFile(dir + "/recv.err");

  LossyRelayOptions a;
  a.seed = 21;
  a.toReceiver.loss.rate = c.lossA;
  a.toReceiver.cut = c.cutA;
  LossyRelayOptions b;
  b.seed = 22;
  b.toReceiver.loss.rate = c.lossB;
  b.toReceiver.cut = c.cutB;
  LossyRelay relayA(a);
  LossyRelay relayB(b);
  ASSERT_TRUE(relayA.open(portA));
  ASSERT_TRUE(relayB.open(portB));

  ChildProcess sender;
  ASSERT_TRUE(sender.start({tool, "send", "-q", RTPTS_SAMPLE_PATH, "--rate", c.rateMbit, "--seed",
                            "5", "--to", "rtp://127.0.0.1:" + std::to_string(relayA.port()), "--to",
                            "rtp://127.0.0.1:" + std::to_string(relayB.port()) + "?delay=150"},
                           dir + "/send.out", dir + "/send.err"));
  ASSERT_TRUE(sender.waitFor(60s)) << "rtpts send did not finish";
  EXPECT_EQ(sender.exitCode(), 0) << readTextFile(dir + "/send.err");
  ASSERT_TRUE(receiver.waitFor(30s)) << "rtpts recv did not end";
  relayA.stop();
  relayB.stop();

  size_t onBoth = 0;
  size_t onNeither = 0;
  const std::vector<uint8_t> expected =
      unionOf(relayA.records(RelayDirection::ToReceiver, 0),
              relayB.records(RelayDirection::ToReceiver, 0), &onBoth, &onNeither);
  const std::vector<uint8_t> got = peers::readBinaryFile(out);
  EXPECT_TRUE(got == expected) << "received " << got.size() << " of " << expected.size()
                               << " bytes; " << readTextFile(dir + "/recv.err");
  if (c.wholeFile) {
    EXPECT_EQ(onNeither, 0u);
    EXPECT_TRUE(got == peers::readBinaryFile(RTPTS_SAMPLE_PATH)) << "not the sample itself";
  }

  // The final figures are the last line of the JSON Lines.
  std::istringstream lines(readTextFile(json));
  std::string line;
  std::vector<nlohmann::json> figures;
  while (std::getline(lines, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object())
      figures.push_back(j);
  }
  ASSERT_FALSE(figures.empty()) << readTextFile(json);
  const nlohmann::json& last = figures.back();
  ASSERT_TRUE(last["paths"].is_array()) << last.dump();
  ASSERT_EQ(last["paths"].size(), 2u);
  EXPECT_EQ(last["lost"].get<size_t>(), onNeither) << last.dump();
  EXPECT_EQ(receiver.exitCode(), got.empty() ? 1 : 0) << readTextFile(dir + "/recv.err");
  // Every packet on both paths is one path duplicate, on whichever path was second.
  const long long duplicates = last["paths"][0]["path_duplicates"].get<long long>() +
                               last["paths"][1]["path_duplicates"].get<long long>();
  EXPECT_EQ(duplicates, static_cast<long long>(onBoth)) << last.dump();
  EXPECT_EQ(last["duplicates"].get<long long>(), 0) << "a path duplicate counted as a duplicate";
  if (c.cutCase) {
    // While the cut lasted the second path was shown silent, and it took part again after.
    long long longestSilence = 0;
    for (const nlohmann::json& f : figures) {
      if (f["paths"].is_array() && f["paths"].size() == 2 && f["paths"][1]["silent_ms"].is_number())
        longestSilence = std::max(longestSilence, f["paths"][1]["silent_ms"].get<long long>());
    }
    EXPECT_GT(longestSilence, 5000) << "the cut path was not shown silent";
    EXPECT_EQ(last["paths"][1]["packets"].get<long long>(), 369) << "it did not rejoin";
    EXPECT_EQ(last["paths"][1]["lost_on_path"].get<long long>(), 1000) << last.dump();
  }
}

// The cut: the second path drops every packet from the 100th to the 1100th (10 s at the
// 100 packets a second of 1.05 Mbit/s).
bool cutMiddle(const std::vector<uint8_t>& d, uint16_t first) {
  const uint16_t at = static_cast<uint16_t>(sequenceOf(d) - first);
  return at >= 100 && at < 1100;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathsThroughRelays,
    ::testing::Values(
        PathCase{"independent30", 0.30, 0.30, nullptr, nullptr, "10", false, false},
        PathCase{"disjoint50", 0, 0, [](const std::vector<uint8_t>& d) { return firstHalf(d); },
                 [](const std::vector<uint8_t>& d) { return !firstHalf(d); }, "10", true, false},
        PathCase{"secondCut10s", 0, 0, nullptr,
                 [](const std::vector<uint8_t>& d) {
                   // The sender's first number, as --seed 5 draws it, is read off the first
                   // datagram the relay sees.
                   static int first = -1;
                   if (first < 0)
                     first = sequenceOf(d);
                   return cutMiddle(d, static_cast<uint16_t>(first));
                 },
                 "1.05", true, true}),
    [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

}  // namespace
