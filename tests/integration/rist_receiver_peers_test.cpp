// Real RIST senders (librist's ristsender, GStreamer's ristsink, FFmpeg's rist:// output and
// rtpts send --rist) into `rtpts recv --rist` through a seeded lossy link, both directions:
// the output must be exactly the originals the sender put on the wire, each that reached the
// receiver in any copy, and with the buffer long enough every loss is recovered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "ChildProcess.h"
#include "LossyRelay.h"
#include "PeerMedia.h"
#include "RistWire.h"
#include "WireAnalysis.h"

namespace {

using namespace std::chrono_literals;

using rist::freeEvenPort;
using rist::isRetransmission;

enum class Peer { Ristsender, Ristsink, Ffmpeg, RtptsSend };

struct SenderCase {
  const char* name;
  Peer peer;
  double loss;  // of every datagram, each direction
  // The link loses every range NACK: the receiver must turn to generic ones (which GStreamer
  // answers too), and recover from then on.
  bool rangeNacksLost = false;
};

void PrintTo(const SenderCase& c, std::ostream* out) {
  *out << c.name;
}

const SenderCase kSenders[] = {
    {"Ristsender1pct", Peer::Ristsender, 0.01},
    {"Ristsender5pct", Peer::Ristsender, 0.05},
    {"Ristsink1pct", Peer::Ristsink, 0.01},
    {"Ristsink5pct", Peer::Ristsink, 0.05},
    {"FfmpegRist5pct", Peer::Ffmpeg, 0.05},
    {"RtptsSend5pct", Peer::RtptsSend, 0.05},
    {"RistsinkRangeNacksLost5pct", Peer::Ristsink, 0.05, true},
};

std::string sampleFile() {
  return RTPTS_SAMPLE_PATH;
}

bool peerInstalled(Peer peer, const std::string& dir) {
  switch (peer) {
    case Peer::Ristsender:
      return isExecutable(RTPTS_RISTSENDER) && isExecutable(peers::ffmpeg());
    case Peer::Ristsink:
      return isExecutable(peers::gstLaunch()) &&
             peers::runToCompletion({RTPTS_GST_INSPECT, "ristsink"}, dir, "inspect", 20s) == 0;
    case Peer::Ffmpeg:
      // FFmpeg's rist:// is there only when it was built with librist.
      return isExecutable(peers::ffmpeg()) &&
             peers::runToCompletion({peers::ffmpeg(), "-hide_banner", "-protocols"}, dir,
                                    "protocols", 20s) == 0 &&
             readTextFile(dir + "/protocols.out").find("rist") != std::string::npos;
    case Peer::RtptsSend:
      return true;
  }
  return false;
}

// The sending side: the peer itself and, for ristsender, the feed of its UDP input.
struct Senders {
  ChildProcess peer;
  ChildProcess feed;
};

bool startSender(const SenderCase& c, int relayPort, const std::string& dir, Senders* s) {
  const std::string to = "127.0.0.1:" + std::to_string(relayPort);
  switch (c.peer) {
    case Peer::Ristsender: {
      const int input = freeEvenPort();
      if (!s->peer.start({RTPTS_RISTSENDER, "-i", "udp://@127.0.0.1:" + std::to_string(input), "-o",
                          "rist://" + to, "-p", "0", "-b", "500", "-S", "0"},
                         dir + "/peer.out", dir + "/peer.err") ||
          waitForLine(dir + "/peer.err", "Starting", 10s, &s->peer).empty()) {
        return false;
      }
      return s->feed.start(
          {peers::ffmpeg(), "-hide_banner", "-loglevel", "error", "-re", "-i", sampleFile(), "-c",
           "copy", "-f", "mpegts", "udp://127.0.0.1:" + std::to_string(input) + "?pkt_size=1316"},
          dir + "/feed.out", dir + "/feed.err");
    }
    case Peer::Ristsink:
      return s->peer.start(
          {peers::gstLaunch(), "filesrc", "location=" + sampleFile(), "!", "tsparse",
           "set-timestamps=true", "!", "rtpmp2tpay", "!", "ristsink", "address=127.0.0.1",
           "port=" + std::to_string(relayPort), "sender-buffer=1000", "min-rtcp-interval=20"},
          dir + "/peer.out", dir + "/peer.err");
    case Peer::Ffmpeg:
      return s->peer.start({peers::ffmpeg(), "-hide_banner", "-loglevel", "error", "-re", "-i",
                            sampleFile(), "-c", "copy", "-f", "mpegts", "-rist_profile", "simple",
                            "-buffer_size", "1000", "rist://" + to},
                           dir + "/peer.out", dir + "/peer.err");
    case Peer::RtptsSend:
      return s->peer.start({RTPTS_TOOL, "send", "--rist", "--rate", "4", "--seed", "3",
                            sampleFile(), "--to", to, "-q"},
                           dir + "/peer.out", dir + "/peer.err");
  }
  return false;
}

class RistSenderToRtpts : public testing::TestWithParam<SenderCase> {};

TEST_P(RistSenderToRtpts, OutputIsTheWireStreamWithEveryLossRecovered) {
  const SenderCase& c = GetParam();
  const std::string dir = peers::testWorkDir();
  if (std::string(RTPTS_TOOL).empty())
    GTEST_SKIP() << "the rtpts tool is not built";
  if (!peerInstalled(c.peer, dir))
    GTEST_SKIP() << c.name
                 << ": the peer is not installed (rist-tools, gstreamer1.0-plugins-bad, "
                    "ffmpeg with librist)";

  const int port = freeEvenPort();
  ASSERT_NE(port, 0);
  const std::string out = dir + "/received.ts";
  const std::string json = dir + "/recv.json";
  ChildProcess receiver;
  ASSERT_TRUE(receiver.start(
      {RTPTS_TOOL, "recv", "--rist", "--buffer", "500", "-p", std::to_string(port), "-y", "-o", out,
       "--idle-timeout", "1.5", "--duration", "60", "--stats-json", json, "-v"},
      dir + "/recv.out", dir + "/recv.err"));
  ASSERT_FALSE(waitForLine(dir + "/recv.err", "listening on", 10s, &receiver).empty())
      << readTextFile(dir + "/recv.err");

  // 20 ms each way (a 40 ms round trip), the same loss both ways on every stream. A receiver
  // can ask for nothing before the sender's first RTCP tells it where to: media is spared until
  // the relay has passed one on.
  auto senderSpoke = std::make_shared<std::atomic<bool>>(false);
  LossyRelayOptions link;
  link.seed = 77;
  link.toReceiver.delay = 20ms;
  link.toSender.delay = 20ms;
  link.toReceiver.loss.rate = c.loss;
  link.toSender.loss.rate = c.loss;
  LinkProfile media = link.toReceiver;
  media.spare = [senderSpoke](const std::vector<uint8_t>&) { return !senderSpoke->load(); };
  LinkProfile reports = link.toReceiver;
  reports.spare = [senderSpoke](const std::vector<uint8_t>&) {
    return !senderSpoke->exchange(true);  // the first passes; the loss model starts after it
  };
  link.channels.push_back({RelayChannel{RelayDirection::ToReceiver, 0}, media});
  link.channels.push_back({RelayChannel{RelayDirection::ToReceiver, 1}, reports});
  if (c.rangeNacksLost) {
    LinkProfile feedback = link.toSender;
    feedback.loss.rate = 1;
    // Only compounds with a range NACK in them are lost.
    feedback.spare = [](const std::vector<uint8_t>& d) { return !rist::hasRangeNack(d); };
    link.channels.push_back({RelayChannel{RelayDirection::ToSender, 1}, feedback});
  }
  LossyRelay relay(link);
  ASSERT_TRUE(relay.open(port));

  Senders senders;
  ASSERT_TRUE(startSender(c, relay.port(), dir, &senders))
      << senders.peer.commandLine() << ": " << readTextFile(dir + "/peer.err");
  // The receiver ends 1.5 s after the last datagram; the senders are stopped then.
  ASSERT_TRUE(receiver.waitFor(60s)) << "rtpts recv did not end";
  EXPECT_EQ(receiver.exitCode(), 0) << readTextFile(dir + "/recv.err");
  senders.feed.stop();
  senders.peer.stop();
  relay.stop();

  // The wire: originals (even SSRC) in sending order, when each was sent, and when its first
  // copy (original or retransmission) reached the receiver, if one did.
  using Clock = std::chrono::steady_clock;
  std::map<uint16_t, std::vector<uint8_t>> originals;
  std::vector<uint16_t> order;
  std::map<uint16_t, Clock::time_point> sentAt;
  std::map<uint16_t, Clock::time_point> firstCopyAt;
  std::set<uint16_t> droppedOriginals;
  for (const RelayRecord& r : relay.records(RelayDirection::ToReceiver, 0)) {
    peers::RtpView rtp;
    std::string why;
    ASSERT_TRUE(peers::parseRtp(r.bytes, &rtp, &why)) << why;
    if (r.delivered && firstCopyAt.count(rtp.sequence) == 0)
      firstCopyAt[rtp.sequence] = r.delivery;
    if (isRetransmission(r.bytes))
      continue;
    if (originals.count(rtp.sequence) == 0) {
      order.push_back(rtp.sequence);
      sentAt[rtp.sequence] = r.arrival;
    }
    originals[rtp.sequence] = r.bytes;
    if (r.dropped)
      droppedOriginals.insert(rtp.sequence);
  }
  ASSERT_GT(order.size(), 500u) << readTextFile(dir + "/peer.err");

  // The output is the originals in order, each whole or not at all. A packet one of whose copies
  // reached the receiver within 450 ms of its sending must be there: its gap is given up 500 ms
  // after the packet behind it came, at the earliest. One that never reached it cannot be. In
  // between (a retransmission answered late) either may be right.
  const std::vector<uint8_t> got = peers::readBinaryFile(out);
  std::set<uint16_t> present;
  size_t at = 0;
  for (uint16_t q : order) {
    const std::vector<uint8_t>& packet = originals[q];
    const bool there =
        firstCopyAt.count(q) != 0 && peers::takeIfNext(got, &at, packet.begin() + 12, packet.end());
    if (there)
      present.insert(q);
    const bool inTime = firstCopyAt.count(q) != 0 && firstCopyAt[q] - sentAt[q] <= 450ms;
    EXPECT_TRUE(there || !inTime) << "packet " << q << " reached the receiver in time, not output";
  }
  EXPECT_EQ(at, got.size()) << "the output has bytes that are no packet's, at " << at;
  // Losses the receiver could see (a later packet came out) that never came out themselves.
  std::set<uint16_t> unrecovered;
  bool laterPresent = false;
  for (size_t i = order.size(); i-- > 0;) {
    if (present.count(order[i]) == 0 && laterPresent)
      unrecovered.insert(order[i]);
    laterPresent = laterPresent || present.count(order[i]) != 0;
  }
  size_t recovered = 0;
  for (uint16_t q : droppedOriginals)
    recovered += present.count(q);
  // For a loss never made good: how often it was asked for, and how many of those asks the
  // link lost on the way to the sender.
  std::map<uint16_t, std::pair<int, int>> asks;
  std::map<uint16_t, Clock::time_point> firstAskAt;  // that reached the sender
  for (const RelayRecord& r : relay.records(RelayDirection::ToSender, 1)) {
    for (uint16_t q : rist::askedFor(r.bytes)) {
      asks[q].first++;
      asks[q].second += r.dropped ? 1 : 0;
      if (!r.dropped && firstAskAt.count(q) == 0)
        firstAskAt[q] = r.arrival;
    }
  }
  // A sender answers only while it runs (GStreamer's stops at the end of its file): a loss
  // in its last second may stay. Any earlier one must have been asked for, and in time, with
  // half the buffer left for the answer: a sender that then answers too late (a loaded
  // machine holds up GStreamer's) is no fault of the receiver.
  const auto lastSent = sentAt[order.back()];
  for (uint16_t q : unrecovered) {
    const auto beforeEnd =
        std::chrono::duration_cast<std::chrono::milliseconds>(lastSent - sentAt[q]);
    const bool askedInTime = firstAskAt.count(q) != 0 && firstAskAt[q] - sentAt[q] <= 250ms;
    std::cout << "[ rist     ] " << q << " never came out, " << beforeEnd.count()
              << " ms before the end: "
              << (firstCopyAt.count(q) ? "a copy came late" : "no copy came") << ", asked for "
              << asks[q].first << " times, " << asks[q].second << " of them lost"
              << (askedInTime ? ", first in time" : "") << std::endl;
    if (!c.rangeNacksLost && beforeEnd >= 1s) {
      EXPECT_TRUE(askedInTime) << "loss of " << q << " not asked for in time";
    }
  }
  const nlohmann::json figures = nlohmann::json::parse(readTextFile(json), nullptr, false);
  std::cout << "[ rist     ] " << c.name << ": " << order.size() << " sent, "
            << droppedOriginals.size() << " first sendings lost, " << recovered
            << " of them recovered; receiver: " << figures.dump() << std::endl;
  ASSERT_TRUE(figures.is_object()) << readTextFile(json);
  EXPECT_GE(droppedOriginals.size(), c.loss > 0.02 ? 20u : 3u);
  EXPECT_EQ(figures["residual_lost"].get<size_t>(), unrecovered.size());
  EXPECT_EQ(figures["recovered_packets"].get<size_t>(), recovered);
  EXPECT_EQ(figures["buffer_ms"].get<int>(), 500);
  // Every recovered packet was asked for, and nothing was asked for over and over.
  EXPECT_GE(figures["nacks_sent"].get<size_t>(), recovered);
  EXPECT_LE(figures["nacks_sent"].get<size_t>(), 3 * droppedOriginals.size() + 10);
  // Every one of these senders answers the default form, the range NACK.
  const std::string log = readTextFile(dir + "/recv.err");
  if (c.rangeNacksLost) {
    EXPECT_NE(log.find("trying generic NACKs"), std::string::npos) << log;
    EXPECT_NE(log.find("The sender answers generic NACKs"), std::string::npos) << log;
    EXPECT_GT(recovered, 10u);
  } else {
    EXPECT_NE(log.find("The sender answers range NACKs"), std::string::npos) << log;
  }
  EXPECT_NE(log.find("rtpts recv: recovered "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Senders,
                         RistSenderToRtpts,
                         testing::ValuesIn(kSenders),
                         [](const testing::TestParamInfo<SenderCase>& param) {
                           return param.param.name;
                         });

}  // namespace
