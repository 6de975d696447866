// `rtpts recv --allow-source`: senders outside the prefixes neither lock the stream nor take it
// over, and the summary and the JSON count what they sent. Senders bind loopback addresses of
// their own (127.0.0.0/8 is all loopback).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ToolRun.h"

namespace {

using namespace tooltest;
using std::chrono::milliseconds;

constexpr size_t kPayload = 1316;

// A UDP socket bound to one loopback address that sends RTP packets of its own session.
class BoundSender {
 public:
  explicit BoundSender(const char* address) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~BoundSender() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Packet `index` of session `session` (its own SSRC, numbers and payload bytes).
  bool send(int port, int session, uint16_t index) {
    const uint16_t seq = static_cast<uint16_t>(1000 * session + index);
    const uint32_t ts = index * 3000u;
    const uint32_t ssrc = 0xA000 + static_cast<uint32_t>(session);
    std::string d(12, '\0');
    d[0] = static_cast<char>(0x80);
    d[1] = 33;
    d[2] = static_cast<char>(seq >> 8);
    d[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; i++) {
      d[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
      d[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    d += payload(session, index);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  }
  static std::string payload(int session, uint16_t index) {
    std::string p(kPayload, '\0');
    for (size_t i = 0; i < p.size(); ++i)
      p[i] = static_cast<char>(index * 7 + i * 13 + session * 101);
    return p;
  }

 private:
  int fd_;
  bool bound_ = false;
};

// Without --allow-source, 127.0.0.3 would lock the stream with its first two packets, and take
// it over from 127.0.0.2 once that one stops (a source timeout of 1 ms).
TEST(ToolRecv, AllowSourceKeepsOtherSendersFromLockingOrTakingOver) {
  struct Case {
    const char* allow;
    bool ipv6Too;  // a second, IPv6 prefix that no sender is in
  };
  const Case cases[] = {{"127.0.0.2", false}, {"127.0.0.2/31", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow);
    BoundSender allowed("127.0.0.2");
    BoundSender other(std::string(c.allow) == "127.0.0.2" ? "127.0.0.3" : "127.0.0.4");
    if (!allowed.bound() || !other.bound())
      GTEST_SKIP() << "cannot bind 127.0.0.2-4";
    TempDir dir;
    ToolProcess recv(dir, "recv");
    std::vector<std::string> args = {
        "-o", dir.file("got.ts"), "--idle-timeout", "0.5",          "--source-timeout",
        "1",  "--allow-source",   c.allow,          "--stats-json", dir.file("recv.json")};
    if (c.ipv6Too) {
      args.push_back("--allow-source");
      args.push_back("2001:db8::/32");
    }
    int port = startReceiver(&recv, args, "udp");
    ASSERT_GT(port, 0);
    std::string want;
    for (uint16_t i = 0; i < 5; ++i)
      ASSERT_TRUE(other.send(port, 1, i));
    for (uint16_t i = 0; i < 40; ++i) {
      ASSERT_TRUE(allowed.send(port, 2, i));
      want += BoundSender::payload(2, i);
    }
    // Sent after the allowed sender fell silent: long enough for a 1 ms source timeout.
    std::this_thread::sleep_for(milliseconds(50));
    for (uint16_t i = 5; i < 30; ++i)
      ASSERT_TRUE(other.send(port, 1, i));
    ASSERT_EQ(recv.wait(milliseconds(10000)), 0) << recv.stderrText();

    EXPECT_TRUE(readFile(dir.file("got.ts")) == want);
    nlohmann::json rj = nlohmann::json::parse(readFile(dir.file("recv.json")), nullptr, false);
    EXPECT_EQ(rj["disallowed_source"].get<long long>(), 30);
    EXPECT_EQ(rj["source_changes"].get<long long>(), 0);
    EXPECT_EQ(rj["foreign_sender"].get<long long>(), 0);
    EXPECT_NE(recv.stderrText().find(
                  "rtpts recv: ignored 30 datagrams from senders not allowed: only the "
                  "--allow-source senders may send the stream\n"),
              std::string::npos)
        << recv.stderrText();
  }
}

}  // namespace
