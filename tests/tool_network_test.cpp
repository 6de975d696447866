// The receive URLs and send destinations over loopback: bare TS over UDP, IPv6, a bound local
// address. The output is checked against the bytes sent; the loss estimate of bare TS against
// what the test knows was dropped.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "ToolRun.h"
#include "TsLossOracle.h"

namespace {

using namespace tooltest;

constexpr size_t kTsPacket = 188;

// The port of the listening line ("... listening on udp port N, ..."), or -1.
int announcedPort(ToolProcess* recv) {
  // The number is read right behind the marker, so this relies on the returned text beginning with
  // the marker. atoi stops at the comma that follows the port. If there are no digits it gives 0,
  // which the callers' check for a port above 0 turns down as it does -1.
  std::string line = recv->waitForStderr("listening on udp port ");
  if (line.empty()) return -1;
  return std::atoi(line.c_str() + std::string("listening on udp port ").size());
}

// Text that does not parse gives a discarded value, not an exception; callers check is_discarded()
// or find out when a lookup fails.
nlohmann::json readJson(const std::string& path) {
  return nlohmann::json::parse(readFile(path), nullptr, false);
}

// Binds to ::1 instead of just opening a socket, since a system can support AF_INET6 and still
// have no loopback address configured. The port stays 0, so the kernel picks a free one and the
// probe cannot clash with a port in use.
bool ipv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

struct LoopbackCase {
  const char* name;
  std::string recvUrl;                  // its port is 0: the receiver takes any free one
  // Appended after the arguments that every case shares.
  std::vector<std::string> recvArgs;
  std::string sendTo;                   // PORT is replaced by the receiver's
  std::vector<std::string> sendArgs;
  const char* framing;                  // the JSON's framing at the end
  // The case is skipped, not failed, on a machine without an IPv6 loopback.
  bool needsIpv6;
};

TEST(ToolNetwork, EachUrlFormDeliversTheStreamByteForByte) {
  // The framing is chosen in two ways: by the scheme of the URL, or by --format where the
  // destination has no scheme. A plain address without --format goes out as RTP, as the last case
  // shows.
  const LoopbackCase cases[] = {
      {"bare TS, udp://", "udp://127.0.0.1:0", {}, "udp://127.0.0.1:PORT", {}, "raw", false},
      {"bare TS found by --format auto", "rtp://@:0", {"--format", "auto"}, "127.0.0.1:PORT",
       {"--format", "raw"}, "raw", false},
      {"RTP found by --format auto", "rtp://@:0", {"--format", "auto"}, "rtp://127.0.0.1:PORT", {},
       "rtp", false},
      {"RTP over IPv6", "rtp://[::1]:0", {}, "rtp://[::1]:PORT", {}, "rtp", true},
      {"bare TS over IPv6", "udp://[::1]:0", {}, "[::1]:PORT", {"--format", "raw"}, "raw", true},
      {"RTP to a bound address", "rtp://127.0.0.2:0", {}, "127.0.0.2:PORT", {}, "rtp", false},
  };
  const std::string input = readFile(kSample);
  // The expected loss of zero and the per-packet arithmetic in this file need a sample made of
  // whole TS packets.
  ASSERT_EQ(input.size() % kTsPacket, 0u);
  for (const LoopbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsIpv6 && !ipv6Loopback()) {
      std::printf("skipped '%s': no IPv6 loopback here\n", c.name);
      continue;
    }
    TempDir dir;
    writeFile(dir.file("input.ts"), input);
    ToolProcess recv(dir, "recv");
    // No one stops the receiver: it ends by itself once the stream has been quiet for the idle
    // timeout, and the wait below depends on that.
    std::vector<std::string> args{"recv", c.recvUrl, "-o", dir.file("got.ts"), "--idle-timeout",
                                  "0.4", "--stats-json", dir.file("recv.json")};
    args.insert(args.end(), c.recvArgs.begin(), c.recvArgs.end());
    recv.start(args);
    // The sender may start only after this line has been seen. UDP sent to a port nobody has bound
    // yet is simply gone, and the port number is not known earlier anyway.
    int port = announcedPort(&recv);
    ASSERT_GT(port, 0) << recv.stderrText();
    std::string to = c.sendTo;
    // Every sendTo has to contain PORT: without it find gives npos and replace throws
    // std::out_of_range.
    to.replace(to.find("PORT"), 4, std::to_string(port));
    std::vector<std::string> send{"send", dir.file("input.ts"), "--to", to, "--rate", "40"};
    send.insert(send.end(), c.sendArgs.begin(), c.sendArgs.end());
    Result s = runTool(dir, send);
    ASSERT_EQ(s.code, 0) << s.err;
    // The output and the JSON are read only after the receiver has exited, when both are complete.
    ASSERT_EQ(recv.wait(), 0) << recv.stderrText();
    std::string got = readFile(dir.file("got.ts"));
    EXPECT_TRUE(got == input) << "received " << got.size() << " of " << input.size() << " bytes";
    nlohmann::json rj = readJson(dir.file("recv.json"));
    // Fatal, because looking up a key in a discarded value throws.
    ASSERT_FALSE(rj.is_discarded());
    EXPECT_EQ(rj["framing"], c.framing);
    // The estimate belongs to bare TS alone; RTP has sequence numbers to count losses by. A stream
    // that arrived whole must give exactly 0, so the counters raise no false alarm.
    if (std::string(c.framing) == "raw") {
      EXPECT_EQ(rj["estimated_lost_ts_packets"], 0);
      EXPECT_NE(recv.stderrText().find("raw TS over UDP: about 0 TS packets lost, estimated from "
                                       "continuity counters"),
                std::string::npos)
          << recv.stderrText();
    }
  }
}

