// `rtpts send` and `rtpts recv` across network namespaces the test makes, with the URL forms
// users type: a multicast group joined from any source or from one, IPv6 multicast, and bare
// TS. Each output is compared with the file sent (rtpts send does not remux).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NetNamespaces.h"
#include "PeerMedia.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSender = 0;
constexpr int kReceiver = 1;
constexpr int kOtherSender = 2;
constexpr int kPort = 5004;

struct ToolCase {
  const char* name;
  std::string recvUrl;
  std::string sendTo;
  std::vector<std::string> sendArgs;
  bool otherSenderToo;  // a sender the receiver did not join sends the same stream
  const char* framing;
  std::vector<std::string> sources;
  const char* group;
  std::vector<std::string> recvArgs = {};
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class NetnsToolTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(NetnsToolTest, TheReceiverGetsWhatItsUrlAsksFor) {
  const ToolCase& c = GetParam();
  NetNamespaces net(3);
  if (!net.unavailable().empty()) GTEST_SKIP() << net.unavailable();
  const std::string dir = peers::testWorkDir();
  const std::string port = std::to_string(kPort);
  // Two receivers on the host, joined to one group and port: both get the whole stream.
  ChildProcess recv;
  ChildProcess second;
  for (ChildProcess* r : {&recv, &second}) {
    const std::string tag = r == &recv ? "" : "2";
    std::vector<std::string> args{RTPTS_TOOL, "recv", c.recvUrl, "--iface", "veth0",
                                  "-o", dir + "/got" + tag + ".ts", "-y",
                                  "--idle-timeout", "0.5", "--rcvbuf", "4194304",
                                  "--stats-json", dir + "/recv" + tag + ".json"};
    args.insert(args.end(), c.recvArgs.begin(), c.recvArgs.end());
    ASSERT_TRUE(r->start(net.inHost(kReceiver, args), dir + "/recv" + tag + ".out",
                         dir + "/recv" + tag + ".err"));
    ASSERT_FALSE(
        waitForLine(dir + "/recv" + tag + ".err", "listening on udp port " + port, 10s, r).empty())
        << readTextFile(dir + "/recv" + tag + ".err");
  }
  const std::string listening =
      waitForLine(dir + "/recv.err", "listening on udp port " + port, 10s, &recv);
  EXPECT_NE(listening.find(std::string(", joined ") + c.group), std::string::npos) << listening;
  EXPECT_NE(listening.find("on veth0"), std::string::npos) << listening;

  std::vector<std::string> send{RTPTS_TOOL, "send", RTPTS_SAMPLE_PATH, "--to", c.sendTo,
                                "--iface", "veth0", "--rate", "20"};
  send.insert(send.end(), c.sendArgs.begin(), c.sendArgs.end());
  if (c.otherSenderToo) {
    ChildProcess other;
    ASSERT_TRUE(other.start(net.inHost(kOtherSender, send), dir + "/other.out", dir + "/other.err"));
    ASSERT_TRUE(other.waitFor(30s));
    ASSERT_EQ(other.exitCode(), 0) << readTextFile(dir + "/other.err");
  }
  ChildProcess sender;
  ASSERT_TRUE(sender.start(net.inHost(kSender, send), dir + "/send.out", dir + "/send.err"));
  ASSERT_TRUE(sender.waitFor(30s));
  ASSERT_EQ(sender.exitCode(), 0) << readTextFile(dir + "/send.err");
  for (ChildProcess* r : {&recv, &second}) {
    ASSERT_TRUE(r->waitFor(30s));
    ASSERT_EQ(r->exitCode(), 0) << readTextFile(dir + "/recv.err");
  }

  std::ifstream in(RTPTS_SAMPLE_PATH, std::ios::binary);
  const std::string sample((std::istreambuf_iterator<char>(in)), {});
  for (const char* tag : {"", "2"}) {
    const std::string got = readTextFile(dir + "/got" + tag + ".ts");
    EXPECT_TRUE(got == sample) << "receiver " << tag << " got " << got.size() << " of "
                               << sample.size() << " bytes\n"
                               << readTextFile(dir + "/recv" + tag + ".err");
  }
  nlohmann::json rj = nlohmann::json::parse(readTextFile(dir + "/recv.json"), nullptr, false);
  ASSERT_FALSE(rj.is_discarded());
  EXPECT_EQ(rj["group"], c.group);
  EXPECT_EQ(rj["interface"], "veth0");
  EXPECT_EQ(rj["sources"].get<std::vector<std::string>>(), c.sources);
  EXPECT_EQ(rj["framing"], c.framing);
  EXPECT_EQ(rj["lost"], 0);
  if (!c.recvArgs.empty()) {
    // FEC on P+2 and P+4, joined there as on P: the other sender's FEC stays out too.
    EXPECT_EQ(rj["fec_matrix"], "10x10");
    EXPECT_GT(rj["fec_packets"].get<int>(), 200);
    EXPECT_EQ(rj["fec_invalid"], 0);
    EXPECT_EQ(rj["foreign_sender"], 0);
    // The other sender went first: on a FEC socket joined without the source, its FEC would
    // have come before any media was locked.
    EXPECT_EQ(readTextFile(dir + "/recv.err").find("RTPParser:Dropping a FEC packet"),
              std::string::npos);
  }
  // The summary says it too.
  EXPECT_NE(readTextFile(dir + "/recv.err").find("rtpts recv: received on udp port " + port +
                                                   listening.substr(listening.find(port) +
                                                                    port.size())),
            std::string::npos)
      << readTextFile(dir + "/recv.err");
}

const std::string kSenderV4 = NetNamespaces::ipv4(kSender);

INSTANTIATE_TEST_SUITE_P(
    UrlForms, NetnsToolTest,
    testing::Values(
        ToolCase{"AnySource", "rtp://@239.77.0.1:5004", "rtp://239.77.0.1:5004", {}, false, "rtp",
                 {}, "239.77.0.1"},
        // The other sender's datagrams reach the host but not the joined socket.
        ToolCase{"SourceSpecific", "rtp://" + kSenderV4 + "@232.77.0.1:5004", "232.77.0.1:5004",
                 {}, true, "rtp", {kSenderV4}, "232.77.0.1"},
        ToolCase{"SourceSpecificFec", "rtp://" + kSenderV4 + "@232.77.0.3:5004",
                 "232.77.0.3:5004", {"--fec", "10,10"}, true, "rtp", {kSenderV4}, "232.77.0.3",
                 {"--fec", "-v"}},
        ToolCase{"Ipv6", "rtp://[ff3e::77:1]:5004", "rtp://[ff3e::77:1]:5004", {}, false, "rtp", {},
                 "ff3e::77:1"},
        ToolCase{"BareTs", "udp://@239.77.0.2:5004", "udp://239.77.0.2:5004", {}, false, "raw", {},
                 "239.77.0.2"}),
    [](const testing::TestParamInfo<ToolCase>& param) { return std::string(param.param.name); });

}  // namespace
