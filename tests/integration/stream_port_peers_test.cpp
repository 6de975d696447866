// Real senders into the stream port, read back the way a host reads it: what comes out must
// be exactly the transport stream the sender put on the wire, and ffprobe must find the same
// programs, streams and packet counts in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "ChildProcess.h"
#include "ComparedStream.h"
#include "DatagramRelay.h"
#include "PeerMedia.h"
#include "RTPStreamPort.h"
#include "Senders.h"
#include "StreamRelay.h"
#include "WireAnalysis.h"

namespace {

using namespace std::chrono_literals;
using peers::SenderCase;
using peers::SenderKind;

// Room for a whole unpaced test stream in the socket (GStreamer sends it in a few ms).
constexpr int kReceiveBuffer = 4 << 20;
constexpr auto kSenderTimeout = 30s;
// After the sender is done, how long the receiver may take to deliver the last bytes.
constexpr auto kSettleTimeout = 3s;

// Reads what the port has received so far, as a host does: never more than has arrived
// (Read refuses a request reaching past it), then Seek on, since Read does not move.
class PortDrain {
 public:
  explicit PortDrain(RTPStreamPort* port) : port_(port), chunk_(64 * 1024) {}

  size_t drain() {
    size_t total = 0;
    for (;;) {
      long long available = 0;
      stopped_ = port_->GetNumBytesAvailable(&available) != 0;
      const long long position = static_cast<long long>(bytes_.size());
      if (available <= position) return total;
      const int want = static_cast<int>(
          std::min<long long>(available - position, static_cast<long long>(chunk_.size())));
      long long at = 0;
      int got = 0;
      port_->Seek(position, SEEK_SET, &at);
      EXPECT_EQ(port_->Read(chunk_.data(), want, &got), 0);
      if (got <= 0) return total;
      bytes_.insert(bytes_.end(), chunk_.begin(), chunk_.begin() + got);
      total += static_cast<size_t>(got);
    }
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // The receiver has stopped: it serves no more reads.
  bool stopped() const { return stopped_; }

 private:
  bool stopped_ = false;
  RTPStreamPort* port_;
  std::vector<unsigned char> chunk_;
  std::vector<uint8_t> bytes_;
};

// Reads the port while the sender runs, until it has delivered `expectedBytes()` (known once
// the sender has finished) or the receiver has nothing more to give.
template <typename Finished, typename Expected>
void receiveAll(PortDrain* drain, ChildProcess* sender, Finished senderFinished,
                Expected expectedBytes) {
  const auto hardDeadline = std::chrono::steady_clock::now() + kSenderTimeout;
  auto settleDeadline = hardDeadline;
  size_t expected = std::numeric_limits<size_t>::max();
  bool exited = false;
  while (std::chrono::steady_clock::now() < std::min(hardDeadline, settleDeadline)) {
    const size_t got = drain->drain();
    if (!exited && sender->waitFor(0ms)) exited = true;
    if (exited && expected == std::numeric_limits<size_t>::max() && senderFinished()) {
      expected = expectedBytes();
      settleDeadline = std::chrono::steady_clock::now() + kSettleTimeout;
    }
    if (drain->bytes().size() >= expected || drain->stopped()) return;
    if (got == 0) std::this_thread::sleep_for(2ms);
  }
}

void expectCleanReception(const android::RTPStatistics& stats, size_t sentDatagrams) {
  EXPECT_EQ(stats.datagramsReceived, static_cast<int64_t>(sentDatagrams));
  EXPECT_EQ(stats.droppedPackets, 0);
  EXPECT_EQ(stats.invalidPackets, 0);
  EXPECT_EQ(stats.outOfOrderPackets, 0);
  EXPECT_EQ(stats.overwriteDiscards, 0);
}

class StreamPortFromPeer : public testing::TestWithParam<SenderCase> {};

// The sender goes through a relay that records each datagram and forwards it on loopback, so
// the comparison is with what the sender sent, not with a guess.
TEST_P(StreamPortFromPeer, DeliversExactlyTheSentTransportStream) {
  const SenderCase& sender = GetParam();
  if (!peers::peersInstalled(sender.kind)) GTEST_SKIP() << "ffmpeg, ffprobe or gst-launch-1.0 not installed";
  std::string error;
  const std::string media = peers::testStream(&error);
  ASSERT_FALSE(media.empty()) << error;
  const std::string dir = peers::testWorkDir();

  RTPStreamPortOptions options;
  options.receiveBufferSize = kReceiveBuffer;
  RTPStreamPort port(0, options);
  ASSERT_EQ(port.Start(), 0);
  ASSERT_GT(port.GetLocalPort(), 0);
  DatagramRelay relay;
  ASSERT_TRUE(relay.open(port.GetLocalPort()));

  ChildProcess child;  // started after the receiver: FFmpeg sends at once
  ASSERT_TRUE(child.start(peers::udpSenderCommand(sender, media, relay.port()), dir + "/sender.out",
                          dir + "/sender.err"));
  PortDrain drain(&port);
  receiveAll(
      &drain, &child, [&] { return relay.waitUntilQuiet(100ms, 0ms); },
      [&] { return peers::sentTransportStream(relay.datagrams()).size(); });
  ASSERT_FALSE(child.running()) << child.commandLine() << " did not finish";
  ASSERT_EQ(child.exitCode(), 0) << child.commandLine() << ": " << readTextFile(dir + "/sender.err");
  relay.stop();

  android::RTPStatistics stats{};
  port.GetStatistics(&stats);
  const auto sentPackets = relay.datagrams();
  expectCleanReception(stats, sentPackets.size());
  peers::expectExactStream(sender.name, sentPackets, drain.bytes(), media, sender.kind);
}

INSTANTIATE_TEST_SUITE_P(Senders, StreamPortFromPeer, testing::ValuesIn(peers::udpSenders()),
                         peers::senderCaseName);

// GStreamer's rtpstreampay frames each packet with its 16-bit length on TCP.
TEST(StreamPortFromPeerTcp, GstreamerFramedPacketsComeOutExact) {
  if (!peers::peersInstalled(SenderKind::GSTREAMER)) GTEST_SKIP() << "ffmpeg, ffprobe or gst-launch-1.0 not installed";
  std::string error;
  const std::string media = peers::testStream(&error);
  ASSERT_FALSE(media.empty()) << error;
  const std::string dir = peers::testWorkDir();

  RTPStreamPortOptions options;
  options.tcp = true;
  options.tcpFraming = android::RTP_TCP_FRAMING_RFC4571;
  RTPStreamPort port(0, options);
  ASSERT_EQ(port.Start(), 0);
  ASSERT_GT(port.GetLocalPort(), 0);
  StreamRelay relay;
  // Held open: the port stops serving reads once its peer has closed, and GStreamer sends the
  // whole stream in a few milliseconds.
  ASSERT_TRUE(relay.open(port.GetLocalPort(), true));

  ChildProcess child;
  ASSERT_TRUE(child.start(peers::gstreamerTcpFramedCommand(media, relay.port()), dir + "/sender.out",
                          dir + "/sender.err"));
  PortDrain drain(&port);
  size_t leftover = 0;
  receiveAll(
      &drain, &child, [&] { return relay.waitUntilClosed(0ms); },
      [&] { return peers::sentTransportStream(peers::splitRfc4571(relay.bytes(), &leftover)).size(); });
  ASSERT_FALSE(child.running()) << child.commandLine() << " did not finish";
  ASSERT_EQ(child.exitCode(), 0) << child.commandLine() << ": " << readTextFile(dir + "/sender.err");
  relay.stop();
  EXPECT_FALSE(relay.forwardFailed());

  const auto sentPackets = peers::splitRfc4571(relay.bytes(), &leftover);
  EXPECT_EQ(leftover, 0u) << "the sender left an unfinished frame";
  android::RTPStatistics stats{};
  port.GetStatistics(&stats);
  expectCleanReception(stats, sentPackets.size());
  peers::expectExactStream("GStreamer TCP RFC 4571", sentPackets, drain.bytes(), media,
                    SenderKind::GSTREAMER);
}

}  // namespace