// A receiver bound to one loopback address takes nothing sent to another.
TEST(ToolNetwork, ABoundReceiverTakesOnlyItsAddress) {
  const std::string input = readFile(kSample);
  TempDir dir;
  writeFile(dir.file("input.ts"), input);
  // 20 datagrams of 7 TS packets, 26320 bytes. If any of them were taken, got.ts would no longer
  // equal the input.
  writeFile(dir.file("other.ts"), input.substr(0, 20 * kTsPacket * 7));
  ToolProcess recv(dir, "recv");
  recv.start({"recv", "rtp://127.0.0.2:0", "-o", dir.file("got.ts"), "--idle-timeout", "0.4",
              "--stats-json", dir.file("recv.json")});
  int port = announcedPort(&recv);
  ASSERT_GT(port, 0) << recv.stderrText();
  EXPECT_NE(recv.stderrText().find("port " + std::to_string(port) + ", bound to 127.0.0.2"),
            std::string::npos)
      << recv.stderrText();
  // Same port, other address, so the address is all that can keep this stream out. It goes first:
  // sent after the real stream, it could reach a receiver that its idle timeout had already ended.
  Result other = runTool(dir, {"send", dir.file("other.ts"), "--to",
                               "127.0.0.1:" + std::to_string(port), "--rate", "40"});
  ASSERT_EQ(other.code, 0) << other.err;
  Result s = runTool(dir, {"send", dir.file("input.ts"), "--to",
                           "127.0.0.2:" + std::to_string(port), "--rate", "40"});
  ASSERT_EQ(s.code, 0) << s.err;
  ASSERT_EQ(recv.wait(), 0) << recv.stderrText();
  EXPECT_TRUE(readFile(dir.file("got.ts")) == input);
  nlohmann::json rj = readJson(dir.file("recv.json"));
  EXPECT_EQ(rj["local_address"], "127.0.0.2");
  // A unicast address is reported as local_address, and the group stays null.
  EXPECT_TRUE(rj["group"].is_null());
}

