// recv's gateway output (-o rtp:// / udp://): its options, its pacer on a given clock, the
// datagrams it makes on a loopback socket, and a run that sends on to a closed port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "GatewayOutput.h"
#include "LoopbackReceivers.h"
#include "ToolRun.h"

namespace {

using rtpts::GatewayOptions;
using rtpts::GatewayOutput;
using rtpts::GatewayPacer;
using rtpts::WriteOutcome;
using Bytes = std::vector<uint8_t>;

TEST(GatewayOptions, UsageIsCheckedBeforeListening) {
  const struct {
    const char* output;
    int ttl;
    const char* iface;
    const char* problem;  // empty: accepted
  } cases[] = {
      {"out.ts", -1, "", ""},
      {"-", -1, "", ""},
      {"rtp://127.0.0.1:5006", -1, "", ""},
      {"udp://[::1]:5006", 4, "", ""},
      {"rtp://239.1.1.1:5006", 8, "lo", ""},
      {"out.ts", 4, "", "--ttl and --out-iface are for an output that sends on"},
      {"out.ts", -1, "lo", "--ttl and --out-iface are for an output that sends on"},
      {"rtp://@239.1.1.1:5006", -1, "", "'@' is for receiving"},
      {"rtp://10.0.0.1@232.1.1.1:5006", -1, "", "'@' is for receiving"},
      {"rtp://:5006", -1, "", "an output needs the address to send to"},
      {"rtp://127.0.0.1:0", -1, "", "port must be 1-65535"},
      {"rtp://host.example:5006", -1, "", "is not a numeric IPv4 address"},
      {"srt://127.0.0.1:5006", -1, "", "expected rtp://"},
      {"rtp://127.0.0.1:5006", -1, "lo", "--out-iface is for a multicast output"},
  };
  for (const auto& c : cases) {
    GatewayOptions options;
    const std::string problem = rtpts::gatewayUsageProblem(c.output, c.ttl, c.iface, &options);
    if (c.problem[0] == '\0') {
      EXPECT_EQ(problem, "") << c.output;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.output << ": " << problem;
    }
  }
}

// Datagrams sent at each step by a pacer asked as soon as it allows, for `offers` of
// (time us, datagrams) handed over; returns the send times.
std::vector<uint64_t> paceOffers(const std::vector<std::pair<uint64_t, int>>& offers) {
  GatewayPacer pacer;
  std::vector<uint64_t> sent;
  uint64_t now = 0;
  for (const auto& offer : offers) {
    now = std::max(now, offer.first);
    pacer.offered(offer.second, now);
    for (int i = 0; i < offer.second; ++i) {
      now = std::max(now, pacer.dueUs(now));
      pacer.sent(now);
      sent.push_back(now);
    }
  }
  return sent;
}

// The most datagrams sent within any `spanUs`.
size_t mostWithin(const std::vector<uint64_t>& times, uint64_t spanUs) {
  size_t most = 0;
  size_t from = 0;
  for (size_t to = 0; to < times.size(); ++to) {
    while (times[to] - times[from] >= spanUs)
      ++from;
    most = std::max(most, to - from + 1);
  }
  return most;
}

TEST(GatewayPacer, SendsAsItArrivesAndSpreadsABacklogAtTwiceTheRate) {
  // 400 datagrams a second in reads of 2 every 5 ms, for 3 s.
  std::vector<std::pair<uint64_t, int>> steady;
  for (uint64_t t = 0; t < 3000000; t += 5000)
    steady.push_back({t, 2});
  std::vector<uint64_t> times = paceOffers(steady);
  for (size_t i = 0; i < steady.size(); ++i) {
    // Never later than a few ms behind its read, once the first 100 ms have set the rate.
    if (steady[i].first >= 100000) {
      EXPECT_LE(times[2 * i + 1] - steady[i].first, 1000u) << "read at " << steady[i].first;
    }
  }

  // The same stream, but after 2 s the receiver holds it back for 500 ms and then releases the
  // 200 datagrams at once (a gap waited out); then it goes on as before.
  std::vector<std::pair<uint64_t, int>> stalled;
  for (uint64_t t = 0; t < 2000000; t += 5000)
    stalled.push_back({t, 2});
  stalled.push_back({2500000, 200});
  for (uint64_t t = 2505000; t < 4000000; t += 5000)
    stalled.push_back({t, 2});
  times = paceOffers(stalled);
  std::vector<uint64_t> after(times.begin() + 800, times.end());
  // A burst of at most 16 at once, then no faster than twice the stream's 400 a second.
  EXPECT_LE(mostWithin(after, 1), static_cast<size_t>(GatewayPacer::BURST));
  EXPECT_LE(mostWithin(after, 100000), static_cast<size_t>(GatewayPacer::BURST + 80 + 2));
  // And it has caught up within about as long as the stall, not fallen behind for good.
  const uint64_t lastRead = stalled.back().first;
  EXPECT_LE(times.back() - lastRead, 5000u);
  const size_t backlogDone = 800 + 200 - 1;
  EXPECT_LE(times[backlogDone] - 2500000, 700000u);
}

// The UDP socket on 127.0.0.1 that the gateway sends to, and what it has received.
class Sink : public UDPSink {
 public:
  Sink() {
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  std::vector<Bytes> take(size_t count) {
    std::vector<Bytes> got;
    Bytes buffer(2048);
    while (got.size() < count) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0)
        break;
      got.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return got;
  }
};

// A loopback port that nothing listens on (just now).
int closedPort() {
  UDPSink gone;
  return gone.port;
}

// TS packet i: 0x47, then bytes that say which packet it is.
Bytes tsPackets(size_t from, size_t count) {
  Bytes out;
  for (size_t i = from; i < from + count; ++i) {
    out.push_back(0x47);
    for (size_t k = 1; k < 188; ++k)
      out.push_back(static_cast<uint8_t>(i * 7 + k));
  }
  return out;
}

bool openTo(GatewayOutput* gateway, const std::string& url) {
  GatewayOptions options;
  std::string problem = rtpts::gatewayUsageProblem(url, -1, "", &options);
  std::string error;
  return problem.empty() && gateway->open(url, options, &error);
}

TEST(GatewayOutput, SendsWholeTsPacketsSevenADatagramWithRunningNumbers) {
  Sink sink;
  GatewayOutput gateway;
  ASSERT_TRUE(openTo(&gateway, "rtp://127.0.0.1:" + std::to_string(sink.port)));
  // 20 packets in uneven reads, a packet cut across two of them; 100 stray bytes before
  // packet 9 (as after a payload that was not whole TS packets); a discontinuity (the ring
  // overwrote bytes) in the middle of packet 16, whose start is then dropped.
  const Bytes stream = tsPackets(0, 20);
  const Bytes stray(100, 0x00);
  std::vector<Bytes> reads = {
      Bytes(stream.begin(), stream.begin() + 300),
      Bytes(stream.begin() + 300, stream.begin() + 9 * 188),
      stray,
      Bytes(stream.begin() + 9 * 188, stream.begin() + 16 * 188 + 50),
  };
  long long written = 0;
  for (const Bytes& r : reads)
    EXPECT_EQ(gateway.write(r.data(), r.size(), &written), WriteOutcome::Written);
  gateway.discontinuity();
  const Bytes tail(stream.begin() + 17 * 188, stream.end());
  EXPECT_EQ(gateway.write(tail.data(), tail.size(), &written), WriteOutcome::Written);
  gateway.finish();
  long long given = 0;
  for (const Bytes& r : reads)
    given += static_cast<long long>(r.size());
  EXPECT_EQ(written, given + static_cast<long long>(tail.size()));

  // Packets 0-15 and 17-19: 19 packets, two datagrams of 7 and the last of 5.
  Bytes expected(stream.begin(), stream.begin() + 16 * 188);
  expected.insert(expected.end(), tail.begin(), tail.end());
  std::vector<Bytes> got = sink.take(3);
  ASSERT_EQ(got.size(), 3u);
  Bytes payloads;
  for (size_t i = 0; i < got.size(); ++i) {
    const Bytes& d = got[i];
    ASSERT_GE(d.size(), 12u);
    EXPECT_EQ(d[0], 0x80);  // version 2, no padding, extension or CSRC
    EXPECT_EQ(d[1], 33);    // marker 0, MP2T
    const uint16_t sequence = static_cast<uint16_t>(d[2] << 8 | d[3]);
    EXPECT_EQ(sequence, static_cast<uint16_t>(gateway.figures().firstSequence + i));
    const uint32_t ssrc = static_cast<uint32_t>(d[8]) << 24 | d[9] << 16 | d[10] << 8 | d[11];
    EXPECT_EQ(ssrc, gateway.figures().ssrc);
    EXPECT_EQ(d.size() - 12, i < 2 ? 7 * 188u : 5 * 188u);
    payloads.insert(payloads.end(), d.begin() + 12, d.end());
  }
  EXPECT_TRUE(payloads == expected);
  EXPECT_EQ(gateway.figures().datagrams, 3);
  EXPECT_EQ(gateway.figures().unalignedBytes, 100 + 50);
  EXPECT_EQ(gateway.figures().failedDatagrams, 0);
}

// The fault guarded: a remainder of fewer than 7 packets waited for the end of the run, so a
// receiver further on that stops on its own idle timeout never got the stream's last packets.
// Bare TS, so the datagrams are the TS packets alone.
TEST(GatewayOutput, a_remainder_goes_out_when_the_burst_ends) {
  Sink sink;
  GatewayOutput gateway;
  ASSERT_TRUE(openTo(&gateway, "udp://127.0.0.1:" + std::to_string(sink.port)));
  const Bytes stream = tsPackets(0, 10);
  long long written = 0;
  gateway.write(stream.data(), 8 * 188, &written);
  gateway.idle();  // at once: more may follow, and the datagram would be whole
  gateway.write(stream.data() + 8 * 188, 2 * 188, &written);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  gateway.idle();  // nothing more came: the burst has ended
  std::vector<Bytes> got = sink.take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 7 * 188u);
  EXPECT_TRUE(got[1] == Bytes(stream.begin() + 7 * 188, stream.end()));
}

