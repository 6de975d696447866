// rtpts recv as a gateway: rtpts send through a seeded lossy relay into `rtpts recv -o
// rtp://` or `udp://`, whose datagrams a tap records on their way to FFmpeg or GStreamer as the
// final receiver. The gateway's datagrams must carry the sent stream less what the relay really
// dropped, 7 TS packets each, with running sequence numbers under one SSRC; the final
// receiver's file must be that stream too (FFmpeg's RTP input remuxes, so there: its streams).
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DatagramRelay.h"
#include "FecRelay.h"
#include "LossyRelay.h"
#include "NetNamespaces.h"
#include "PeerMedia.h"
#include "RistWire.h"
#include "WireAnalysis.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

enum class Final { GstRtp, GstRaw, FfmpegRtp, FfmpegRaw };

struct GatewayCase {
  const char* name;
  Final final;
  bool rtp;  // -o rtp:// (else udp://)
  double loss;
  uint64_t seed;
  bool rist = false;  // rtpts send --rist into recv --rist: the gateway sends on what came back
};

void PrintTo(const GatewayCase& c, std::ostream* out) {
  *out << c.name;
}

const GatewayCase kCases[] = {
    {"GstreamerRtp2pct", Final::GstRtp, true, 0.02, 11},
    {"GstreamerBareTs2pct", Final::GstRaw, false, 0.02, 12},
    {"FfmpegBareTs2pct", Final::FfmpegRaw, false, 0.02, 13},
    {"FfmpegRtp1pct", Final::FfmpegRtp, true, 0.01, 14},
    {"GstreamerRtpAfterRist3pct", Final::GstRtp, true, 0.03, 15, true},
};

bool installed(Final f) {
  return f == Final::GstRtp || f == Final::GstRaw
             ? isExecutable(peers::gstLaunch())
             : isExecutable(peers::ffmpeg()) && isExecutable(peers::ffprobe());
}

std::vector<std::string> finalReceiver(Final f, int port, const std::string& out) {
  const std::string p = std::to_string(port);
  switch (f) {
    case Final::GstRtp:
      return {peers::gstLaunch(),
              "-q",
              "udpsrc",
              "address=127.0.0.1",
              "port=" + p,
              "buffer-size=8388608",
              "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=MP2T,payload=33",
              "!",
              "rtpmp2tdepay",
              "!",
              "filesink",
              "location=" + out,
              "buffer-mode=2"};
    case Final::GstRaw:
      return {peers::gstLaunch(),    "-q", "udpsrc",   "address=127.0.0.1", "port=" + p,
              "buffer-size=8388608", "!",  "filesink", "location=" + out,   "buffer-mode=2"};
    case Final::FfmpegRaw:
      // The data demuxer and muxer: the datagrams' bytes as they came, nothing parsed.
      return {peers::ffmpeg(),
              "-hide_banner",
              "-loglevel",
              "error",
              "-nostdin",
              "-f",
              "data",
              "-i",
              "udp://127.0.0.1:" + p + "?fifo_size=100000&buffer_size=8388608",
              "-map",
              "0",
              "-c",
              "copy",
              "-flush_packets",
              "1",
              "-f",
              "data",
              "-y",
              out};
    case Final::FfmpegRtp:
      return {peers::ffmpeg(),
              "-hide_banner",
              "-loglevel",
              "error",
              "-nostdin",
              "-i",
              "rtp://127.0.0.1:" + p + "?fifo_size=100000&buffer_size=8388608",
              "-map",
              "0",
              "-c",
              "copy",
              "-f",
              "mpegts",
              "-y",
              out};
  }
  return {};
}