// Bare TS has no sequence numbers: the receiver estimates the loss from the continuity
// counters. The estimate is checked against the TS packets the sender really dropped, less
// those no counter can reveal (before a PID's first or after its last packet received).
TEST(ToolNetwork, BareTsLossIsEstimatedFromWhatWasReallyDropped) {
  const std::string input = readFile(kSample);
  TempDir dir;
  writeFile(dir.file("input.ts"), input);
  ToolProcess recv(dir, "recv");
  recv.start({"recv", "udp://127.0.0.1:0", "-o", dir.file("got.ts"), "--idle-timeout", "0.4",
              "--stats-json", dir.file("recv.json")});
  int port = announcedPort(&recv);
  ASSERT_GT(port, 0) << recv.stderrText();
  // The sender leaves out the packets itself and lists them in its JSON, so the test knows the
  // loss exactly. The seed is given so that a run can be repeated with the same drops.
  Result s = runTool(dir, {"send", dir.file("input.ts"), "--to", "udp://127.0.0.1:" +
                           std::to_string(port), "--rate", "40", "--loss", "3", "--seed", "5",
                           "--stats-json", dir.file("send.json")});
  ASSERT_EQ(s.code, 0) << s.err;
  ASSERT_EQ(recv.wait(), 0) << recv.stderrText();
  nlohmann::json sj = readJson(dir.file("send.json"));
  nlohmann::json rj = readJson(dir.file("recv.json"));
  ASSERT_FALSE(sj.is_discarded());
  ASSERT_FALSE(rj.is_discarded());
  EXPECT_EQ(sj["format"], "raw");
  std::vector<size_t> dropped = sj["dropped_packets"].get<std::vector<size_t>>();
  ASSERT_FALSE(dropped.empty());

  // The sender reports datagrams by index from 0, and each carries 7 TS packets: dropped datagram
  // 3 stands for TS packets 21 to 27. The bound by count below covers a last datagram that is not
  // full.
  const size_t perDatagram = 7;
  const size_t count = input.size() / kTsPacket;
  std::vector<bool> lost(count, false);
  for (size_t d : dropped)
    for (size_t i = d * perDatagram; i < (d + 1) * perDatagram && i < count; i++) lost[i] = true;
  // The output is the input minus exactly the dropped datagrams, in order.
  std::string expected;
  for (size_t i = 0; i < count; i++)
    if (!lost[i]) expected += input.substr(i * kTsPacket, kTsPacket);
  EXPECT_TRUE(readFile(dir.file("got.ts")) == expected);
  const long long revealed = tsloss::revealedLoss(input, lost);
  // An estimator that always reports 0 would pass the next check if the drops happened to reveal
  // nothing.
  ASSERT_GT(revealed, 0);
  EXPECT_EQ(rj["estimated_lost_ts_packets"].get<long long>(), revealed);
  EXPECT_NE(recv.stderrText().find("raw TS over UDP: about " + std::to_string(revealed) +
                                   " TS packets lost, estimated from continuity counters"),
            std::string::npos)
      << recv.stderrText();
}

// The hop limit reaches the wire: what --ttl asks for, else the system's for unicast.
TEST(ToolNetwork, TtlIsTheOneAskedFor) {
  TempDir dir;
  // Three datagrams are enough, as only the first is looked at. They wait in the socket's buffer
  // until the sender has finished.
  writeFile(dir.file("input.ts"), readFile(kSample).substr(0, 7 * kTsPacket * 3));
  // -1 stands for a run without --ttl.
  for (int ttl : {7, -1}) {
    // The test is the receiver here, because it needs the IP header's hop limit. Binding to port 0
    // lets the kernel choose, and getsockname below reads the port back for the sender's address.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Without this option recvmsg delivers no IP_TTL control message, and seen would stay at -1.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<std::string> args{"send", dir.file("input.ts"), "--to",
                                  "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "--rate", "10"};
    if (ttl > 0) {
      args.push_back("--ttl");
      args.push_back(std::to_string(ttl));
    }
    Result r = runTool(dir, args);
    ASSERT_EQ(r.code, 0) << r.err;
    char data[2048];
    // The kernel writes the control messages here; msg_controllen tells it how much room there is.
    char control[256];
    iovec io{data, sizeof data};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // The sender has exited by now, so its datagrams are already queued on loopback. If none came,
    // MSG_DONTWAIT makes the call fail at once instead of hanging the test.
    ASSERT_GT(::recvmsg(fd, &m, MSG_DONTWAIT), 0);
    // -1 is no possible hop limit, so a missing control message fails both runs. The value is
    // copied with memcpy because CMSG_DATA need not be aligned for an int.
    int seen = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&seen, CMSG_DATA(c), sizeof seen);
    ::close(fd);
    // 64 is the usual Linux default for unicast, a system setting that the machine running the
    // test must not have changed.
    EXPECT_EQ(seen, ttl > 0 ? ttl : 64) << "--ttl " << ttl;
  }
}