// The fault guarded: a far end that refuses datagrams (no one on a unicast port) must not end
// the run; each refused datagram is counted.
TEST(GatewayOutput, refused_datagrams_are_counted_and_do_not_end_the_run) {
  GatewayOutput gateway;
  ASSERT_TRUE(openTo(&gateway, "rtp://127.0.0.1:" + std::to_string(closedPort())));
  long long written = 0;
  for (int i = 0; i < 50; ++i) {
    const Bytes chunk = tsPackets(static_cast<size_t>(i) * 7, 7);
    ASSERT_EQ(gateway.write(chunk.data(), chunk.size(), &written), WriteOutcome::Written);
  }
  gateway.finish();
  const rtpts::GatewayFigures& f = gateway.figures();
  EXPECT_GT(f.failedDatagrams, 0);
  EXPECT_EQ(f.datagrams + f.failedDatagrams, 50);
  EXPECT_EQ(f.lastFailure, "Connection refused");
  // Every datagram took a number, sent or not: a receiver further on sees the refused ones lost.
  EXPECT_EQ(static_cast<uint16_t>(f.lastSequence - f.firstSequence), 49);
}

// The same end to end: rtpts send into rtpts recv -o rtp://127.0.0.1:CLOSED ends normally and
// says what could not be sent, in the summary and the JSON.
TEST(GatewayTool, a_closed_destination_port_is_reported_not_fatal) {
  using namespace tooltest;
  TempDir dir;
  ToolProcess recv(dir, "recv");
  recv.start({"recv", "--port", "0", "-o", "rtp://127.0.0.1:" + std::to_string(closedPort()),
              "--idle-timeout", "0.5", "--duration", "20", "--stats-json", dir.file("recv.json")});
  const std::string listening = recv.waitForStderr("listening on udp port ");
  ASSERT_FALSE(listening.empty()) << recv.stderrText();
  const int port = std::stoi(listening.substr(std::string("listening on udp port ").size()));
  Result send = runTool(
      dir, {"send", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "20", "-q"});
  ASSERT_EQ(send.code, 0) << send.err;
  ASSERT_EQ(recv.wait(), 0) << recv.stderrText();
  const nlohmann::json json = nlohmann::json::parse(readFile(dir.file("recv.json")));
  const nlohmann::json& g = json["gateway"];
  const long long unsent = g["unsent_datagrams"].get<long long>();
  EXPECT_GT(unsent, 0);
  EXPECT_EQ(g["datagrams"].get<long long>() + unsent, json["packets"].get<long long>());
  const std::string err = recv.stderrText();
  EXPECT_NE(err.find("rtpts recv: " + std::to_string(unsent) +
                     " datagrams could not be sent on (Connection refused)"),
            std::string::npos)
      << err;
  // Said as it happens at most once a second, not once per datagram.
  size_t messages = 0;
  for (size_t at = err.find("could not be sent on to"); at != std::string::npos;
       at = err.find("could not be sent on to", at + 1))
    ++messages;
  EXPECT_LE(messages, 5u) << err;
  EXPECT_NE(err.find("cannot send on to rtp://127.0.0.1:"), std::string::npos) << err;
}

