// What FFmpeg and GStreamer put on the wire, measured on loopback: the facts the reception
// tests rely on (whole TS packets, one source, no gaps, the short GStreamer datagrams).
#include <gtest/gtest.h>

#include <iostream>

#include "ChildProcess.h"
#include "DatagramRelay.h"
#include "PeerMedia.h"
#include "Senders.h"
#include "WireAnalysis.h"

namespace {

using namespace std::chrono_literals;
using peers::SenderCase;
using peers::SenderKind;

constexpr uint8_t kRtcpSenderReport = 200;

class PeerWire : public testing::TestWithParam<SenderCase> {};

TEST_P(PeerWire, CarriesWholeTransportStreamPacketsFromOneSource) {
  const SenderCase& sender = GetParam();
  if (!isExecutable(peers::senderProgram(sender.kind)) || !isExecutable(peers::ffprobe()) ||
      !isExecutable(peers::ffmpeg())) {
    GTEST_SKIP() << "ffmpeg, ffprobe or gst-launch-1.0 not installed";
  }
  std::string error;
  const std::string media = peers::testStream(&error);
  ASSERT_FALSE(media.empty()) << error;
  const std::string dir = peers::testWorkDir();

  DatagramRelay capture;
  ASSERT_TRUE(capture.open(0));
  ChildProcess child;
  ASSERT_TRUE(child.start(peers::udpSenderCommand(sender, media, capture.port()), dir + "/sender.out",
                          dir + "/sender.err"));
  ASSERT_TRUE(child.waitFor(30s)) << child.commandLine() << " did not finish";
  ASSERT_EQ(child.exitCode(), 0) << child.commandLine() << ": " << readTextFile(dir + "/sender.err");
  ASSERT_TRUE(capture.waitUntilQuiet(100ms, 5s)) << "nothing arrived";
  capture.stop();

  const auto datagrams = capture.datagrams();
  const peers::WireSummary wire = peers::summarizeWire(datagrams);
  const std::chrono::duration<double> span = datagrams.back().arrival - datagrams.front().arrival;
  std::cout << "[ wire     ] " << sender.name << ": " << wire.describe() << ", sent over "
            << span.count() << " s, " << capture.rtcpDatagrams().size() << " RTCP datagrams on port+1"
            << std::endl;

  EXPECT_EQ(wire.malformed, 0u);
  ASSERT_EQ(wire.payloadTypes.size(), 1u);
  EXPECT_EQ(wire.payloadTypes.begin()->first, 33);
  EXPECT_EQ(wire.ssrcCount, 1u);
  // A gap here would be a loss between the sender and the capture, not a sender's habit.
  EXPECT_EQ(wire.sequenceGaps, 0u);
  for (const auto& size : wire.sizes) EXPECT_LE(size.first, 1328u);

  const std::vector<uint8_t> sent = peers::sentTransportStream(datagrams);
  const std::string sentPath = dir + "/sent.ts";
  ASSERT_TRUE(peers::writeBinaryFile(sentPath, sent));
  peers::ProbeFields source, onWire;
  ASSERT_TRUE(peers::probeFile(media, &source, &error)) << error;
  ASSERT_TRUE(peers::probeFile(sentPath, &onWire, &error)) << error;
  std::cout << "[ wire     ] streams sent: " << peers::describeStreams(onWire) << std::endl;
  EXPECT_EQ(peers::compareProbes(peers::streamIdentities(source), peers::streamIdentities(onWire)), "");

  if (sender.kind == SenderKind::FFMPEG) {
    // FFmpeg remuxes: full 7-packet datagrams, and sender reports beside the data.
    EXPECT_LE(wire.datagramsOfOtherSize(1328), 1u);
    const auto rtcp = capture.rtcpDatagrams();
    ASSERT_FALSE(rtcp.empty()) << "no RTCP on port+1";
    EXPECT_EQ(rtcp.front().bytes.size() > 1 ? rtcp.front().bytes[1] : 0, kRtcpSenderReport);
  } else {
    // GStreamer sends the file's own packets, programs and all, some in datagrams of fewer
    // than seven: the reception tests depend on both.
    EXPECT_EQ(peers::firstDifference(peers::readBinaryFile(media), sent), "");
    EXPECT_GT(wire.datagramsOfOtherSize(1328), 0u);
    if (!sender.paced) {
      EXPECT_EQ(wire.timestampChanges, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Senders, PeerWire, testing::ValuesIn(peers::udpSenders()),
                         peers::senderCaseName);

}  // namespace
