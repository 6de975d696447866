// SMPTE 2022-7 across two networks the test makes: a sender namespace and a receiver namespace
// joined by two veth pairs, one multicast group on each; `rtpts send` with two destinations and
// GStreamer (a tee into two udpsinks) send, `rtpts recv --path` merges, and the output is the
// file sent, byte for byte, also when one network loses 30 % of the datagrams.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NetNamespaces.h"
#include "PeerMedia.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPort = 5004;
const std::string kGroupA = "239.233.1.1";
const std::string kGroupB = "239.233.2.1";

// Two namespaces, sender and receiver, joined by two links: neta (10.233.1.0/24) and netb
// (10.233.2.0/24), the same names at both ends. Removed however the test ends.
class TwoNetworks {
 public:
  TwoNetworks() {
    unavailable_ = NetNamespaces::prerequisites(&ip_);
    if (!unavailable_.empty())
      return;
    static std::atomic<int> counter{0};
    const std::string base = "rtpts" + std::to_string(getpid()) + "p" + std::to_string(counter++);
    sender_ = base + "s";
    receiver_ = base + "r";
    removeAll();
    bool ok = run({ip_, "netns", "add", sender_}) && run({ip_, "netns", "add", receiver_});
    for (int net = 1; ok && net <= 2; net++) {
      const std::string link = net == 1 ? "neta" : "netb";
      const std::string prefix = "10.233." + std::to_string(net) + ".";
      ok = run({ip_, "-n", sender_, "link", "add", link, "type", "veth", "peer", "name", link,
                "netns", receiver_}) &&
           run({ip_, "-n", sender_, "addr", "add", prefix + "1/24", "dev", link}) &&
           run({ip_, "-n", receiver_, "addr", "add", prefix + "2/24", "dev", link}) &&
           run({ip_, "-n", sender_, "link", "set", link, "up"}) &&
           run({ip_, "-n", receiver_, "link", "set", link, "up"});
    }
    for (const std::string& n : {sender_, receiver_})
      ok = ok && run({ip_, "-n", n, "link", "set", "lo", "up"});
    if (!ok) {
      unavailable_ = "could not make the two networks with " + ip_;
      removeAll();
    }
  }
  ~TwoNetworks() {
    if (!sender_.empty())
      removeAll();
  }
  TwoNetworks(const TwoNetworks&) = delete;
  TwoNetworks& operator=(const TwoNetworks&) = delete;

  const std::string& unavailable() const { return unavailable_; }
  std::vector<std::string> inSender(const std::vector<std::string>& command) const {
    return in(sender_, command);
  }
  std::vector<std::string> inReceiver(const std::vector<std::string>& command) const {
    return in(receiver_, command);
  }

