// `rtpts recv` receiving from real senders: the file it writes must be exactly the transport
// stream the sender put on the wire (UDP datagrams, or RFC 4571 frames over TCP).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "ChildProcess.h"
#include "ComparedStream.h"
#include "DatagramRelay.h"
#include "PeerMedia.h"
#include "Senders.h"
#include "StreamRelay.h"
#include "TsLossOracle.h"
#include "WireAnalysis.h"

namespace {

using namespace std::chrono_literals;
using peers::SenderKind;

struct ToolCase {
  const char* name;
  peers::SenderCase sender;
  bool tcpFramed;  // GStreamer rtpstreampay into `rtpts recv --tcp --framing rfc4571`
};

void PrintTo(const ToolCase& c, std::ostream* out) { *out << c.name; }

const ToolCase kToolCases[] = {
    {"FfmpegPaced", {"FfmpegPaced", SenderKind::FFMPEG, true}, false},
    {"GstreamerUnpaced", {"GstreamerUnpaced", SenderKind::GSTREAMER, false}, false},
    {"GstreamerTcpRfc4571", {"GstreamerTcp", SenderKind::GSTREAMER, false}, true},
};

// The sender ends by itself, and then the receiver, one idle second later.
void awaitSenderThenReceiver(ChildProcess* sender, ChildProcess* receiver, const std::string& dir) {
  ASSERT_TRUE(sender->waitFor(30s)) << sender->commandLine() << " did not finish";
  ASSERT_EQ(sender->exitCode(), 0) << readTextFile(dir + "/sender.err");
  ASSERT_TRUE(receiver->waitFor(15s)) << "rtpts recv did not end";
  EXPECT_EQ(receiver->exitCode(), 0) << readTextFile(dir + "/recv.err");
}

class RecvToolFromPeer : public testing::TestWithParam<ToolCase> {};

TEST_P(RecvToolFromPeer, WritesExactlyTheSentTransportStream) {
  const ToolCase& c = GetParam();
  const std::string tool = RTPTS_RECV_TOOL;
  if (tool.empty()) GTEST_SKIP() << "the rtpts tool is not built";
  if (!peers::peersInstalled(c.sender.kind)) GTEST_SKIP() << "ffmpeg, ffprobe or gst-launch-1.0 not installed";
  std::string error;
  const std::string media = peers::testStream(&error);
  ASSERT_FALSE(media.empty()) << error;
  const std::string dir = peers::testWorkDir();

  // Receiver first (FFmpeg sends at once); it ends one idle second after the stream stops.
  std::vector<std::string> argv = {tool,          "recv", "--port", "0", "-y", "-o", dir + "/received.ts",
                                   "--idle-timeout", "1", "--duration", "30", "--rcvbuf", "4194304"};
  if (c.tcpFramed) {
    for (const char* arg : {"--tcp", "--framing", "rfc4571"}) argv.push_back(arg);
  }
  ChildProcess receiver;
  ASSERT_TRUE(receiver.start(argv, dir + "/recv.out", dir + "/recv.err"));
  const std::string listening = waitForLine(dir + "/recv.err", "listening on", 10s, &receiver);
  ASSERT_FALSE(listening.empty()) << "rtpts recv did not start: " << readTextFile(dir + "/recv.err");
  const int receiverPort = std::stoi(listening.substr(listening.rfind(' ') + 1));

  DatagramRelay datagrams;
  StreamRelay stream;
  // The TCP relay keeps the receiver's connection open after GStreamer has closed its own: a
  // receiver whose peer has gone serves no more reads, and GStreamer unpaced is done in
  // milliseconds, before rtpts recv could have copied the tail.
  ASSERT_TRUE(c.tcpFramed ? stream.open(receiverPort, true) : datagrams.open(receiverPort));
  const int senderPort = c.tcpFramed ? stream.port() : datagrams.port();
  ChildProcess sender;
  ASSERT_TRUE(sender.start(c.tcpFramed ? peers::gstreamerTcpFramedCommand(media, senderPort)
                                       : peers::udpSenderCommand(c.sender, media, senderPort),
                           dir + "/sender.out", dir + "/sender.err"));
  awaitSenderThenReceiver(&sender, &receiver, dir);
  if (testing::Test::HasFatalFailure()) return;
  datagrams.stop();
  stream.stop();

  size_t leftover = 0;
  const std::vector<CapturedDatagram> sent =
      c.tcpFramed ? peers::splitRfc4571(stream.bytes(), &leftover) : datagrams.datagrams();
  EXPECT_EQ(leftover, 0u);
  peers::expectExactStream(std::string("rtpts recv from ") + c.name, sent,
                           peers::readBinaryFile(dir + "/received.ts"), media, c.sender.kind);
}

// FFmpeg's bare TS over UDP (`-f mpegts udp://`), into `rtpts recv --format auto`, through a
// relay that drops one datagram: the file is the datagrams FFmpeg sent, in order, less that
// one, and the loss estimated is what the continuity counters can reveal of it.
TEST(RecvToolBareTs, WritesExactlyTheDatagramsFfmpegSentAndEstimatesTheDroppedOne) {
  const std::string tool = RTPTS_RECV_TOOL;
  if (tool.empty()) GTEST_SKIP() << "the rtpts tool is not built";
  if (!peers::peersInstalled(SenderKind::FFMPEG)) GTEST_SKIP() << "ffmpeg or ffprobe not installed";
  std::string error;
  const std::string media = peers::testStream(&error);
  ASSERT_FALSE(media.empty()) << error;
  const std::string dir = peers::testWorkDir();
  ChildProcess receiver;
  ASSERT_TRUE(receiver.start({tool, "recv", "rtp://127.0.0.1:0", "--format", "auto", "-y", "-o", dir + "/received.ts",
                              "--idle-timeout", "1", "--duration", "30", "--rcvbuf", "4194304",
                              "--stats-json", dir + "/recv.json"},
                             dir + "/recv.out", dir + "/recv.err"));
  const std::string listening = waitForLine(dir + "/recv.err", "listening on udp port ", 10s, &receiver);
  ASSERT_FALSE(listening.empty()) << readTextFile(dir + "/recv.err");
  const int receiverPort =
      std::atoi(listening.c_str() + listening.find("port ") + std::string("port ").size());
  DatagramRelay datagrams;
  constexpr size_t kDropped = 50;
  datagrams.dropRtp({kDropped});
  ASSERT_TRUE(datagrams.open(receiverPort));
  ChildProcess sender;
  ASSERT_TRUE(sender.start({peers::ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                            "-i", media, "-map", "0", "-c", "copy", "-f", "mpegts",
                            "udp://127.0.0.1:" + std::to_string(datagrams.port()) + "?pkt_size=1316"},
                           dir + "/sender.out", dir + "/sender.err"));
  awaitSenderThenReceiver(&sender, &receiver, dir);
  if (testing::Test::HasFatalFailure()) return;
  datagrams.stop();
  const std::vector<CapturedDatagram> sent = datagrams.datagrams();
  ASSERT_GT(sent.size(), kDropped + 1);
  std::string wire;
  std::string expected;
  std::vector<bool> lost;
  for (size_t i = 0; i < sent.size(); i++) {
    ASSERT_EQ(sent[i].bytes.size() % tsloss::kTsPacket, 0u);
    wire.append(sent[i].bytes.begin(), sent[i].bytes.end());
    if (i != kDropped) expected.append(sent[i].bytes.begin(), sent[i].bytes.end());
    lost.insert(lost.end(), sent[i].bytes.size() / tsloss::kTsPacket, i == kDropped);
  }
  const std::vector<uint8_t> got = peers::readBinaryFile(dir + "/received.ts");
  EXPECT_TRUE(std::string(got.begin(), got.end()) == expected)
      << "received " << got.size() << " of " << expected.size() << " bytes";
  const long long revealed = tsloss::revealedLoss(wire, lost);
  ASSERT_GT(revealed, 0);
  const std::string err = readTextFile(dir + "/recv.err");
  EXPECT_NE(err.find("raw TS over UDP: about " + std::to_string(revealed) + " TS packets lost"),
            std::string::npos)
      << err;
}

// Senders that give MP2T a dynamic payload type (FFmpeg's -rtp_muxer_options payload_type=96,
// GStreamer's rtpmp2tpay pt=96): with --payload-type 96 the file is exactly what they sent.
// Without it every packet was refused under one line that named four causes.
TEST(RecvToolDynamicPayloadType, WritesExactlyTheSentStreamWithPayloadType96) {
  const std::string tool = RTPTS_RECV_TOOL;
  if (tool.empty())
    GTEST_SKIP() << "the rtpts tool is not built";
  std::string error;
  const std::string media = peers::testStream(&error);
  ASSERT_FALSE(media.empty()) << error;
  for (const peers::SenderCase& senderCase :
       {peers::SenderCase{"FfmpegPaced", SenderKind::FFMPEG, true},
        peers::SenderCase{"GstreamerUnpaced", SenderKind::GSTREAMER, false}}) {
    SCOPED_TRACE(senderCase.name);
    if (!peers::peersInstalled(senderCase.kind))
      continue;
    const std::string dir = peers::testWorkDir();
    ChildProcess receiver;
    ASSERT_TRUE(receiver.start(
        {tool, "recv", "--port", "0", "-y", "-o", dir + "/received.ts", "--idle-timeout", "1",
         "--duration", "30", "--rcvbuf", "4194304", "--payload-type", "96"},
        dir + "/recv.out", dir + "/recv.err"));
    const std::string listening = waitForLine(dir + "/recv.err", "listening on", 10s, &receiver);
    ASSERT_FALSE(listening.empty()) << readTextFile(dir + "/recv.err");
    DatagramRelay datagrams;
    ASSERT_TRUE(datagrams.open(std::stoi(listening.substr(listening.rfind(' ') + 1))));
    std::vector<std::string> command = peers::udpSenderCommand(senderCase, media, datagrams.port());
    for (size_t i = 0; i < command.size(); ++i) {
      if (command[i] == "rtp_mpegts")
        command.insert(command.begin() + i + 1, {"-rtp_muxer_options", "payload_type=96"});
      if (command[i] == "rtpmp2tpay")
        command.insert(command.begin() + i + 1, "pt=96");
    }
    ChildProcess sender;
    ASSERT_TRUE(sender.start(command, dir + "/sender.out", dir + "/sender.err"));
    awaitSenderThenReceiver(&sender, &receiver, dir);
    if (testing::Test::HasFatalFailure())
      return;
    datagrams.stop();
    const peers::WireSummary wire = peers::summarizeWire(datagrams.datagrams());
    EXPECT_EQ(wire.payloadTypes, (std::map<int, size_t>{{96, datagrams.datagrams().size()}}));
    peers::expectExactStream(std::string("rtpts recv --payload-type 96 from ") + senderCase.name,
                             datagrams.datagrams(), peers::readBinaryFile(dir + "/received.ts"),
                             media, senderCase.kind);
    EXPECT_EQ(readTextFile(dir + "/recv.err").find("ignored"), std::string::npos)
        << readTextFile(dir + "/recv.err");
  }
}

INSTANTIATE_TEST_SUITE_P(Senders, RecvToolFromPeer, testing::ValuesIn(kToolCases),
                         [](const testing::TestParamInfo<ToolCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