// Two senders one after the other (two SSRCs, two numberings) through one gateway: the
// datagrams it sends on run on under one SSRC, one number after the other, and carry what the
// receiver took in.
TEST(GatewayTool, NumbersRunOnAcrossASourceChange) {
  using namespace tooltest;
  TempDir dir;
  Sink sink;
  int big = 8 * 1024 * 1024;  // the whole run waits in the socket until the test reads it
  ::setsockopt(sink.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ToolProcess recv(dir, "recv");
  recv.start({"recv", "--port", "0", "-o", "rtp://127.0.0.1:" + std::to_string(sink.port),
              "--source-timeout", "100", "--idle-timeout", "0.5", "--duration", "20",
              "--stats-json", dir.file("recv.json")});
  const std::string listening = recv.waitForStderr("listening on udp port ");
  ASSERT_FALSE(listening.empty()) << recv.stderrText();
  const std::string to =
      "127.0.0.1:" + listening.substr(std::string("listening on udp port ").size());
  for (const char* seed : {"1", "2"}) {
    Result send = runTool(
        dir, {"send", kSample, "--to", to, "--rate", "40", "--seed", seed, "--ssrc", seed, "-q"});
    ASSERT_EQ(send.code, 0) << send.err;
  }
  ASSERT_EQ(recv.wait(), 0) << recv.stderrText();
  const nlohmann::json json = nlohmann::json::parse(readFile(dir.file("recv.json")));
  ASSERT_EQ(json["source_changes"], 1) << recv.stderrText();
  const nlohmann::json& g = json["gateway"];
  std::vector<Bytes> got = sink.take(g["datagrams"].get<size_t>());
  ASSERT_EQ(got.size(), g["datagrams"].get<size_t>());
  long long bytes = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const Bytes& d = got[i];
    const uint16_t sequence = static_cast<uint16_t>(d[2] << 8 | d[3]);
    EXPECT_EQ(sequence, static_cast<uint16_t>(g["first_sequence"].get<int>() + i));
    const uint32_t ssrc = static_cast<uint32_t>(d[8]) << 24 | d[9] << 16 | d[10] << 8 | d[11];
    EXPECT_EQ(ssrc, g["ssrc"].get<uint32_t>());
    bytes += static_cast<long long>(d.size() - 12);
  }
  EXPECT_EQ(bytes, json["bytes"].get<long long>());
}

}  // namespace