 private:
  std::vector<std::string> in(const std::string& ns,
                              const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {ip_, "netns", "exec", ns};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
  bool run(const std::vector<std::string>& argv) const {
    ChildProcess child;
    return child.start(argv, "/dev/null", "/dev/null") && child.waitFor(10s) &&
           child.exitCode() == 0;
  }
  // Deleting a namespace deletes its ends of the veth pairs, and with them the other ends.
  void removeAll() const {
    run({ip_, "netns", "del", sender_});
    run({ip_, "netns", "del", receiver_});
  }

  std::string ip_;
  std::string sender_;
  std::string receiver_;
  std::string unavailable_;
};

// Until the receiver of the merged paths is in the tool, the test has nothing to run against.
bool recvTakesPaths() {
  const std::string dir = peers::testWorkDir();
  peers::runToCompletion({RTPTS_TOOL, "recv", "--help"}, dir, "recv-help", 10s);
  return readTextFile(dir + "/recv-help.out").find("--path") != std::string::npos;
}

enum class Sender { RTPTS, GSTREAMER };

struct ProtectionCase {
  const char* name;
  Sender sender;
  int lossyPath;  // 0: both clean; 1 or 2: that network loses 30 % of its datagrams
};

void PrintTo(const ProtectionCase& c, std::ostream* os) {
  *os << c.name;
}

class NetnsProtectionTest : public ::testing::TestWithParam<ProtectionCase> {};

std::vector<std::string> senderCommand(const ProtectionCase& c) {
  const std::string port = std::to_string(kPort);
  if (c.sender == Sender::RTPTS) {
    std::string a = "rtp://" + kGroupA + ":" + port + "?iface=neta";
    std::string b = "rtp://" + kGroupB + ":" + port + "?iface=netb";
    (c.lossyPath == 1 ? a : b) += c.lossyPath != 0 ? "&loss=30" : "";
    return {RTPTS_TOOL, "send", RTPTS_SAMPLE_PATH, "--rate", "20", "--seed", "23", "--to", a,
            "--to",     b};
  }
  // identity's sleep paces the unpaced file (about 0.3 ms a datagram); a lossy network is an
  // identity that drops in that branch only.
  auto branch = [&](int net, const std::string& group, const std::string& link) {
    std::vector<std::string> b = {"t.", "!", "queue"};
    if (c.lossyPath == net) {
      for (const char* e : {"!", "identity", "drop-probability=0.3"})
        b.push_back(e);
    }
    for (const std::string& e :
         {std::string("!"), std::string("udpsink"), "host=" + group, "port=" + port,
          std::string("auto-multicast=true"), "multicast-iface=" + link, std::string("ttl-mc=1"),
          std::string("sync=false")}) {
      b.push_back(e);
    }
    return b;
  };
  std::vector<std::string> argv = {peers::gstLaunch(),
                                   "-q",
                                   "filesrc",
                                   std::string("location=") + RTPTS_SAMPLE_PATH,
                                   "!",
                                   "tsparse",
                                   "!",
                                   "rtpmp2tpay",
                                   "!",
                                   "identity",
                                   "sleep-time=300",
                                   "!",
                                   "tee",
                                   "name=t"};
  for (const auto& b : {branch(1, kGroupA, "neta"), branch(2, kGroupB, "netb")})
    argv.insert(argv.end(), b.begin(), b.end());
  return argv;
}

// The receiver joins one group on each network; the output is the file, whichever network
// lost what.
TEST_P(NetnsProtectionTest, MergedPathsGiveTheFileByteForByte) {
  const ProtectionCase& c = GetParam();
  if (c.sender == Sender::GSTREAMER && peers::gstLaunch().empty())
    GTEST_SKIP() << "no gst-launch-1.0";
  if (!recvTakesPaths())
    GTEST_SKIP() << "rtpts recv has no --path";
  TwoNetworks net;
  if (!net.unavailable().empty())
    GTEST_SKIP() << net.unavailable();
  const std::string dir = peers::testWorkDir();
  const std::string port = std::to_string(kPort);
  // recv's --iface names the main URL's interface; a --path URL names its own with ?iface=.
  ChildProcess recv;
  ASSERT_TRUE(
      recv.start(net.inReceiver({RTPTS_TOOL, "recv", "rtp://@" + kGroupA + ":" + port, "--iface",
                                 "neta", "--path", "rtp://@" + kGroupB + ":" + port + "?iface=netb",
                                 "-o", dir + "/got.ts", "-y", "--idle-timeout", "0.5", "--rcvbuf",
                                 "4194304", "--stats-json", dir + "/recv.json"}),
                 dir + "/recv.out", dir + "/recv.err"));
  ASSERT_FALSE(waitForLine(dir + "/recv.err", "listening on udp port " + port, 10s, &recv).empty())
      << readTextFile(dir + "/recv.err");

  ChildProcess sender;
  ASSERT_TRUE(sender.start(net.inSender(senderCommand(c)), dir + "/send.out", dir + "/send.err"));
  ASSERT_TRUE(sender.waitFor(30s)) << sender.commandLine();
  ASSERT_EQ(sender.exitCode(), 0) << readTextFile(dir + "/send.err");
  ASSERT_TRUE(recv.waitFor(30s));
  ASSERT_EQ(recv.exitCode(), 0) << readTextFile(dir + "/recv.err");

  const std::string sample = readTextFile(RTPTS_SAMPLE_PATH);
  const std::string got = readTextFile(dir + "/got.ts");
  EXPECT_TRUE(got == sample) << "got " << got.size() << " of " << sample.size() << " bytes\n"
                             << readTextFile(dir + "/recv.err");
  nlohmann::json rj = nlohmann::json::parse(readTextFile(dir + "/recv.json"), nullptr, false);
  ASSERT_FALSE(rj.is_discarded());
  ASSERT_TRUE(rj.contains("paths") && rj["paths"].size() == 2) << rj.dump(1);
  // What the clean network carried (GStreamer's payloader puts fewer TS packets in some
  // datagrams than rtpts send does, so the count comes from the wire, not the file).
  const int cleanPath = c.lossyPath == 1 ? 2 : 1;
  const size_t packets = rj["paths"][cleanPath - 1]["packets"].get<size_t>();
  if (c.sender == Sender::RTPTS) {
    EXPECT_EQ(packets, (sample.size() + 1315) / 1316);
  }
  for (int path = 1; path <= 2; path++) {
    const size_t arrived = rj["paths"][path - 1]["packets"].get<size_t>();
    if (c.lossyPath == path) {
      // About 70 % came on the lossy network: the rest came by the other one only.
      EXPECT_GT(arrived, packets / 2) << "path " << path;
      EXPECT_LT(arrived, packets * 9 / 10) << "path " << path;
    } else {
      EXPECT_EQ(arrived, packets) << "path " << path;
    }
  }
}

// Without the merge: one plain receiver on each network gets the whole file from either
// sender, so each destination went out on its own interface, and nothing was lost on the way.
TEST(NetnsProtection, EachNetworkCarriesTheWholeFile) {
  TwoNetworks net;
  if (!net.unavailable().empty())
    GTEST_SKIP() << net.unavailable();
  const std::string sample = readTextFile(RTPTS_SAMPLE_PATH);
  const std::string port = std::to_string(kPort);
  for (Sender kind : {Sender::RTPTS, Sender::GSTREAMER}) {
    if (kind == Sender::GSTREAMER && peers::gstLaunch().empty())
      continue;
    SCOPED_TRACE(kind == Sender::RTPTS ? "rtpts send" : "gstreamer");
    const std::string dir = peers::testWorkDir();
    ChildProcess receivers[2];
    for (int k = 0; k < 2; k++) {
      const std::string tag = std::to_string(k + 1);
      ASSERT_TRUE(receivers[k].start(
          net.inReceiver({RTPTS_TOOL, "recv", "rtp://@" + (k == 0 ? kGroupA : kGroupB) + ":" + port,
                          "--iface", k == 0 ? "neta" : "netb", "-o", dir + "/got" + tag + ".ts",
                          "-y", "--idle-timeout", "0.5", "--rcvbuf", "4194304"}),
          dir + "/recv" + tag + ".out", dir + "/recv" + tag + ".err"));
      ASSERT_FALSE(waitForLine(dir + "/recv" + tag + ".err", "listening on udp port " + port, 10s,
                               &receivers[k])
                       .empty())
          << readTextFile(dir + "/recv" + tag + ".err");
    }
    ChildProcess sender;
    ASSERT_TRUE(sender.start(net.inSender(senderCommand({"", kind, 0})), dir + "/send.out",
                             dir + "/send.err"));
    ASSERT_TRUE(sender.waitFor(30s)) << sender.commandLine();
    ASSERT_EQ(sender.exitCode(), 0) << readTextFile(dir + "/send.err");
    for (int k = 0; k < 2; k++) {
      const std::string tag = std::to_string(k + 1);
      ASSERT_TRUE(receivers[k].waitFor(30s));
      ASSERT_EQ(receivers[k].exitCode(), 0) << readTextFile(dir + "/recv" + tag + ".err");
      const std::string got = readTextFile(dir + "/got" + tag + ".ts");
      EXPECT_TRUE(got == sample) << "network " << tag << ": got " << got.size() << " of "
                                 << sample.size() << " bytes\n"
                                 << readTextFile(dir + "/recv" + tag + ".err");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    TwoNetworks,
    NetnsProtectionTest,
    testing::Values(ProtectionCase{"RtptsSend", Sender::RTPTS, 0},
                    ProtectionCase{"RtptsSendSecondNetworkLossy", Sender::RTPTS, 2},
                    ProtectionCase{"RtptsSendFirstNetworkLossy", Sender::RTPTS, 1},
                    ProtectionCase{"GStreamerTee", Sender::GSTREAMER, 0},
                    ProtectionCase{"GStreamerTeeSecondNetworkLossy", Sender::GSTREAMER, 2}),
    [](const testing::TestParamInfo<ProtectionCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
