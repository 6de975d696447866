// `rtpts send --rist` through a lossy link into real RIST receivers (librist's ristreceiver,
// GStreamer's ristsrc): what they put out must be the stream the sender put on the wire, every
// loss they could see recovered, and the retransmissions on the wire the original packets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "ChildProcess.h"
#include "DatagramRelay.h"
#include "LoopbackSocket.h"
#include "LossyRelay.h"
#include "PeerMedia.h"
#include "RistWire.h"
#include "WireAnalysis.h"

namespace {

using namespace std::chrono_literals;

using rist::freeEvenPort;
using rist::isRetransmission;

enum class Peer { Librist, Gstreamer };

struct PeerCase {
  const char* name;
  Peer peer;
  bool rangeNacks;        // librist asks with APP "RIST" range NACKs, GStreamer with RFC 4585 ones
  bool dropsFirstPacket;  // ristreceiver never puts out the stream's first packet
  // GStreamer asks only in its RTCP intervals and gives some losses up before its next one:
  // for it, only what it asked for is checked to be resent.
  bool asksForEveryLoss;
};

void PrintTo(const PeerCase& c, std::ostream* out) {
  *out << c.name;
}

// The peers' receive buffer. GStreamer, busy at its start, may ask for a loss only when its
// buffer is nearly gone; the answer then comes too late for it, and it leaves the packet out.
constexpr std::chrono::milliseconds kPeerBuffer{500};

const PeerCase kPeers[] = {
    {"Ristreceiver", Peer::Librist, true, true, true},
    {"GstreamerRistsrc", Peer::Gstreamer, false, false, false},
};

std::string sampleFile() {
  return RTPTS_SAMPLE_PATH;
}

std::vector<std::string> peerCommand(const PeerCase& c, int port, int outputPort) {
  if (c.peer == Peer::Librist) {
    return {RTPTS_RISTRECEIVER,
            "-i",
            "rist://@127.0.0.1:" + std::to_string(port),
            "-o",
            "udp://127.0.0.1:" + std::to_string(outputPort),
            "-p",
            "0",
            "-b",
            std::to_string(kPeerBuffer.count()),
            "-S",
            "0"};
  }
  return {peers::gstLaunch(),
          "ristsrc",
          "address=127.0.0.1",
          "port=" + std::to_string(port),
          "receiver-buffer=" + std::to_string(kPeerBuffer.count()),
          "min-rtcp-interval=20",
          "!",
          "rtpmp2tdepay",
          "!",
          "udpsink",
          "host=127.0.0.1",
          "port=" + std::to_string(outputPort),
          "sync=false"};
}

bool peerInstalled(const PeerCase& c, const std::string& dir) {
  if (c.peer == Peer::Librist)
    return isExecutable(RTPTS_RISTRECEIVER);
  return isExecutable(peers::gstLaunch()) &&
         peers::runToCompletion({RTPTS_GST_INSPECT, "ristsrc"}, dir, "inspect", 20s) == 0;
}

// The RTCP packet types (and APP names, FMTs) in a compound, walked by the length fields, and
// the sequence numbers its NACKs ask for.
std::vector<std::string> rtcpKinds(const std::vector<uint8_t>& d, std::set<uint16_t>* asked) {
  std::vector<std::string> kinds;
  size_t at = 0;
  while (at + 4 <= d.size()) {
    const size_t length = 4 * (1 + ((size_t{d[at + 2]} << 8) | d[at + 3]));
    if (at + length > d.size())
      break;
    const int type = d[at + 1];
    const int low = d[at] & 0x1f;
    std::string kind = std::to_string(type) + "/" + std::to_string(low);
    if (type == 204 && length >= 12)
      kind += "/" + std::string(d.begin() + at + 8, d.begin() + at + 12);
    auto word = [&](size_t k) { return static_cast<uint16_t>((d[at + k] << 8) | d[at + k + 1]); };
    if (kind == "204/0/RIST") {
      for (size_t k = 12; k + 4 <= length; k += 4) {  // a start, then how many follow it
        for (unsigned n = 0; n <= word(k + 2); ++n) {
          asked->insert(static_cast<uint16_t>(word(k) + n));
        }
      }
    } else if (kind == "205/1") {
      for (size_t k = 12; k + 4 <= length; k += 4) {  // a PID, then a bit for each of the next 16
        asked->insert(word(k));
        for (unsigned bit = 0; bit < 16; ++bit) {
          if (word(k + 2) & (1u << bit)) {
            asked->insert(static_cast<uint16_t>(word(k) + 1 + bit));
          }
        }
      }
    }
    kinds.push_back(kind);
    at += length;
  }
  return kinds;
}

nlohmann::json readJson(const std::string& path) {
  std::ifstream in(path);
  nlohmann::json json;
  if (in)
    json = nlohmann::json::parse(in, nullptr, false);
  return json;
}

// "" when `got` is the packets of `order` in turn, each whole, with at most those in `mayMiss`
// left out; otherwise the first packet that is missing or wrong.
std::string missingBeyond(const std::map<uint16_t, std::vector<uint8_t>>& originals,
                          const std::vector<uint16_t>& order, const std::set<uint16_t>& mayMiss,
                          const std::vector<uint8_t>& got) {
  size_t at = 0;
  for (uint16_t q : order) {
    const std::vector<uint8_t>& packet = originals.at(q);
    if (!peers::takeIfNext(got, &at, packet.begin() + 12, packet.end()) && mayMiss.count(q) == 0)
      return "packet " + std::to_string(q) + " missing or wrong at output byte " +
             std::to_string(at);
  }
  return at == got.size() ? "" : std::to_string(got.size() - at) + " bytes put out beyond the stream";
}

// For a peer that left packets out: when each one missing went by on the relay, so a failure
// tells a late retransmission from one never asked for.
void describeMissing(const LossyRelay& relay,
                     const std::map<uint16_t, std::vector<uint8_t>>& originals,
                     const std::vector<uint16_t>& expectedOrder, const std::vector<uint8_t>& got) {
  std::vector<RelayRecord> records = relay.records(RelayDirection::ToReceiver, 0);
  if (records.empty())
    return;
  const auto start = records.front().arrival;
  auto ms = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
  };
  size_t at = 0;
  int shown = 0;
  for (uint16_t q : expectedOrder) {
    const std::vector<uint8_t>& packet = originals.at(q);
    if (peers::takeIfNext(got, &at, packet.begin() + 12, packet.end()))
      continue;
    if (shown++ == 5)
      break;
    std::cout << "[ rist     ] missing " << q << ":";
    for (const RelayRecord& r : records) {
      peers::RtpView rtp;
      std::string why;
      if (!peers::parseRtp(r.bytes, &rtp, &why) || rtp.sequence != q)
        continue;
      std::cout << (isRetransmission(r.bytes) ? " resent" : " first") << " at " << ms(r.arrival)
                << " ms" << (r.dropped ? " dropped" : "");
      if (r.delivered)
        std::cout << ", delivered at " << ms(r.delivery) << " ms";
    }
    for (const RelayRecord& r : relay.records(RelayDirection::ToSender, 1)) {
      std::set<uint16_t> asked;
      rtcpKinds(r.bytes, &asked);
      if (asked.count(q) != 0)
        std::cout << "; asked at " << ms(r.arrival) << " ms";
    }
    std::cout << std::endl;
  }
}

