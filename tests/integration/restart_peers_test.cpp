// An encoder restart into `rtpts recv`: FFmpeg sends the same file twice, as two processes with
// a short gap, each through a recording relay of its own (so each session comes from its own
// port, as a restarted FFmpeg's does). The file written must be both sessions' bytes as the
// wire carried them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ComparedStream.h"
#include "DatagramRelay.h"
#include "PeerMedia.h"
#include "Senders.h"

namespace {

using namespace std::chrono_literals;
using peers::SenderKind;

// The TS bytes a session's datagrams carried: each RTP payload in order (FFmpeg sends no CSRC,
// extension or padding).
std::string payloadsOf(const std::vector<CapturedDatagram>& sent) {
  std::string out;
  for (const CapturedDatagram& d : sent) {
    if (d.bytes.size() > 12)
      out.append(d.bytes.begin() + 12, d.bytes.end());
  }
  return out;
}

// Fault: the second session's first 432 packets (1.5-1.9 s) were refused as a foreign sender:
// the new sender had to wait out the whole 2 s source timeout of the old one's silence.
TEST(RecvToolRestart, AnFfmpegRestartAfterAShortGap_loses_nothing) {
  const std::string tool = RTPTS_RECV_TOOL;
  if (tool.empty())
    GTEST_SKIP() << "the rtpts tool is not built";
  if (!peers::peersInstalled(SenderKind::FFMPEG))
    GTEST_SKIP() << "ffmpeg or ffprobe not installed";
  std::string error;
  const std::string media = peers::testStream(&error);
  ASSERT_FALSE(media.empty()) << error;
  const std::string dir = peers::testWorkDir();

  // The default source timeout (2 s), as the user ran it.
  ChildProcess receiver;
  ASSERT_TRUE(receiver.start(
      {tool, "recv", "--port", "0", "-y", "-o", dir + "/received.ts", "--idle-timeout", "1",
       "--duration", "30", "--rcvbuf", "4194304", "--stats-json", dir + "/recv.json"},
      dir + "/recv.out", dir + "/recv.err"));
  const std::string listening = waitForLine(dir + "/recv.err", "listening on", 10s, &receiver);
  ASSERT_FALSE(listening.empty()) << "rtpts recv did not start: "
                                  << readTextFile(dir + "/recv.err");
  const int receiverPort = std::stoi(listening.substr(listening.rfind(' ') + 1));

  const peers::SenderCase ffmpeg{"FfmpegPaced", SenderKind::FFMPEG, true};
  DatagramRelay relays[2];
  for (int session = 0; session < 2; ++session) {
    ASSERT_TRUE(relays[session].open(receiverPort));
    ChildProcess sender;
    const std::string err = dir + "/sender" + std::to_string(session) + ".err";
    ASSERT_TRUE(sender.start(peers::udpSenderCommand(ffmpeg, media, relays[session].port()),
                             dir + "/sender.out", err));
    ASSERT_TRUE(sender.waitFor(30s)) << sender.commandLine() << " did not finish";
    ASSERT_EQ(sender.exitCode(), 0) << readTextFile(err);
    // The gap of the report: the old session silent, the new one not yet started.
    if (session == 0)
      std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(receiver.waitFor(15s)) << "rtpts recv did not end";
  EXPECT_EQ(receiver.exitCode(), 0) << readTextFile(dir + "/recv.err");
  std::string expected;
  for (DatagramRelay& relay : relays) {
    relay.stop();
    ASSERT_FALSE(relay.datagrams().empty());
    expected += payloadsOf(relay.datagrams());
  }
  const std::vector<uint8_t> got = peers::readBinaryFile(dir + "/received.ts");
  EXPECT_TRUE(std::string(got.begin(), got.end()) == expected)
      << "received " << got.size() << " of the " << expected.size() << " bytes both sessions sent";
  const std::string summary = readTextFile(dir + "/recv.err");
  EXPECT_NE(summary.find("rtpts recv: followed 1 source change"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("rtpts recv: ignored "), std::string::npos) << summary;
}

}  // namespace
