// recv --path over loopback: one test sender puts each RTP packet of the sample on one of two
// paths (or both), the second path late; the output must be the whole sample and the JSON's
// per-path figures what was really sent on each.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "FreePorts.h"
#include "ToolRun.h"

namespace {

using namespace tooltest;

constexpr size_t kTsPacket = 188;
constexpr size_t kPerDatagram = 7;

int announcedPort(ToolProcess* recv) {
  std::string line = recv->waitForStderr("listening on udp port ");
  if (line.empty())
    return -1;
  return std::atoi(line.c_str() + std::string("listening on udp port ").size());
}

// A UDP socket of its own on 127.0.0.1, sending to one loopback port.
class Leg {
 public:
  explicit Leg(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<uint16_t>(port));
  }
  ~Leg() { ::close(fd_); }
  void send(const std::vector<uint8_t>& d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

std::vector<uint8_t> rtpPacket(uint16_t seq, const std::string& ts, size_t at, size_t n) {
  std::vector<uint8_t> d(12);
  d[0] = 0x80;
  d[1] = 33;
  d[2] = static_cast<uint8_t>(seq >> 8);
  d[3] = static_cast<uint8_t>(seq);
  const uint32_t stamp = static_cast<uint32_t>(seq) * 900u;
  const uint32_t ssrc = 0x2022007;
  for (int i = 0; i < 4; ++i) {
    d[4 + i] = static_cast<uint8_t>(stamp >> (24 - 8 * i));
    d[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  }
  d.insert(d.end(), ts.begin() + static_cast<long>(at), ts.begin() + static_cast<long>(at + n));
  return d;
}

// Each number on exactly one path (both for the first two), the second path 20 packets late:
// the output is the whole sample, and each path's figures are its own share.
TEST(ToolPaths, DisjointLossOnTwoPathsGivesTheWholeStream) {
  const std::string input = readFile(kSample);
  ASSERT_EQ(input.size() % kTsPacket, 0u);
  TempDir dir;
  const int second = freeEvenPort();
  ASSERT_GT(second, 0);
  const std::string secondUrl = "rtp://127.0.0.1:" + std::to_string(second);
  ToolProcess recv(dir, "recv");
  recv.start({"recv", "rtp://127.0.0.1:0", "--path", secondUrl, "-o", dir.file("got.ts"),
              "--idle-timeout", "0.5", "--stats-json", dir.file("recv.json")});
  const int port = announcedPort(&recv);
  ASSERT_GT(port, 0) << recv.stderrText();
  Leg a(port);
  Leg b(second);
  std::mt19937 rng(2022);
  std::deque<std::vector<uint8_t>> late;
  long long sent[2] = {0, 0}, onlyA = 0, onlyB = 0, count = 0;
  const size_t step = kTsPacket * kPerDatagram;
  for (size_t at = 0; at < input.size(); at += step, ++count) {
    const uint16_t seq = static_cast<uint16_t>(40000 + count);
    const std::vector<uint8_t> d = rtpPacket(seq, input, at, std::min(step, input.size() - at));
    const bool onA = count < 2 || (rng() & 1) != 0;
    const bool onB = count < 2 || !onA;
    if (onA)
      a.send(d);
    if (onB)
      late.push_back(d);
    if (late.size() > 20) {
      b.send(late.front());
      late.pop_front();
    }
    sent[0] += onA;
    sent[1] += onB;
    onlyA += onA && !onB;
    onlyB += onB && !onA;
    if (count % 16 == 15)
      std::this_thread::sleep_for(milliseconds(1));
  }
  for (; !late.empty(); late.pop_front())
    b.send(late.front());
  ASSERT_EQ(recv.wait(), 0) << recv.stderrText();
  const std::string got = readFile(dir.file("got.ts"));
  EXPECT_TRUE(got == input) << "received " << got.size() << " of " << input.size() << " bytes";

  nlohmann::json rj = nlohmann::json::parse(readFile(dir.file("recv.json")), nullptr, false);
  ASSERT_FALSE(rj.is_discarded());
  EXPECT_EQ(rj["lost"], 0);
  EXPECT_EQ(rj["path_window_ms"], 150);
  ASSERT_TRUE(rj["paths"].is_array());
  ASSERT_EQ(rj["paths"].size(), 2u);
  const nlohmann::json& p1 = rj["paths"][0];
  const nlohmann::json& p2 = rj["paths"][1];
  EXPECT_EQ(p1["url"], "rtp://127.0.0.1:0");
  EXPECT_EQ(p2["url"], secondUrl);
  EXPECT_EQ(p1["packets"], sent[0]);
  EXPECT_EQ(p2["packets"], sent[1]);
  EXPECT_EQ(p1["first_arrivals"].get<long long>() + p2["first_arrivals"].get<long long>(), count);
  EXPECT_EQ(p1["path_duplicates"].get<long long>() + p2["path_duplicates"].get<long long>(), 2);
  EXPECT_EQ(p1["lost_on_path"], onlyB);
  EXPECT_EQ(p2["lost_on_path"], onlyA);
  EXPECT_EQ(p1["numbering_refused"], 0);
  EXPECT_TRUE(p1["silent_ms"].is_number());
  EXPECT_TRUE(p2["skew_ms"].is_number());
  const std::string line = "rtpts recv: path 2 (udp port " + std::to_string(second) +
                           "): " + std::to_string(sent[1]) + " packets, ";
  EXPECT_NE(recv.stderrText().find(line), std::string::npos) << recv.stderrText();
  EXPECT_NE(recv.stderrText().find("lost " + std::to_string(onlyA) +
                                   " on this path (the others supplied them), skew "),
            std::string::npos)
      << recv.stderrText();
}

// Without --path the JSON has no paths and the summary no path lines; --path's refusals.
TEST(ToolPaths, OnePathKeepsTodaysOutputAndConflictsAreRefused) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    const char* said;
  } refused[] = {
      {{"recv", "--port", "5004", "--tcp", "--path", "rtp://127.0.0.1:5006"},
       "rtpts recv: --path is for UDP: not with --tcp"},
      {{"recv", "rtp://@:0", "--format", "raw", "--path", "rtp://127.0.0.1:5006"},
       "rtpts recv: --path merges RTP copies by sequence number: --format raw or auto cannot be "
       "used"},
      {{"recv", "rtp://@:0", "--path", "rtp://127.0.0.1:5006?iface=lo"},
       "rtpts recv: --path rtp://127.0.0.1:5006?iface=lo: iface= names the interface to join a "
       "group on"},
      {{"recv", "rtp://@:0", "--path", "rtp://@239.9.9.9:5006?delay=3"},
       "rtpts recv: --path rtp://@239.9.9.9:5006?delay=3: a path takes one key, ?iface=NAME (the "
       "interface to join on)"},
      {{"recv", "rtp://@:0", "--path", "udp://127.0.0.1:5006"},
       "rtpts recv: --path udp://127.0.0.1:5006: copies are merged by sequence number: give "
       "rtp://"},
      {{"recv", "rtp://@:0", "--path", "rtp://127.0.0.1:5006", "--path", "rtp://127.0.0.1:5008",
        "--path", "rtp://127.0.0.1:5010", "--path", "rtp://127.0.0.1:5012"},
       "rtpts recv: --path: at most 3 more paths"},
  };
  for (const auto& c : refused) {
    Result r = runTool(dir, c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  Result window = runTool(
      dir, {"recv", "rtp://@:0", "--path", "rtp://127.0.0.1:5006", "--path-window", "2001"});
  EXPECT_NE(window.code, 0);

  writeFile(dir.file("input.ts"), readFile(kSample).substr(0, 100 * kTsPacket * kPerDatagram));
  ToolProcess recv(dir, "recv");
  recv.start({"recv", "rtp://127.0.0.1:0", "-o", dir.file("got.ts"), "--idle-timeout", "0.4",
              "--stats-json", dir.file("recv.json")});
  const int port = announcedPort(&recv);
  ASSERT_GT(port, 0) << recv.stderrText();
  Result s = runTool(dir, {"send", dir.file("input.ts"), "--to",
                           "rtp://127.0.0.1:" + std::to_string(port), "--rate", "40"});
  ASSERT_EQ(s.code, 0) << s.err;
  ASSERT_EQ(recv.wait(), 0) << recv.stderrText();
  nlohmann::json rj = nlohmann::json::parse(readFile(dir.file("recv.json")), nullptr, false);
  EXPECT_FALSE(rj.contains("paths"));
  EXPECT_EQ(recv.stderrText().find(": path "), std::string::npos) << recv.stderrText();
}

}  // namespace
