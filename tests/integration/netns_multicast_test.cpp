// Multicast and IPv6 reception across network namespaces the test makes: real senders
// (FFmpeg, GStreamer, a socket of the test) in one namespace, the stream port in another; the
// bytes read back equal what was sent, memberships are left on stop, and a source-specific
// receiver takes only its joined source.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "ChildProcess.h"
#include "NetNamespaces.h"
#include "PeerMedia.h"
#include "RTPStreamPort.h"

namespace {

using namespace std::chrono_literals;

// Sends a sample stream by multicast between three network namespaces that act as hosts, and
// compares what the stream port holds with what was sent. Sockets and ports are made while a scope
// has the thread inside the right namespace, and they are used from outside it afterwards.
// Receivers join before a sender starts, as multicast sent earlier would not reach them. One test
// runs two receivers against several senders and checks that the membership ends; the other sets
// two senders against a receiver that joined only one of them.
constexpr int kReceiveBuffer = 4 << 20;  // room for the whole unpaced sample
constexpr auto kSenderTimeout = 30s;
constexpr auto kSettleTimeout = 5s;
// These are host indices into the set made in SetUp, so they must stay below the count given
// there.
constexpr int kSender = 0;
constexpr int kReceiver = 1;
constexpr int kOtherSender = 2;

// Gives an empty vector when the file cannot be opened.
std::vector<uint8_t> sampleFile() {
  std::ifstream in(RTPTS_SAMPLE_PATH, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// strncpy leaves no terminator when the text fills the field, hence the explicit last byte. A
// 16-byte field keeps at most 15 characters, and `size` must not be zero.
void setText(char* field, size_t size, const std::string& text) {
  strncpy(field, text.c_str(), size - 1);
  field[size - 1] = '\0';
}

// A colon marks the text as IPv6. Only numeric addresses work, since inet_pton resolves no names.
// The storage is zeroed first, so the IPv6 scope and flow fields stay 0.
sockaddr_storage socketAddress(const std::string& text, int port) {
  sockaddr_storage a{};
  if (text.find(':') == std::string::npos) {
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
    v6->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return a;
}

// bind and sendto are given the size that belongs to the address family, not that of the larger
// sockaddr_storage.
socklen_t lengthOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The test's own sender: `media` as RTP (7 TS packets a datagram, sequence from 0) from the
// host's address, out of veth0. Made inside the sender's namespace; sends from any thread.
class RtpSocketSender {
 public:
  // A socket stays in the network namespace it was created in, so the scope is needed only here
  // and not in send(). Every early return leaves ready_ false, which the tests assert on before
  // sending.
  RtpSocketSender(const std::string& ns, const std::string& from, const std::string& to, int port)
      : to_(socketAddress(to, port)) {
    NetnsScope scope(ns);
    if (!scope.entered()) return;
    const sockaddr_storage self = socketAddress(from, 0);
    fd_ = socket(self.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Binding to the host's own address fixes the source address of the datagrams, which is what a
    // source-specific join filters on. Port 0 lets the kernel choose the port.
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&self), lengthOf(self)) != 0) return;
    // Interface indices belong to a namespace, so the lookup has to happen inside the scope too.
    const unsigned int index = if_nametoindex("veth0");
    if (self.ss_family == AF_INET6) {
      // One hop, like the TTL of 1 below, keeps the datagrams on the local link.
      const int hops = 1;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
      setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    } else {
      ip_mreqn request{};
      request.imr_ifindex = static_cast<int>(index);
      const unsigned char ttl = 1;
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request);
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    ready_ = true;
  }
  ~RtpSocketSender() {
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return ready_; }
  // Every datagram sent, or false.
  bool send(const std::vector<uint8_t>& media, uint32_t ssrc) {
    uint16_t sequence = 0;
    // 1316 is 7 * 188, so whole TS packets go into each datagram. The last one carries what is
    // left: 3000 bytes go out as 1316, 1316 and 368.
    for (size_t at = 0; at < media.size(); at += 1316) {
      const size_t n = std::min<size_t>(1316, media.size() - at);
      // The fixed 12-byte RTP header: version 2 without padding, extension or CSRCs, payload type
      // 33 with the marker clear, the sequence number, a timestamp of zero throughout, and the
      // SSRC, all big-endian.
      std::vector<uint8_t> d = {0x80, 33, static_cast<uint8_t>(sequence >> 8),
                                static_cast<uint8_t>(sequence), 0, 0, 0, 0,
                                static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                                static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
      d.insert(d.end(), media.begin() + static_cast<long>(at),
               media.begin() + static_cast<long>(at + n));
      if (sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                 lengthOf(to_)) != static_cast<ssize_t>(d.size())) {
        return false;
      }
      ++sequence;
      // A short breath every 64 datagrams keeps the veth queue from dropping a burst.
      if ((sequence & 63) == 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  sockaddr_storage to_;
  int fd_ = -1;
  bool ready_ = false;
};

// A plain socket joined to the group beside the receivers: records each datagram's bytes after
// a 12-byte RTP header (bare when `raw`), in arrival order: what the sender put on the wire.
class WireCapture {
 public:
  // Binds to the group address and not the wildcard, so datagrams sent to the same port under
  // another address stay out.
  WireCapture(const std::string& ns, const std::string& group, int port, bool raw) : raw_(raw) {
    NetnsScope scope(ns);
    const sockaddr_storage bound = socketAddress(group, port);
    fd_ = socket(bound.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Has to be set before bind, because the two receivers already hold the same port in this
    // namespace.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
    bind(fd_, reinterpret_cast<const sockaddr*>(&bound), lengthOf(bound));
    // group_req carries either address family, so one join request serves both; only the option
    // level differs.
    group_req request{};
    request.gr_interface = if_nametoindex("veth0");
    memcpy(&request.gr_group, &bound, sizeof bound);
    joined_ = setsockopt(fd_, bound.ss_family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
                         MCAST_JOIN_GROUP, &request, sizeof request) == 0;
  }
  ~WireCapture() { close(fd_); }
  bool joined() const { return joined_; }
  // Collects until `quiet` passes without a datagram once `done` holds; bounded by `cap`.
  void collect(const std::function<bool()>& done, std::chrono::milliseconds quiet,
               std::chrono::milliseconds cap) {
    // The cap is checked between polls, so the call may overrun it by up to one `quiet` period.
    const auto end = std::chrono::steady_clock::now() + cap;
    std::vector<uint8_t> buffer(65536);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // `done` is asked only when a whole quiet period has passed. A sender that has ended does
      // not cut off datagrams still queued, and a pause in a running sender does not end the
      // capture.
      if (poll(&p, 1, static_cast<int>(quiet.count())) == 0) {
        if (done()) return;
        continue;
      }
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      const size_t skip = raw_ ? 0 : 12;
      // The comparison is signed on purpose: a failed recv returns -1, which as an unsigned value
      // would pass for a huge datagram. One with nothing after the header is not counted.
      if (n > static_cast<ssize_t>(skip)) {
        bytes_.insert(bytes_.end(), buffer.begin() + static_cast<long>(skip), buffer.begin() + n);
        ++datagrams_;
      }
    }
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t datagrams() const { return datagrams_; }

 private:
  bool raw_;
  int fd_ = -1;
  bool joined_ = false;
  std::vector<uint8_t> bytes_;
  size_t datagrams_ = 0;
};

// Everything the port holds once `want` bytes are there or the stream has settled.
std::vector<uint8_t> readAll(RTPStreamPort& port, size_t want) {
  // The deadline turns a stream that falls short into a shorter result, which the caller's
  // comparison reports, instead of an endless wait.
  const auto end = std::chrono::steady_clock::now() + kSettleTimeout;
  long long available = 0;
  while (std::chrono::steady_clock::now() < end && available < static_cast<long long>(want)) {
    port.WaitForData(available, 200, &available);
  }
  // Sized by what the port reports and not by `want`, so surplus bytes already there are returned
  // as well and make the comparison fail.
  std::vector<uint8_t> out(static_cast<size_t>(available));
  long long at = 0;
  int got = 0;
  port.Seek(0, SEEK_SET, &at);
  if (!out.empty()) port.Read(out.data(), static_cast<int>(out.size()), &got);
  // Cut to what was really read, so that zeros left in the buffer cannot pass for stream data; a
  // negative count gives an empty result.
  out.resize(static_cast<size_t>(got > 0 ? got : 0));
  return out;
}

// The interface is named outright, so the join does not depend on the routes of the namespace.
// Without sources filled in, the receiver joins for any source.
RTPStreamPortOptions multicastOptions(const std::string& group) {
  RTPStreamPortOptions options;
  options.receiveBufferSize = kReceiveBuffer;
  setText(options.network.group, sizeof options.network.group, group);
  setText(options.network.interfaceName, sizeof options.network.interfaceName, "veth0");
  return options;
}

// GoogleTest builds a new fixture object for each test, so each gets its own three namespaces.
// Where they cannot be made, the skip in SetUp keeps the test body from running.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetNamespaces>(3);
    if (!net_->unavailable().empty()) GTEST_SKIP() << net_->unavailable();
  }
  std::unique_ptr<NetNamespaces> net_;
};

enum class Peer { OWN_SOCKET, GSTREAMER, FFMPEG };

struct MulticastCase {
  const char* name;
  Peer peer;
  const char* group;
};

class NetnsAnySourceTest : public NetnsTest,
                           public ::testing::WithParamInterface<MulticastCase> {};

// Two receivers of one host on one group and port both get the whole stream; after stop the
// host no longer lists the group.
TEST_P(NetnsAnySourceTest, TwoReceiversGetTheSentStreamAndLeaveOnStop) {
  const MulticastCase c = GetParam();
  const bool v6 = std::string(c.group).find(':') != std::string::npos;
  if (c.peer == Peer::GSTREAMER && peers::gstLaunch().empty()) GTEST_SKIP() << "no gst-launch-1.0";
  if (c.peer == Peer::FFMPEG && peers::ffmpeg().empty()) GTEST_SKIP() << "no ffmpeg";
  const std::vector<uint8_t> media = sampleFile();
  ASSERT_FALSE(media.empty());
  constexpr int kPort = 5004;
  std::unique_ptr<RTPStreamPort> first, second;
  std::unique_ptr<WireCapture> capture;
  {
    // Both ports are created and started inside the scope, because a new socket belongs to the
    // namespace its thread is in at that moment.
    NetnsScope scope(net_->name(kReceiver));
    ASSERT_TRUE(scope.entered());
    first = std::make_unique<RTPStreamPort>(kPort, multicastOptions(c.group));
    second = std::make_unique<RTPStreamPort>(kPort, multicastOptions(c.group));
    ASSERT_EQ(first->Start(), 0);
    ASSERT_EQ(second->Start(), 0);
  }
  // Shows that the group can be found in the listing while joined; without this, its absence at
  // the end would prove nothing.
  EXPECT_NE(net_->multicastAddresses(kReceiver).find(c.group), std::string::npos);
  if (c.peer == Peer::FFMPEG) {
    // Joined before the child starts, so that the capture sees the stream from its first datagram.
    capture = std::make_unique<WireCapture>(net_->name(kReceiver), c.group, kPort, false);
    ASSERT_TRUE(capture->joined());
  }
  const std::string dir = peers::testWorkDir();
  ChildProcess child;
  // In a URL an IPv6 address needs brackets, or its colons would run into the one before the port.
  const std::string host = v6 ? std::string("[") + c.group + "]" : std::string(c.group);
  if (c.peer == Peer::OWN_SOCKET) {
    RtpSocketSender sender(net_->name(kSender),
                           v6 ? NetNamespaces::ipv6(kSender) : NetNamespaces::ipv4(kSender),
                           c.group, kPort);
    ASSERT_TRUE(sender.ready());
    ASSERT_TRUE(sender.send(media, 0x5EED));
  } else if (c.peer == Peer::GSTREAMER) {
    ASSERT_TRUE(child.start(net_->inHost(kSender, {peers::gstLaunch(), "-q", "filesrc",
                                                   std::string("location=") + RTPTS_SAMPLE_PATH,
                                                   "!", "tsparse", "!", "rtpmp2tpay", "!",
                                                   "udpsink", std::string("host=") + c.group,
                                                   "port=" + std::to_string(kPort),
                                                   "auto-multicast=true", "multicast-iface=veth0",
                                                   "ttl-mc=1", "sync=false"}),
                            dir + "/sender.out", dir + "/sender.err"));
  } else {
    ASSERT_TRUE(child.start(
        net_->inHost(kSender, {peers::ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin",
                               "-i", RTPTS_SAMPLE_PATH, "-map", "0", "-c", "copy", "-f",
                               "rtp_mpegts", "rtp://" + host + ":" + std::to_string(kPort) +
                                                 "?ttl=1&localaddr=" +
                                                 (v6 ? NetNamespaces::ipv6(kSender)
                                                     : NetNamespaces::ipv4(kSender))}),
        dir + "/sender.out", dir + "/sender.err"));
  }
  // The own-socket case starts no child and has sent everything by now, so it passes this block
  // by.
  if (child.running()) {
    if (capture) {
      // The zero wait only asks whether the sender has ended. The capture then goes on until 300
      // ms pass without a datagram.
      capture->collect([&] { return child.waitFor(0ms); }, 300ms, kSenderTimeout);
    }
    ASSERT_TRUE(child.waitFor(kSenderTimeout)) << child.commandLine();
    ASSERT_EQ(child.exitCode(), 0) << readTextFile(dir + "/sender.err");
  }
  // The senders that do not remux send the file itself; FFmpeg's remux is compared with what
  // it put on the wire.
  const std::vector<uint8_t>& want = capture ? capture->bytes() : media;
  ASSERT_FALSE(want.empty());
  // Compared inside EXPECT_TRUE, so a mismatch does not print both streams.
  EXPECT_TRUE(readAll(*first, want.size()) == want);
  EXPECT_TRUE(readAll(*second, want.size()) == want);
  first->Stop();
  second->Stop();
  long long end = 0;
  // The position asked for, 2^40, is far beyond the sample, so the wait cannot be met by data and
  // has to return because the stream ended.
  EXPECT_EQ(first->WaitForData(1LL << 40, 5000, &end), 1);  // ended
  EXPECT_EQ(second->WaitForData(1LL << 40, 5000, &end), 1);
  // The capture is a member of the group as well. The host lists the group until its last member
  // leaves, so this socket must close before the check.
  capture.reset();
  EXPECT_EQ(net_->multicastAddresses(kReceiver).find(c.group), std::string::npos)
      << net_->multicastAddresses(kReceiver);
}

const MulticastCase kMulticastCases[] = {
    {"OwnSocketIPv4", Peer::OWN_SOCKET, "239.23.1.1"},
    {"OwnSocketIPv6", Peer::OWN_SOCKET, "ff1e::1:2301"},
    {"GStreamerIPv4", Peer::GSTREAMER, "239.23.1.2"},
    {"FFmpegIPv4", Peer::FFMPEG, "239.23.1.3"},
    {"FFmpegIPv6", Peer::FFMPEG, "ff1e::1:2303"},
};

INSTANTIATE_TEST_SUITE_P(Peers, NetnsAnySourceTest, ::testing::ValuesIn(kMulticastCases),
                         [](const ::testing::TestParamInfo<MulticastCase>& param) {
                           return std::string(param.param.name);
                         });

// Two senders on two hosts to one group: a receiver joined to (group, first sender) gets only
// that sender's stream; here the kernel's source filter keeps the other sender out.
TEST_F(NetnsTest, SourceSpecificReceiverTakesOnlyItsSource) {
  struct Case {
    const char* group;
    bool v6;
  } cases[] = {{"232.23.1.1", false}, {"ff3e::8000:1", true}};
  const std::vector<uint8_t> media = sampleFile();
  // The first 200 datagrams' worth, 263200 bytes; the sample must be at least that long.
  const std::vector<uint8_t> other(media.begin(), media.begin() + 200 * 1316);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    constexpr int kPort = 5006;
    const auto address = [&](int host) {
      return c.v6 ? NetNamespaces::ipv6(host) : NetNamespaces::ipv4(host);
    };
    RTPStreamPortOptions options = multicastOptions(c.group);
    setText(options.network.sources[0], sizeof options.network.sources[0], address(kSender));
    // Only the first source entry is filled in, and the count has to agree with it.
    options.network.sourceCount = 1;
    std::unique_ptr<RTPStreamPort> port;
    {
      NetnsScope scope(net_->name(kReceiver));
      ASSERT_TRUE(scope.entered());
      port = std::make_unique<RTPStreamPort>(kPort, options);
      ASSERT_EQ(port->Start(), 0);
    }
    // Both senders use the same group and port, so the source address is all that the join can
    // tell them apart by.
    RtpSocketSender wanted(net_->name(kSender), address(kSender), c.group, kPort);
    RtpSocketSender unwanted(net_->name(kOtherSender), address(kOtherSender), c.group, kPort);
    ASSERT_TRUE(wanted.ready() && unwanted.ready());
    // The unwanted stream goes first, so if the filter let it through it would come ahead of the
    // wanted bytes and spoil the comparison.
    ASSERT_TRUE(unwanted.send(other, 0xBAD));
    ASSERT_TRUE(wanted.send(media, 0x600D));
    EXPECT_TRUE(readAll(*port, media.size()) == media);
    android::RTPStatistics st{};
    port->GetStatistics(&st);
    // Zero shows that the other sender's datagrams were held back before the port, and not
    // received and then sorted out by it.
    EXPECT_EQ(st.unjoinedSourceDatagrams, 0);
    port->Stop();
  }
}

}  // namespace
