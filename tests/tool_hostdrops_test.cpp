// rtpts recv tells this host's drops (a full socket buffer) from the network's loss, and says
// when the kernel granted less --rcvbuf than asked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "ToolRun.h"

namespace {

using namespace tooltest;

nlohmann::json readJson(const std::string& path) {
  return nlohmann::json::parse(readFile(path), nullptr, false);
}

// RTP packet `seq` (payload type 33) carrying 7 TS packets whose bytes say which packet they are.
std::string rtpPacket(uint16_t seq) {
  std::string d(12, '\0');
  d[0] = static_cast<char>(0x80);
  d[1] = 33;
  d[2] = static_cast<char>(seq >> 8);  // sequence number
  d[3] = static_cast<char>(seq);
  d[8] = 0x12;  // SSRC 0x12345678
  d[9] = 0x34;
  d[10] = 0x56;
  d[11] = 0x78;
  for (unsigned p = 0; p < 7; ++p) {
    std::string ts(188, '\0');
    ts[0] = 0x47;
    ts[1] = 0x01;  // PID 0x100
    ts[3] = static_cast<char>(0x10 | ((seq * 7 + p) & 0x0F));
    for (unsigned i = 4; i < 188; ++i)
      ts[i] = static_cast<char>(seq * 13 + p * 7 + i);
    d += ts;
  }
  return d;
}

class Sender {
 public:
  explicit Sender(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<uint16_t>(port));
  }
  ~Sender() { ::close(fd_); }
  void send(const std::string& d) {
    ASSERT_EQ(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(d.size()));
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// Bytes waiting in the IPv4 UDP socket bound to `port`, as /proc/net/udp shows it; -1 unseen.
long long queuedOnPort(int port) {
  std::istringstream table(readFile("/proc/net/udp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port)
      continue;
    return std::stoll(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

bool waitUntilEmpty(int port) {
  for (int i = 0; i < 2000; ++i) {
    if (queuedOnPort(port) == 0)
      return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

bool waitUntilStopped(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 2000; ++i) {
    const std::string stat = readFile(path);
    const size_t at = stat.rfind(") ");
    if (at != std::string::npos && stat.compare(at + 2, 1, "T") == 0)
      return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// Guards against socket-buffer drops reported as network loss: a user's capture said "lost
// 42742" where the kernel had dropped them all because the socket's buffer was full. Here the
// receiver is held (SIGSTOP) while a burst fills its small buffer; once it has read what was
// kept, one more packet shows the gap.
TEST(ToolRecvHostDrops, SocketBufferDropsAreSaidApartFromTheNetworksLoss) {
  TempDir dir;
  ToolProcess recv(dir, "recv");
  const int port = startReceiver(
      &recv, {"-o", dir.file("got.ts"), "--rcvbuf", "64k", "--stats-json", dir.file("r.json")},
      "udp");
  ASSERT_GT(port, 0);
  constexpr int kBurst = 300;
  Sender sender(port);
  ASSERT_EQ(::kill(recv.pid, SIGSTOP), 0);
  ASSERT_TRUE(waitUntilStopped(recv.pid));
  for (int k = 0; k < kBurst; ++k)
    sender.send(rtpPacket(static_cast<uint16_t>(k)));
  ASSERT_EQ(::kill(recv.pid, SIGCONT), 0);
  ASSERT_TRUE(waitUntilEmpty(port));
  sender.send(rtpPacket(kBurst));
  ASSERT_TRUE(waitUntilEmpty(port));
  ASSERT_EQ(::kill(recv.pid, SIGINT), 0);
  ASSERT_EQ(recv.wait(), 0) << recv.stderrText();

  const nlohmann::json rj = readJson(dir.file("r.json"));
  ASSERT_TRUE(rj.is_object()) << recv.stderrText();
  const long long datagrams = rj["datagrams"].get<long long>();
  const long long dropped = rj["host_dropped"].get<long long>();
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(dropped, kBurst + 1 - datagrams);
  // The library's `lost` is as before; the split says none of it was the network's.
  EXPECT_EQ(rj["lost"].get<long long>(), dropped);
  EXPECT_EQ(rj["network_lost"].get<long long>(), 0);
  EXPECT_EQ(rj["fec_host_dropped"].get<long long>(), 0);
  const std::string err = recv.stderrText();
  EXPECT_NE(
      err.find("rtpts recv: lost " + std::to_string(dropped) + ": " + std::to_string(dropped) +
               " dropped by this host (socket buffer full; try --rcvbuf), 0 on the "
               "network\n"),
      std::string::npos)
      << err;
  // The output is the head of the burst the kernel kept, then the last packet.
  std::string expected;
  for (long long k = 0; k + 1 < datagrams; ++k)
    expected += rtpPacket(static_cast<uint16_t>(k)).substr(12);
  expected += rtpPacket(kBurst).substr(12);
  EXPECT_TRUE(readFile(dir.file("got.ts")) == expected);
}

// Guards against a short grant passing unsaid: Linux reports twice the size it took, and the
// tool compared that with the request, so 1.5 x net.core.rmem_max asked looked granted. Run
// without CAP_NET_ADMIN, which would pass the cap.
TEST(ToolRecvHostDrops, AReceiveBufferBelowTheRequestIsSaidOnceAtStart) {
  long long cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  ASSERT_GT(cap, 0);
  std::string prefix;
  if (::geteuid() == 0) {
    if (std::system("setpriv --bounding-set -net_admin true 2>/dev/null") != 0)
      GTEST_SKIP() << "root may pass net.core.rmem_max, and setpriv cannot drop CAP_NET_ADMIN";
    prefix = "setpriv --bounding-set -net_admin ";
  }
  const long long cases[] = {cap / 2, cap + cap / 2, 64LL << 20};
  for (long long asked : cases) {
    SCOPED_TRACE("asked " + std::to_string(asked));
    TempDir dir;
    const std::string command = prefix + kTool + " recv --port 0 -o /dev/null --duration 0.05 " +
                                "--rcvbuf " + std::to_string(asked) + " --stats-json " +
                                dir.file("r.json") + " 2> " + dir.file("err");
    // Nothing is sent: the run ends with 1 for writing nothing, once it has said its figures.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << readFile(dir.file("err"));
    const nlohmann::json rj = readJson(dir.file("r.json"));
    ASSERT_TRUE(rj.is_object());
    const long long granted = std::min(asked, cap);
    EXPECT_EQ(rj["rcvbuf_requested"].get<long long>(), asked);
    EXPECT_EQ(rj["rcvbuf_granted"].get<long long>(), granted);
    EXPECT_EQ(rj["socket_receive_buffer"].get<long long>(), 2 * granted);
    const std::string err = readFile(dir.file("err"));
    const std::string hint = "(net.core.rmem_max; raise it with sysctl, or run with CAP_NET_ADMIN)";
    size_t lines = 0;
    for (size_t at = err.find(hint); at != std::string::npos; at = err.find(hint, at + 1))
      ++lines;
    EXPECT_EQ(lines, asked > cap ? 1u : 0u) << err;
    if (asked == 64LL << 20 && cap % (1 << 20) == 0 && cap < asked) {
      EXPECT_NE(err.find("rtpts recv: --rcvbuf 64 MiB asked, the kernel granted " +
                         std::to_string(cap >> 20) + " MiB " + hint + "\n"),
                std::string::npos)
          << err;
    }
  }
}

}  // namespace
