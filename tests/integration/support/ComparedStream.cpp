// Byte-exact and ffprobe comparison of a received stream with what was sent.
#include "ComparedStream.h"

#include <gtest/gtest.h>

#include <iostream>

#include "PeerMedia.h"
#include "WireAnalysis.h"

namespace peers {

bool peersInstalled(SenderKind kind) {
  return isExecutable(senderProgram(kind)) && isExecutable(ffmpeg()) && isExecutable(ffprobe());
}

void expectExactStream(const std::string& what, const std::vector<CapturedDatagram>& sentPackets,
                       const std::vector<uint8_t>& received, const std::string& media,
                       SenderKind kind) {
  const WireSummary wire = summarizeWire(sentPackets);
  const std::vector<uint8_t> sent = sentTransportStream(sentPackets);
  ASSERT_GT(sent.size(), 0u);
  EXPECT_EQ(wire.sequenceGaps, 0u) << "the capture itself lost datagrams";
  const std::string difference = firstDifference(sent, received);
  EXPECT_EQ(difference, "");

  const std::string dir = testWorkDir();
  ASSERT_TRUE(writeBinaryFile(dir + "/sent.ts", sent));
  ASSERT_TRUE(writeBinaryFile(dir + "/received.ts", received));
  ProbeFields source, onWire, delivered;
  std::string error;
  ASSERT_TRUE(probeFile(media, &source, &error)) << error;
  ASSERT_TRUE(probeFile(dir + "/sent.ts", &onWire, &error)) << error;
  ASSERT_TRUE(probeFile(dir + "/received.ts", &delivered, &error)) << error;
  // Programs, streams and packet counts as sent. FFmpeg remuxes into one program of its own,
  // so against the source file only its streams compare; GStreamer sends the file as it is.
  EXPECT_EQ(compareProbes(onWire, delivered), "");
  if (kind == SenderKind::FFMPEG) {
    EXPECT_EQ(compareProbes(streamIdentities(source), streamIdentities(delivered)), "");
  } else {
    EXPECT_EQ(compareProbes(source, delivered), "");
  }

  std::cout << "[ compared ] " << what << ": sent " << wire.describe() << "\n"
            << "[ compared ] received " << received.size() << " bytes = "
            << received.size() / kTsPacketSize << " TS packets, "
            << (difference.empty() ? "identical to the sent stream" : difference) << "\n"
            << "[ compared ] ffprobe on received: " << describeStreams(delivered) << std::endl;
}

}  // namespace peers
