// `rtpts recv --rist` fed by a sender whose RTCP never reaches it: FFmpeg's plain RTP output
// through the seeded lossy relay, with the relay's RTCP port towards the receiver blocked. The
// output must be the datagrams that came through, and no gap may hold the stream for longer
// than the plain reorder rule would.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <set>

#include "ChildProcess.h"
#include "LossyRelay.h"
#include "PeerMedia.h"
#include "RistWire.h"
#include "WireAnalysis.h"

namespace {

using namespace std::chrono_literals;

// The fault: with no RTCP from the sender, every gap held the output for the whole --buffer
// (3 s here), with no warning on either side.
// Run with an even SSRC, as RIST's media has, and an odd one, which a plain sender may pick
// (FFmpeg draws one at random): a fault refused every packet of an odd one.
class RistRecvPlainSender : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RistRecvPlainSender, ffmpeg_rtp_with_p1_blocked_does_not_stall_for_the_buffer) {
  const uint32_t ssrc = GetParam();
  const std::string tool = RTPTS_TOOL;
  if (tool.empty())
    GTEST_SKIP() << "the rtpts tool is not built";
  if (!isExecutable(peers::ffmpeg()))
    GTEST_SKIP() << "ffmpeg not installed";
  const std::string dir = peers::testWorkDir();
  const int port = rist::freeEvenPort();
  ASSERT_NE(port, 0);
  const std::string out = dir + "/received.ts";
  const std::string json = dir + "/recv.json";
  ChildProcess receiver;
  ASSERT_TRUE(
      receiver.start({tool, "recv", "--rist", "--buffer", "3000", "-p", std::to_string(port), "-y",
                      "-o", out, "--idle-timeout", "2", "--duration", "60", "--stats-json", json},
                     dir + "/recv.out", dir + "/recv.err"));
  ASSERT_FALSE(waitForLine(dir + "/recv.err", "listening on", 10s, &receiver).empty())
      << readTextFile(dir + "/recv.err");

  // 3 % of the media lost once the first 300 datagrams (about 1.7 s) are through, so that
  // every gap comes after the receiver's first second; FFmpeg's sender reports to P+1 all lost.
  LossyRelayOptions link;
  link.seed = 11;
  LinkProfile media;
  media.loss.rate = 0.03;
  auto passed = std::make_shared<std::atomic<int>>(0);
  media.spare = [passed](const std::vector<uint8_t>&) { return passed->fetch_add(1) < 300; };
  LinkProfile blocked;
  blocked.loss.rate = 1;
  link.channels.push_back({RelayChannel{RelayDirection::ToReceiver, 0}, media});
  link.channels.push_back({RelayChannel{RelayDirection::ToReceiver, 1}, blocked});
  LossyRelay relay(link);
  ASSERT_TRUE(relay.open(port));

  ChildProcess sender;
  ASSERT_TRUE(sender.start(
      {peers::ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i",
       RTPTS_SAMPLE_PATH, "-map", "0", "-c", "copy", "-f", "rtp_mpegts", "-rtp_muxer_options",
       "ssrc=" + std::to_string(ssrc), "rtp://127.0.0.1:" + std::to_string(relay.port())},
      dir + "/sender.out", dir + "/sender.err"));
  ASSERT_TRUE(sender.waitFor(60s)) << "ffmpeg did not finish";
  EXPECT_EQ(sender.exitCode(), 0) << readTextFile(dir + "/sender.err");
  ASSERT_TRUE(receiver.waitFor(30s)) << "rtpts recv did not end";
  EXPECT_EQ(receiver.exitCode(), 0) << readTextFile(dir + "/recv.err");
  relay.stop();

  // The expected output: every RTP datagram the relay passed on, in order, less the dropped;
  // under an odd SSRC, less the first 15 too, before its run in sequence made it the source.
  std::vector<uint8_t> expected;
  size_t dropped = 0;
  size_t taken = 0;
  const size_t refusedFirst = (ssrc & 1) != 0 ? 15 : 0;
  for (const RelayRecord& r : relay.records(RelayDirection::ToReceiver, 0)) {
    peers::RtpView rtp;
    std::string why;
    ASSERT_TRUE(peers::parseRtp(r.bytes, &rtp, &why)) << why;
    ASSERT_EQ(rtp.ssrc, ssrc);
    if (r.dropped) {
      ++dropped;
      continue;
    }
    if (taken++ < refusedFirst)
      continue;
    expected.insert(expected.end(), r.bytes.begin() + static_cast<long>(rtp.payloadOffset),
                    r.bytes.begin() + static_cast<long>(rtp.payloadOffset + rtp.payloadLength));
  }
  EXPECT_GT(relay.records(RelayDirection::ToReceiver, 1).size(), 0u)
      << "FFmpeg sent no sender report: the case is not the blocked port";
  ASSERT_GE(dropped, 10u);
  const std::vector<uint8_t> got = peers::readBinaryFile(out);
  EXPECT_TRUE(got == expected) << "received " << got.size() << " of " << expected.size()
                               << " bytes; " << readTextFile(dir + "/recv.err")
                               << readTextFile(json);

  const std::string log = readTextFile(dir + "/recv.err");
  const std::string warning =
      "RTPParser:No RTCP from the sender after 1 s of media: check that "
      "it sends RTCP to port " +
      std::to_string(port + 1) + " (the RTP port + 1)";
  size_t count = 0;
  for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << log;
  EXPECT_NE(log.find("gaps are given up after the reorder timeout (100 ms)"), std::string::npos)
      << log;

  const nlohmann::json figures = nlohmann::json::parse(readTextFile(json), nullptr, false);
  ASSERT_TRUE(figures.is_object()) << readTextFile(json);
  EXPECT_EQ(figures["rtcp_from_sender"], false);
  EXPECT_EQ(figures["sender_rtcp_packets"].get<int>(), 0);
  EXPECT_EQ(figures["lost"].get<size_t>(), dropped) << figures.dump();
  EXPECT_EQ(figures["recovery_overflow_gaps"].get<int>(), 0);
  // The stall itself: a gap waited the reorder timeout (a worker pass later at most), where the
  // fault made every one wait the 3 s buffer.
  EXPECT_GE(figures["longest_gap_wait_ms"].get<double>(), 100.0);
  EXPECT_LT(figures["longest_gap_wait_ms"].get<double>(), 1000.0) << figures.dump();
  EXPECT_EQ(figures["invalid_retransmission_ssrc"].get<size_t>(), refusedFirst);
}

INSTANTIATE_TEST_SUITE_P(Ssrc, RistRecvPlainSender, ::testing::Values(707395584u, 707395585u));

}  // namespace