class RistSenderToPeer : public testing::TestWithParam<PeerCase> {};

TEST_P(RistSenderToPeer, PeerPutsOutTheSentStreamWithEveryVisibleLossRecovered) {
  const PeerCase& c = GetParam();
  const std::string dir = peers::testWorkDir();
  if (std::string(RTPTS_TOOL).empty())
    GTEST_SKIP() << "the rtpts tool is not built";
  if (!peerInstalled(c, dir))
    GTEST_SKIP() << c.name << " is not installed (rist-tools, gstreamer1.0-plugins-bad)";

  DatagramRelay output;  // what the peer puts out
  ASSERT_TRUE(output.open(0));
  const int peerPort = freeEvenPort();
  ASSERT_NE(peerPort, 0);

  // 5 % of first sendings lost on the way to the receiver, 20 ms each way: a 40 ms round trip.
  // Retransmissions and the first packet (a receiver cannot ask for what it never knew of)
  // are spared, so every loss the receiver can see is recoverable and the drops are the seed's.
  LossyRelayOptions link;
  link.seed = 2024;
  link.toReceiver.delay = 20ms;
  link.toSender.delay = 20ms;
  LinkProfile media = link.toReceiver;
  media.loss.rate = 0.05;
  auto first = std::make_shared<bool>(true);
  media.spare = [first](const std::vector<uint8_t>& d) {
    bool spared = *first || isRetransmission(d);
    *first = false;
    return spared;
  };
  link.channels.push_back({RelayChannel{RelayDirection::ToReceiver, 0}, media});
  LossyRelay relay(link);
  ASSERT_TRUE(relay.open(peerPort));

  ChildProcess peer;
  ASSERT_TRUE(
      peer.start(peerCommand(c, peerPort, output.port()), dir + "/peer.out", dir + "/peer.err"));
  // Both peers say when they listen: librist on stderr, gst-launch on stdout.
  const bool librist = c.peer == Peer::Librist;
  ASSERT_FALSE(waitForLine(dir + (librist ? "/peer.err" : "/peer.out"),
                           librist ? "Starting receiver protocol loop" : "PLAYING", 10s, &peer)
                   .empty())
      << peer.commandLine() << ": " << readTextFile(dir + "/peer.err");

  const std::string json = dir + "/send.json";
  const int rc = peers::runToCompletion(
      {RTPTS_TOOL, "send", "--rist", "--rate", "10", "--seed", "5", sampleFile(), "--to",
       "127.0.0.1:" + std::to_string(relay.port()), "--stats-json", json, "-q"},
      dir, "send", 60s);
  ASSERT_EQ(rc, 0) << readTextFile(dir + "/send.err");
  const std::vector<uint8_t> sample = peers::readBinaryFile(sampleFile());
  ASSERT_TRUE(output.waitUntilQuiet(700ms, 10s))
      << c.name << " put out nothing: " << readTextFile(dir + "/peer.err");
  peer.stop();
  relay.stop();
  output.stop();

  // The wire as the relay saw it: originals (even SSRC) and retransmissions (odd).
  std::map<uint16_t, std::vector<uint8_t>> originals;
  std::vector<uint16_t> order;
  std::set<uint16_t> arrived;
  std::map<uint16_t, std::chrono::steady_clock::time_point> sentAt, deliveredAt;
  std::set<uint16_t> droppedOriginals;
  size_t retransmissions = 0;
  std::set<uint16_t> resentSet;
  uint32_t ssrc = 0;
  for (const RelayRecord& r : relay.records(RelayDirection::ToReceiver, 0)) {
    peers::RtpView rtp;
    std::string why;
    ASSERT_TRUE(peers::parseRtp(r.bytes, &rtp, &why)) << why;
    if (r.delivered && arrived.insert(rtp.sequence).second)
      deliveredAt[rtp.sequence] = r.delivery;
    if (!isRetransmission(r.bytes)) {
      ssrc = rtp.ssrc;
      ASSERT_EQ(originals.count(rtp.sequence), 0u)
          << "sequence " << rtp.sequence << " sent twice as an original";
      originals[rtp.sequence] = r.bytes;
      sentAt[rtp.sequence] = r.arrival;
      order.push_back(rtp.sequence);
      if (r.dropped)
        droppedOriginals.insert(rtp.sequence);
      continue;
    }
    // A retransmission is its original's bytes under SSRC | 1.
    retransmissions++;
    resentSet.insert(rtp.sequence);
    ASSERT_EQ(originals.count(rtp.sequence), 1u)
        << "retransmitted " << rtp.sequence << " before it was sent";
    std::vector<uint8_t> expected = originals[rtp.sequence];
    expected[11] |= 1;
    EXPECT_EQ(r.bytes, expected) << "retransmission of " << rtp.sequence
                                 << " differs from the original";
    EXPECT_EQ(rtp.ssrc, ssrc | 1);
  }
  ASSERT_EQ(order.size(), (sample.size() + 1315) / 1316);
  EXPECT_EQ(ssrc % 2, 0u);
  EXPECT_GE(droppedOriginals.size(), 30u);

  // Every loss followed by a packet that arrived could be seen, and must have been recovered.
  size_t lastArrivedAt = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (droppedOriginals.count(order[i]) == 0)
      lastArrivedAt = i;
  }
  size_t visible = 0;
  std::vector<uint8_t> expected;
  std::vector<uint16_t> expectedOrder;
  std::set<uint16_t> late;  // came to the peer too late for its buffer: it may leave them out
  for (size_t i = 0; i < order.size(); ++i) {
    const bool lost = droppedOriginals.count(order[i]) != 0;
    if (lost && i < lastArrivedAt) {
      visible++;
      if (c.asksForEveryLoss) {
        EXPECT_EQ(arrived.count(order[i]), 1u) << "loss of " << order[i] << " not recovered";
      }
    }
    if (arrived.count(order[i]) == 0 || (c.dropsFirstPacket && i == 0))
      continue;
    const std::vector<uint8_t>& packet = originals[order[i]];
    expected.insert(expected.end(), packet.begin() + 12, packet.end());
    expectedOrder.push_back(order[i]);
    if (!c.asksForEveryLoss && deliveredAt[order[i]] - sentAt[order[i]] > kPeerBuffer - 100ms)
      late.insert(order[i]);
  }
  std::vector<uint8_t> got;  // the peers put out bare TS, a datagram at a time
  for (const CapturedDatagram& d : output.datagrams())
    got.insert(got.end(), d.bytes.begin(), d.bytes.end());
  std::cout << "[ rist     ] " << c.name << ": " << droppedOriginals.size()
            << " first sendings lost, " << visible << " visible, " << retransmissions
            << " retransmissions, " << got.size() << " of " << expected.size() << " bytes put out"
            << std::endl;
  if (late.empty()) {
    EXPECT_EQ(peers::firstDifference(expected, got), "");
  } else {
    std::cout << "[ rist     ] " << late.size() << " reached the peer after its buffer" << std::endl;
    EXPECT_EQ(missingBeyond(originals, expectedOrder, late, got), "");
  }
  if (got != expected)
    describeMissing(relay, originals, expectedOrder, got);

  // The NACKs were of the peer's kind, and the sender's figures agree with the wire. The
  // sender listens for a while after its last packet and then closes; its last report marks
  // that. A NACK delivered well before it must have been read and answered; one delivered
  // later (a peer that asks for the tail, or the relay still holding it) may not have been.
  std::chrono::steady_clock::time_point lastReport{};
  for (const RelayRecord& r : relay.records(RelayDirection::ToReceiver, 1)) lastReport = r.arrival;
  const auto answeredBy = lastReport - std::chrono::milliseconds(50);
  size_t nackPackets = 0;      // delivered to the sender
  size_t nackPacketsSure = 0;  // delivered while it was surely listening
  std::set<uint16_t> asked;
  for (const RelayRecord& r : relay.records(RelayDirection::ToSender, 1)) {
    if (!r.delivered) continue;
    const bool sure = r.delivery < answeredBy;
    std::set<uint16_t> askedHere;
    for (const std::string& kind : rtcpKinds(r.bytes, &askedHere)) {
      const bool nack = c.rangeNacks ? kind == "204/0/RIST" : kind == "205/1";
      nackPackets += nack;
      nackPacketsSure += nack && sure;
    }
    if (sure) asked.insert(askedHere.begin(), askedHere.end());
  }
  EXPECT_GT(nackPacketsSure, 0u);
  std::cout << "[ rist     ] " << c.name << " asked for " << asked.size() << " packets"
            << std::endl;
  // Every packet asked for that the sender had sent went out again.
  for (uint16_t q : asked) {
    if (originals.count(q) != 0) {
      EXPECT_EQ(resentSet.count(q), 1u) << "asked for " << q << ", not resent";
    }
  }
  const nlohmann::json figures = readJson(json);
  ASSERT_TRUE(figures.contains("rist")) << readTextFile(json);
  const nlohmann::json& rist = figures["rist"];
  EXPECT_EQ(rist["packets_retransmitted"].get<size_t>(), retransmissions);
  const size_t nacksRead = rist[c.rangeNacks ? "range_nacks" : "generic_nacks"].get<size_t>();
  EXPECT_LE(nacksRead, nackPackets);
  EXPECT_GE(nacksRead, nackPacketsSure);
  EXPECT_GE(rist["packets_requested"].get<size_t>(), asked.size());
  EXPECT_EQ(rist["rtcp_refused"].get<size_t>(), 0u);
  std::cout << "[ rist     ] sender: " << rist.dump() << std::endl;
  if (!rist["rtt_ms"].is_null()) {
    EXPECT_GE(rist["rtt_ms"].get<double>(), 38.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers,
                         RistSenderToPeer,
                         testing::ValuesIn(kPeers),
                         [](const testing::TestParamInfo<PeerCase>& param) {
                           return param.param.name;
                         });

// A generic NACK, PT 205 FMT 1 (RFC 4585 6.2.1): sender SSRC, media SSRC, PID and BLP.
std::vector<uint8_t> genericNack(uint32_t mediaSsrc, uint16_t pid, uint16_t blp) {
  return {0x81,
          205,
          0x00,
          0x03,  // V=2 FMT=1, PT=205, length 3 words
          0x12,
          0x34,
          0x56,
          0x78,  // sender SSRC
          static_cast<uint8_t>(mediaSsrc >> 24),
          static_cast<uint8_t>(mediaSsrc >> 16),
          static_cast<uint8_t>(mediaSsrc >> 8),
          static_cast<uint8_t>(mediaSsrc),
          static_cast<uint8_t>(pid >> 8),
          static_cast<uint8_t>(pid),
          static_cast<uint8_t>(blp >> 8),
          static_cast<uint8_t>(blp)};
}

void sendFrom(const char* host, int port, const std::vector<uint8_t>& bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, host, &local.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in to = loopback::address(port);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

// What a relay standing for the receiver recorded from `send --rist`.
struct Capture {
  int rtcpPort = 0;  // where the sender's reports come from (its RTCP port)
  uint32_t ssrc = 0;
  uint16_t firstSequence = 0;
  std::vector<uint16_t> resent;      // retransmitted sequence numbers, in arrival order
  size_t wrongRetransmissions = 0;   // not the first sending's bytes with SSRC | 1
  size_t sentBeforeFirstResend = 0;  // first sendings that came before the first retransmission
  std::chrono::steady_clock::duration longestMediaGap{};  // between first sendings
  uint16_t gapAfter = 0;
};

Capture readCapture(const LossyRelay& receiver) {
  Capture c;
  c.rtcpPort = receiver.senderSourcePort(1);
  std::map<uint16_t, std::vector<uint8_t>> originals;
  std::chrono::steady_clock::time_point lastMedia{};
  for (const RelayRecord& d : receiver.records(RelayDirection::ToReceiver, 0)) {
    peers::RtpView rtp;
    std::string why;
    if (!peers::parseRtp(d.bytes, &rtp, &why))
      continue;
    if (!isRetransmission(d.bytes)) {
      if (originals.empty()) {
        c.ssrc = rtp.ssrc;
        c.firstSequence = rtp.sequence;
      } else if (d.arrival - lastMedia > c.longestMediaGap) {
        c.longestMediaGap = d.arrival - lastMedia;
        c.gapAfter = rtp.sequence;
      }
      lastMedia = d.arrival;
      originals[rtp.sequence] = d.bytes;
      if (c.resent.empty())
        c.sentBeforeFirstResend++;
      continue;
    }
    c.resent.push_back(rtp.sequence);
    std::vector<uint8_t> expected = originals[rtp.sequence];
    if (!expected.empty())
      expected[11] |= 1;
    c.wrongRetransmissions += d.bytes != expected;
  }
  return c;
}

// Waits until `media` first sendings and a sender report have come, and reads the capture so far.
Capture waitForMedia(const LossyRelay& receiver, size_t media) {
  receiver.waitFor(
      [media](const std::vector<RelayRecord>& r) {
        size_t packets = 0;
        size_t reports = 0;
        for (const RelayRecord& d : r)
          (d.channel.portOffset == 0 ? packets : reports)++;
        return packets >= media && reports >= 1;
      },
      10s);
  return readCapture(receiver);
}

// `rtpts send --rist` of the sample at 10 Mbit/s into a relay that loses nothing, stands for the
// receiver and records what comes; what is sent to its receiver side's P+1 reaches the sender
// from P+1, as a receiver's RTCP does.
struct RistSendRun {
  std::string dir = peers::testWorkDir();
  std::string json = dir + "/send.json";
  LossyRelay receiver{LossyRelayOptions{}};
  ChildProcess sender;

  bool start(const std::vector<std::string>& extra) {
    if (!receiver.open(freeEvenPort()))
      return false;
    std::vector<std::string> args{
        RTPTS_TOOL,     "send",       "--rist", "--rate",
        "10",           sampleFile(), "--to",   "127.0.0.1:" + std::to_string(receiver.port()),
        "--stats-json", json};
    args.insert(args.end(), extra.begin(), extra.end());
    return sender.start(args, dir + "/send.out", dir + "/send.err");
  }
  // Empty once the send has ended well and the relay stopped; else what went wrong.
  std::string finish() {
    const bool ended = sender.waitFor(30s);
    receiver.stop();
    if (!ended || sender.exitCode() != 0)
      return "the send did not end well: " + readTextFile(dir + "/send.err");
    return "";
  }
  void sendToSender(const std::vector<uint8_t>& bytes) const {
    sendFrom("127.0.0.1", receiver.receiverFacingPort() + 1, bytes);
  }
  std::string err() const { return readTextFile(dir + "/send.err"); }
};

// Requests from anywhere but the receiver's RTCP port (P+1) must not be answered: the fault let
// any program on the receiver's host, or another host, aim the stream's retransmissions at it.
TEST(RistSenderRtcp, AnswersTheReceiversRtcpPortOnlyWithExactlyTheRequestedPackets) {
  if (std::string(RTPTS_TOOL).empty())
    GTEST_SKIP() << "the rtpts tool is not built";
  RistSendRun run;
  ASSERT_TRUE(run.start({"-q"}));
  LossyRelay& receiver = run.receiver;
  const Capture start = waitForMedia(receiver, 10);
  ASSERT_NE(start.rtcpPort, 0);
  const uint16_t s = start.firstSequence;
  // From 127.0.0.2, and from another port of 127.0.0.1: refused. From P+1: packets 2, 3 and 5
  // (BLP bits 0 and 2).
  sendFrom("127.0.0.2", start.rtcpPort,
           genericNack(start.ssrc, static_cast<uint16_t>(s + 1), 0xffff));
  sendFrom("127.0.0.1", start.rtcpPort,
           genericNack(start.ssrc, static_cast<uint16_t>(s + 1), 0xffff));
  run.sendToSender(genericNack(start.ssrc, static_cast<uint16_t>(s + 2), 0x0005));
  ASSERT_EQ(run.finish(), "");

  const Capture capture = readCapture(receiver);
  EXPECT_EQ(capture.resent,
            (std::vector<uint16_t>{static_cast<uint16_t>(s + 2), static_cast<uint16_t>(s + 3),
                                   static_cast<uint16_t>(s + 5)}));
  EXPECT_EQ(capture.wrongRetransmissions, 0u);
  const nlohmann::json rist = readJson(run.json)["rist"];
  EXPECT_EQ(rist["rtcp_refused"].get<size_t>(), 2u);
  EXPECT_EQ(rist["generic_nacks"].get<size_t>(), 1u);
  EXPECT_EQ(rist["packets_requested"].get<size_t>(), 3u);
  EXPECT_EQ(rist["packets_retransmitted"].get<size_t>(), 3u);
  EXPECT_GT(rist["sender_reports"].get<size_t>(), 2u);
}

// One range NACK of 1,620 bytes whose 400 ranges each cover the whole sequence space. The fault:
// it made 158,600 retransmissions (400 for each packet held) and 26 million lookups, sent while
// holding the lock that every first sending needs, so the stream stalled for 0.7 s.
TEST(RistSenderRtcp, RangesCoveringEverythingAreAnsweredOncePerHeldPacketAndDoNotStall) {
  if (std::string(RTPTS_TOOL).empty())
    GTEST_SKIP() << "the rtpts tool is not built";
  RistSendRun run;
  ASSERT_TRUE(run.start({}));
  LossyRelay& receiver = run.receiver;
  const Capture start = waitForMedia(receiver, 400);
  ASSERT_NE(start.rtcpPort, 0);
  // A receiver report, then APP "RIST" with 400 ranges from the first packet over 65,536
  // numbers each: 8 + 12 + 1600 bytes.
  std::vector<uint8_t> hostile = {0x80, 201,  0x00, 0x01, 0x3b, 0x61, 0xb6, 0x1e, 0x80, 204,
                                  0x01, 0x92, 0x3b, 0x61, 0xb6, 0x1e, 'R',  'I',  'S',  'T'};
  for (int k = 0; k < 400; ++k) {
    hostile.insert(hostile.end(), {static_cast<uint8_t>(start.firstSequence >> 8),
                                   static_cast<uint8_t>(start.firstSequence), 0xff, 0xff});
  }
  ASSERT_EQ(hostile.size(), 1620u);
  run.sendToSender(hostile);
  ASSERT_EQ(run.finish(), "");

  const Capture capture = readCapture(receiver);
  // At most one answer for each packet held, each the packet as first sent.
  std::set<uint16_t> once(capture.resent.begin(), capture.resent.end());
  EXPECT_EQ(once.size(), capture.resent.size());
  EXPECT_GT(capture.resent.size(), 0u);
  EXPECT_LE(capture.resent.size(), capture.sentBeforeFirstResend);
  EXPECT_EQ(capture.wrongRetransmissions, 0u);
  // The stream went on at its pace while the answer went out: the media's 10 Mbit/s is a packet
  // a millisecond, and the stall was 0.7 s.
  const auto gapMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(capture.longestMediaGap).count();
  EXPECT_LT(gapMs, 150) << "ms between first sendings, before sequence " << capture.gapAfter;
  const nlohmann::json rist = readJson(run.json)["rist"];
  const size_t requested = rist["packets_requested"].get<size_t>();
  EXPECT_EQ(requested, 400u * 65536u);
  EXPECT_EQ(rist["packets_retransmitted"].get<size_t>(), capture.resent.size());
  // Every number asked for is accounted for once: sent again, repeated, over the rate bound, or
  // not held. The bound (the media rate, a quarter second's burst) refuses some of the 400.
  const size_t refused = rist["retransmissions_refused"].get<size_t>();
  std::cout << "[ rist     ] hostile NACK: " << capture.resent.size() << " resent of "
            << capture.sentBeforeFirstResend << " sent, " << refused << " over the rate bound, "
            << rist["max_lookups_per_datagram"] << " lookups, longest media gap " << gapMs << " ms"
            << std::endl;
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(rist["packets_retransmitted"].get<size_t>() + rist["requests_repeated"].get<size_t>() +
                refused + rist["requests_not_held"].get<size_t>(),
            requested);
  EXPECT_LE(rist["max_lookups_per_datagram"].get<size_t>(), rist["buffer_packets"].get<size_t>());
  EXPECT_FALSE(rist["no_rtcp_warning"].get<bool>());
  const std::string err = run.err();
  EXPECT_NE(err.find("rtpts send: rist: refused " +
                     std::to_string(rist["requests_repeated"].get<size_t>()) +
                     " repeated requests (asked again in one NACK datagram or soon after their "
                     "retransmission) and " +
                     std::to_string(refused) + " over the limit of "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("no RTCP from the receiver"), std::string::npos) << err;
}

// A destination that sends no RTCP (not a RIST receiver, or P+1 blocked) gets one warning after a
// second, saying that nothing can be retransmitted; the fault was silence.
TEST(RistSenderRtcp, NoRtcpFromTheReceiverIsWarnedOnce) {
  if (std::string(RTPTS_TOOL).empty())
    GTEST_SKIP() << "the rtpts tool is not built";
  RistSendRun run;
  ASSERT_TRUE(run.start({"--buffer", "100", "-q"}));
  ASSERT_EQ(run.finish(), "");
  const std::string err = run.err();
  const std::string warning =
      "rtpts send: no RTCP from the receiver in 1 s: it may not be a RIST "
      "receiver, or RTCP on port " +
      std::to_string(run.receiver.port() + 1) + " (P+1) may be blocked";
  const size_t at = err.find(warning);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << "warned more than once: " << err;
  EXPECT_NE(err.find("; without its NACKs nothing can be retransmitted\n"), std::string::npos)
      << err;
  EXPECT_TRUE(readJson(run.json)["rist"]["no_rtcp_warning"].get<bool>());
}

}  // namespace