TEST(ToolNetwork, SendDestinationsThatCannotWorkAreRefused) {
  TempDir dir;
  // The two --iface cases end with exit code 1, all others with 2. Code and message are both
  // checked, so a case refused for another reason does not pass.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* line;
  } cases[] = {
      {{"--to", "rtp://10.0.0.1@232.1.1.1:5004"}, 2,
       "rtpts send: --to rtp://10.0.0.1@232.1.1.1:5004: a destination is one address, as in "
       "rtp://239.1.1.1:5004\n"},
      {{"--to", "rtp://127.0.0.1:0"}, 2, "rtpts send: --to rtp://127.0.0.1:0: port must be 1-65535\n"},
      {{"--to", "udp://127.0.0.1:5004", "--tcp"}, 2,
       "rtpts send: --format raw is for UDP; TCP carries RTP\n"},
      {{"--to", "127.0.0.1:5004", "--iface", "lo"}, 1,
       "rtpts send: --iface is for a multicast destination; 127.0.0.1:5004 is not one\n"},
      {{"--to", "239.1.1.1:5004", "--iface", "no-such-if"}, 1,
       "rtpts send: no interface named no-such-if\n"},
      {{"--to", "udp://127.0.0.1:5004", "--rist"}, 2, "rtpts send: --rist sends RTP, not bare TS\n"},
      {{"--to", "239.1.1.1:5004", "--ttl", "256"}, 2, "rtpts send: --ttl: Value 256 not in range 0 to 255"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"send", kSample};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = runTool(dir, args);
    EXPECT_EQ(r.code, c.code) << c.line << r.err;
    // stderr has to begin with the line, but more may follow; the --ttl entry has no newline for
    // that reason.
    EXPECT_EQ(r.err.find(c.line), 0u) << r.err;
  }
}

// An even loopback port whose successor is free too (both closed again for the tool to take).
int freeEvenPortPair() {
  // The kernel hands out a free port and the next one is then tried. Given 40002, the pair is good
  // if 40003 can be bound; given 40001, the attempt is over and another port is asked for. addr is
  // new in each round, so its port is 0 again.
  for (int attempt = 0; attempt < 50; attempt++) {
    int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(a);
      continue;
    }
    const int port = ntohs(addr.sin_port);
    int b = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_port = htons(static_cast<uint16_t>(port + 1));
    // The first socket is still open while the second is bound, so both ports are free at the same
    // moment. Parity is tested first: 65535 is odd, so the successor that wraps to 0, which would
    // bind to any free port, is never tried.
    const bool pair = port % 2 == 0 && ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(a);
    ::close(b);
    if (pair) return port;
  }
  // No pair in 50 attempts; the caller's check for a port above 0 then fails the test.
  return -1;
}

TEST(ToolNetwork, RecoveryModeTakesAUnicastRtpUrl) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    const char* line;
  } refused[] = {
      {{"rtp://@239.1.1.1:5004", "--rist"},
       "rtpts recv: --rist takes a unicast address; a multicast group has no return path from "
       "this receiver yet\n"},
      {{"udp://127.0.0.1:5004", "--rist"},
       "rtpts recv: --rist carries RTP: --format raw or auto cannot be used\n"},
      {{"rtp://127.0.0.1:5005", "--rist"},
       "rtpts recv: --rist needs UDP on an even --port (RTCP on the next), not udp port 5005\n"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args{"recv", "-o", dir.file("x.ts"), "-y"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = runTool(dir, args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, c.line);
  }
  // A bound unicast address is taken: RTP and RTCP on it.
  const int port = freeEvenPortPair();
  ASSERT_GT(port, 0);
  ToolProcess recv(dir, "recv");
  recv.start({"recv", "rtp://127.0.0.1:" + std::to_string(port), "--rist", "-o", dir.file("x.ts"),
              "-y", "--duration", "0.2"});
  EXPECT_EQ(recv.wait(), 1) << recv.stderrText();  // nothing was sent: it wrote nothing
  EXPECT_NE(recv.stderrText().find("listening on udp port " + std::to_string(port) +
                                   ", bound to 127.0.0.1"),
            std::string::npos)
      << recv.stderrText();
}

}  // namespace