// Waits until `path` has `size` bytes, or has stopped growing for `quiet` (size 0), at most 15 s.
void awaitFile(const std::string& path, size_t size, std::chrono::milliseconds quiet) {
  auto changed = std::chrono::steady_clock::now();
  size_t last = 0;
  for (auto deadline = changed + 15s; std::chrono::steady_clock::now() < deadline;) {
    const size_t now = peers::readBinaryFile(path).size();
    if (size > 0 && now >= size)
      return;
    if (now != last) {
      last = now;
      changed = std::chrono::steady_clock::now();
    } else if (size == 0 && now > 0 && std::chrono::steady_clock::now() - changed >= quiet) {
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

class GatewayToPeer : public testing::TestWithParam<GatewayCase> {};

TEST_P(GatewayToPeer, SendsOnTheSentStreamLessWhatWasLost) {
  const GatewayCase& c = GetParam();
  if (std::string(RTPTS_TOOL).empty())
    GTEST_SKIP() << "the rtpts tool is not built";
  if (!installed(c.final))
    GTEST_SKIP() << c.name << ": the final receiver is not installed";
  const std::string dir = peers::testWorkDir();
  const std::string out = dir + "/final.ts";

  const int finalPort = rist::freeEvenPort();  // FFmpeg's RTP input takes P+1 for RTCP too
  ASSERT_NE(finalPort, 0);
  ChildProcess final;
  ASSERT_TRUE(
      final.start(finalReceiver(c.final, finalPort, out), dir + "/final.out", dir + "/final.err"));
  ASSERT_TRUE(waitUntilUdpPortBound(finalPort, 10s)) << readTextFile(dir + "/final.err");
  DatagramRelay tap;  // records the gateway's datagrams and hands them on
  ASSERT_TRUE(tap.open(finalPort));

  const int recvPort = rist::freeEvenPort();
  ASSERT_NE(recvPort, 0);
  const std::string json = dir + "/recv.json";
  const std::string output =
      std::string(c.rtp ? "rtp" : "udp") + "://127.0.0.1:" + std::to_string(tap.port());
  std::vector<std::string> recv = {
      RTPTS_TOOL, "recv",       "-p", std::to_string(recvPort), "-o", output, "--idle-timeout",
      "1",        "--duration", "60", "--stats-json",           json};
  std::vector<std::string> send = {RTPTS_TOOL, "send", RTPTS_SAMPLE_PATH, "--rate", "8", "-q"};
  if (c.rist) {
    for (const char* a : {"--rist", "--buffer", "500"})
      recv.push_back(a);
    send.push_back("--rist");
  }
  ChildProcess receiver;
  ASSERT_TRUE(receiver.start(recv, dir + "/recv.out", dir + "/recv.err"));
  ASSERT_FALSE(waitForLine(dir + "/recv.err", "listening on", 10s, &receiver).empty())
      << readTextFile(dir + "/recv.err");

  // Seeded loss of media, sparing the first datagrams (the receiver locks onto the head) and,
  // with RIST, every datagram until the sender's first RTCP has passed (only then can the
  // receiver ask for anything) and the RTCP both ways; 5 ms each way.
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto senderSpoke = std::make_shared<std::atomic<bool>>(!c.rist);
  LossyRelayOptions link;
  link.seed = c.seed;
  link.toReceiver.delay = 5ms;
  link.toSender.delay = 5ms;
  LinkProfile media = link.toReceiver;
  media.loss.rate = c.loss;
  media.spare = [seen, senderSpoke](const Bytes&) {
    return seen->fetch_add(1) < 10 || !senderSpoke->load();
  };
  LinkProfile reports = link.toReceiver;
  reports.spare = [senderSpoke](const Bytes&) {
    senderSpoke->store(true);
    return true;
  };
  link.channels.push_back({RelayChannel{RelayDirection::ToReceiver, 0}, media});
  link.channels.push_back({RelayChannel{RelayDirection::ToReceiver, 1}, reports});
  LossyRelay relay(link);
  ASSERT_TRUE(relay.open(recvPort));
  send.insert(send.begin() + 3, {"--to", "127.0.0.1:" + std::to_string(relay.port())});
  ChildProcess sender;
  ASSERT_TRUE(sender.start(send, dir + "/send.out", dir + "/send.err"));
  ASSERT_TRUE(sender.waitFor(30s));
  ASSERT_EQ(sender.exitCode(), 0) << readTextFile(dir + "/send.err");
  ASSERT_TRUE(receiver.waitFor(30s)) << "rtpts recv did not end";
  ASSERT_EQ(receiver.exitCode(), 0) << readTextFile(dir + "/recv.err");
  relay.stop();

  // The sender's packets in sending order (retransmissions aside), and those the relay dropped.
  std::vector<Bytes> originals;
  std::set<uint16_t> seenNumbers;
  size_t dropped = 0;
  for (const RelayRecord& r : relay.records(RelayDirection::ToReceiver, 0)) {
    peers::RtpView rtp;
    std::string why;
    ASSERT_TRUE(peers::parseRtp(r.bytes, &rtp, &why)) << why;
    // Without --rist the sender's SSRC may be odd: only RIST marks retransmissions by it.
    if ((c.rist && rist::isRetransmission(r.bytes)) || !seenNumbers.insert(rtp.sequence).second)
      continue;
    originals.emplace_back(r.bytes.begin() + static_cast<long>(rtp.payloadOffset), r.bytes.end());
    dropped += r.dropped ? 1 : 0;
  }
  ASSERT_GT(dropped, 3u);
  const nlohmann::json figures = nlohmann::json::parse(readTextFile(json), nullptr, false);
  ASSERT_TRUE(figures.is_object()) << readTextFile(json);

  // The gateway's datagrams, as the tap recorded them.
  // FFmpeg and GStreamer write as they receive; FFmpeg's RTP input writes a stream of its own.
  const size_t sentOnBytes = figures["gateway"]["bytes"].get<size_t>();
  awaitFile(out, c.final == Final::FfmpegRtp ? 0 : sentOnBytes, 1s);
  tap.stop();
  final.stop();
  const std::vector<CapturedDatagram> sentOn = tap.datagrams();
  ASSERT_FALSE(sentOn.empty());
  Bytes carried;
  for (size_t i = 0; i < sentOn.size(); ++i) {
    const Bytes& d = sentOn[i].bytes;
    size_t payload = 0;
    if (c.rtp) {
      peers::RtpView rtp;
      std::string why;
      ASSERT_TRUE(peers::parseRtp(d, &rtp, &why)) << why;
      EXPECT_EQ(rtp.payloadType, 33);
      EXPECT_FALSE(rtp.marker);
      peers::RtpView first;
      peers::parseRtp(sentOn[0].bytes, &first, &why);
      EXPECT_EQ(rtp.ssrc, first.ssrc) << "datagram " << i;
      EXPECT_EQ(rtp.sequence, static_cast<uint16_t>(first.sequence + i)) << "datagram " << i;
      payload = rtp.payloadOffset;
    }
    const size_t length = d.size() - payload;
    if (i + 1 < sentOn.size()) {
      EXPECT_EQ(length, 7u * 188) << "datagram " << i;
    } else {
      EXPECT_EQ(length % 188, 0u);
    }
    carried.insert(carried.end(), d.begin() + static_cast<long>(payload), d.end());
  }
  // The gateway carried the sender's packets in order, each whole or absent; the absent ones
  // are what the receiver reports lost for good (without repair: exactly what was dropped).
  size_t at = 0;
  size_t absent = 0;
  Bytes expected;
  for (const Bytes& p : originals) {
    if (peers::takeIfNext(carried, &at, p.begin(), p.end()))
      expected.insert(expected.end(), p.begin(), p.end());
    else
      ++absent;
  }
  EXPECT_EQ(at, carried.size()) << "the gateway carried bytes that are no packet's, at " << at;
  EXPECT_EQ(absent, figures[c.rist ? "residual_lost" : "lost"].get<size_t>());
  if (!c.rist) {
    EXPECT_EQ(absent, dropped);
  } else {
    EXPECT_GT(figures["recovered_packets"].get<size_t>(), dropped / 2);
    std::cout << "[ gateway  ] after RIST: " << dropped << " first sendings dropped, "
              << figures["recovered_packets"] << " recovered, " << absent
              << " lost for good; gateway " << figures["gateway"].dump() << std::endl;
  }
  const nlohmann::json& g = figures["gateway"];
  EXPECT_EQ(g["datagrams"].get<size_t>(), sentOn.size());
  EXPECT_EQ(g["unsent_datagrams"].get<long long>(), 0);
  EXPECT_EQ(sentOnBytes, carried.size());

  const Bytes got = peers::readBinaryFile(out);
  if (c.final != Final::FfmpegRtp) {
    EXPECT_TRUE(got == expected) << c.name << ": the final receiver wrote " << got.size() << " of "
                                 << expected.size() << " bytes; "
                                 << readTextFile(dir + "/final.err");
    return;
  }
  // FFmpeg's RTP input demuxes and its muxer writes a stream of its own: the same streams.
  ASSERT_TRUE(peers::writeBinaryFile(dir + "/expected.ts", expected));
  peers::ProbeFields want, have;
  std::string error;
  ASSERT_TRUE(peers::probeFile(dir + "/expected.ts", &want, &error)) << error;
  ASSERT_TRUE(peers::probeFile(out, &have, &error)) << error;
  EXPECT_EQ(peers::compareProbes(peers::streamIdentities(want), peers::streamIdentities(have)), "")
      << peers::describeStreams(want) << " / " << peers::describeStreams(have);
  std::cout << "[ gateway  ] FFmpeg from RTP: " << peers::describeStreams(have) << "; sent "
            << peers::describeStreams(want) << std::endl;
}

// Multicast out, across namespaces the test makes: rtpts send to the gateway's host by unicast,
// the gateway sends on to a group on veth0, and rtpts recv on a third host joins it there.
struct MulticastCase {
  const char* name;
  std::string output;  // the gateway's -o
  std::string join;    // the final receiver's URL
};

void PrintTo(const MulticastCase& c, std::ostream* out) {
  *out << c.name;
}

class GatewayMulticast : public testing::TestWithParam<MulticastCase> {};

TEST_P(GatewayMulticast, AGroupOnTheNamedInterfaceGetsTheWholeStream) {
  const MulticastCase& c = GetParam();
  if (std::string(RTPTS_TOOL).empty())
    GTEST_SKIP() << "the rtpts tool is not built";
  NetNamespaces net(3);
  if (!net.unavailable().empty())
    GTEST_SKIP() << net.unavailable();
  const std::string dir = peers::testWorkDir();
  ChildProcess final;
  ASSERT_TRUE(final.start(
      net.inHost(2, {RTPTS_TOOL, "recv", c.join, "--iface", "veth0", "-o", dir + "/final.ts", "-y",
                     "--idle-timeout", "1", "--duration", "30"}),
      dir + "/final.out", dir + "/final.err"));
  ASSERT_FALSE(waitForLine(dir + "/final.err", "listening on", 10s, &final).empty())
      << readTextFile(dir + "/final.err");
  ChildProcess gateway;
  ASSERT_TRUE(
      gateway.start(net.inHost(1, {RTPTS_TOOL, "recv", "-p", "5004", "-o", c.output, "--out-iface",
                                   "veth0", "--ttl", "2", "--idle-timeout", "1", "--duration", "30",
                                   "--stats-json", dir + "/gateway.json"}),
                    dir + "/gateway.out", dir + "/gateway.err"));
  ASSERT_FALSE(waitForLine(dir + "/gateway.err", "listening on", 10s, &gateway).empty())
      << readTextFile(dir + "/gateway.err");
  ChildProcess sender;
  ASSERT_TRUE(sender.start(net.inHost(0, {RTPTS_TOOL, "send", RTPTS_SAMPLE_PATH, "--to",
                                          NetNamespaces::ipv4(1) + ":5004", "--rate", "20", "-q"}),
                           dir + "/send.out", dir + "/send.err"));
  ASSERT_TRUE(sender.waitFor(30s));
  ASSERT_EQ(sender.exitCode(), 0) << readTextFile(dir + "/send.err");
  for (ChildProcess* p : {&gateway, &final}) {
    ASSERT_TRUE(p->waitFor(30s));
    EXPECT_EQ(p->exitCode(), 0) << readTextFile(dir + "/gateway.err")
                                << readTextFile(dir + "/final.err");
  }
  const Bytes sample = peers::readBinaryFile(RTPTS_SAMPLE_PATH);
  const Bytes got = peers::readBinaryFile(dir + "/final.ts");
  EXPECT_TRUE(got == sample) << "got " << got.size() << " of " << sample.size() << " bytes\n"
                             << readTextFile(dir + "/gateway.err")
                             << readTextFile(dir + "/final.err");
  const nlohmann::json g =
      nlohmann::json::parse(readTextFile(dir + "/gateway.json"), nullptr, false)["gateway"];
  EXPECT_EQ(g["interface"], "veth0");
  EXPECT_EQ(g["ttl"], 2);
  EXPECT_EQ(g["unsent_datagrams"], 0);
}

INSTANTIATE_TEST_SUITE_P(Groups,
                         GatewayMulticast,
                         testing::Values(MulticastCase{"Ipv4Rtp", "rtp://239.77.1.1:5006",
                                                       "rtp://@239.77.1.1:5006"},
                                         MulticastCase{"Ipv6BareTs", "udp://[ff3e::77:2]:5006",
                                                       "udp://@[ff3e::77:2]:5006"}),
                         [](const testing::TestParamInfo<MulticastCase>& param) {
                           return std::string(param.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(FinalReceivers,
                         GatewayToPeer,
                         testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<GatewayCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
