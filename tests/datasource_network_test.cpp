// Network settings of the receiver on loopback: bind address (IPv4 and IPv6), the dual-stack
// wildcard, refused settings, a failed bind, bare TS with the continuity estimate, and how bare
// TS and AUTO framing choose their sender and framing.
#include <net/if.h>

#include <cstring>

#include "LogCapture.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

using android::RTPNetworkSettings;

void setText(char* field, size_t size, const char* text) {
  strncpy(field, text, size - 1);
  field[size - 1] = '\0';
}

// A UDP socket bound to a loopback address of either family, sending to one address and port.
class Sender {
 public:
  Sender(const char* from, const char* to, int port) {
    family_ = strchr(from, ':') != nullptr ? AF_INET6 : AF_INET;
    fd_ = socket(family_, SOCK_DGRAM, 0);
    sockaddr_storage self = address(from, 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&self), length());
    to_ = address(to, port);
  }
  ~Sender() { close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  void send(const std::vector<unsigned char>& d) {
    // Sends into a port nobody listens on are allowed to fail (ICMP refusals come back).
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), length());
  }

 private:
  sockaddr_storage address(const char* text, int port) const {
    sockaddr_storage a{};
    if (family_ == AF_INET) {
      sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      inet_pton(AF_INET, text, &v4->sin_addr);
      v4->sin_port = htons(static_cast<uint16_t>(port));
    } else {
      sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, text, &v6->sin6_addr);
      v6->sin6_port = htons(static_cast<uint16_t>(port));
    }
    return a;
  }
  socklen_t length() const {
    return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }
  int family_;
  int fd_;
  sockaddr_storage to_{};
};

bool ipv6LoopbackUsable() {
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

class DataSourceNetworkTest : public ::testing::Test {
 protected:
  DebugPathsInTempDir paths;
};

TEST_F(DataSourceNetworkTest, BindsTheGivenAddressOfEitherFamily) {
  struct Case {
    const char* bind;   // localAddress ("" with ipv6: the dual-stack wildcard)
    bool ipv6;
    const char* from;   // the stream's sender
    const char* other;  // an address of the host the receiver must not listen on ("": none)
  } cases[] = {
      {"127.0.0.2", false, "127.0.0.1", "127.0.0.1"},
      {"::1", false, "::1", ""},
      {"", true, "127.0.0.1", ""},  // an IPv4 sender reaches the IPv6 wildcard
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("bind '") + c.bind + "' from " + c.from);
    if (strchr(c.from, ':') != nullptr && !ipv6LoopbackUsable()) {
      GTEST_SKIP() << "IPv6 loopback is not available on this host";
    }
    SourcePtr s = makeSource();
    RTPNetworkSettings settings;
    setText(settings.localAddress, sizeof settings.localAddress, c.bind);
    settings.ipv6 = c.ipv6;
    ASSERT_EQ(s->setNetworkSource(settings), 0);
    const int port = s->getLocalPort();
    ASSERT_GT(port, 0);
    ASSERT_EQ(s->start(), 0);
    ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
    if (c.other[0] != '\0') {
      // Fault guarded: a receiver still on the wildcard would take this as the stream's start.
      Sender elsewhere(c.other, c.other, port);
      elsewhere.send(streamPacket(50));
    }
    const char* to = c.bind[0] != '\0' ? c.bind : "127.0.0.1";
    Sender sender(c.from, to, port);
    for (uint64_t k = 0; k < 4; ++k) sender.send(streamPacket(k));
    EXPECT_EQ(readWhenThere(*s, 0, 4 * kPayload), expectedStream({0, 1, 2, 3}));
    const RTPStatistics st = statsOf(*s);
    EXPECT_EQ(st.datagramsReceived, 4);
    EXPECT_EQ(st.framing, android::RTP_FRAMING_RTP);
  }
}

// A second IPv6 sender is refused by the sender lock like a second IPv4 one.
TEST_F(DataSourceNetworkTest, SenderLockHoldsForIPv6Senders) {
  if (!ipv6LoopbackUsable()) GTEST_SKIP() << "IPv6 loopback is not available on this host";
  SourcePtr s = makeSource();
  RTPNetworkSettings settings;
  setText(settings.localAddress, sizeof settings.localAddress, "::1");
  ASSERT_EQ(s->setNetworkSource(settings), 0);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  Sender first("::1", "::1", s->getLocalPort());
  Sender second("::1", "::1", s->getLocalPort());
  for (uint64_t k = 0; k < 3; ++k) first.send(streamPacket(k));
  ASSERT_EQ(readWhenThere(*s, 0, 3 * kPayload), expectedStream({0, 1, 2}));
  second.send(streamPacket(3));
  second.send(streamPacket(4));
  first.send(streamPacket(3));
  EXPECT_EQ(readWhenThere(*s, 0, 4 * kPayload), expectedStream({0, 1, 2, 3}));
  EXPECT_EQ(statsOf(*s).foreignSenderPackets, 2);
}

TEST_F(DataSourceNetworkTest, RefusesSettingsItCannotRead) {
  struct Case {
    const char* name;
    const char* local;
    const char* group;
    const char* source;
    const char* interfaceName;
    const char* message;
  } cases[] = {
      {"unicast group", "", "10.1.2.3", "", "",
       "RTPNetworkSource:'10.1.2.3' is not a multicast group address"},
      {"name for an address", "localhost", "", "", "",
       "RTPNetworkSource:'localhost' is not a numeric IPv4 or IPv6 address"},
      {"source without group", "", "", "10.0.0.1", "",
       "RTPNetworkSource:sources are given without a multicast group"},
      {"source of the other family", "", "232.1.1.1", "fe80::1", "",
       "RTPNetworkSource:source 1 is not a unicast address of the group's family"},
      {"multicast source", "", "232.1.1.1", "239.0.0.1", "",
       "RTPNetworkSource:source 1 is not a unicast address of the group's family"},
      {"local address with group", "127.0.0.1", "239.1.1.1", "", "",
       "RTPNetworkSource:a multicast receiver binds its group; local address '127.0.0.1' is "
       "not taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SourcePtr s = makeSource();
    const int before = s->getLocalPort();
    RTPNetworkSettings settings;
    setText(settings.localAddress, sizeof settings.localAddress, c.local);
    setText(settings.group, sizeof settings.group, c.group);
    if (c.source[0] != '\0') {
      setText(settings.sources[0], sizeof settings.sources[0], c.source);
      settings.sourceCount = 1;
    }
    setText(settings.interfaceName, sizeof settings.interfaceName, c.interfaceName);
    EXPECT_EQ(s->setNetworkSource(settings), -1);
    EXPECT_TRUE(log.contains(c.message));
    // The socket made at init is kept: the receiver still works as before.
    EXPECT_EQ(s->getLocalPort(), before);
    EXPECT_EQ(s->start(), 0);
  }
  LogCapture log;
  SourcePtr s = makeSource();
  RTPNetworkSettings settings;
  setText(settings.group, sizeof settings.group, "239.1.1.1");
  setText(settings.interfaceName, sizeof settings.interfaceName, "rtpts-none0");
  EXPECT_EQ(s->setNetworkSource(settings), -1);
  EXPECT_EQ(log.countPrefix("RTPNetworkSource:no interface named 'rtpts-none0' (errno "), 1u);
  EXPECT_EQ(s->setFraming(static_cast<android::RTPFraming>(7)), -1);
  EXPECT_TRUE(log.contains("RTPDataSource:setFraming refused: unknown framing 7"));
  ASSERT_EQ(s->start(), 0);
  EXPECT_EQ(s->setFraming(android::RTP_FRAMING_AUTO), -1);
  EXPECT_EQ(s->setNetworkSource(RTPNetworkSettings()), -1);
}

// A bind that fails makes the start fail, with the address and errno in the log.
TEST_F(DataSourceNetworkTest, AFailedBindFailsTheStart) {
  LogCapture log;
  SourcePtr s = makeSource();  // port 0: any port
  RTPNetworkSettings settings;
  // A documentation address (RFC 5737): no interface of the host has it.
  setText(settings.localAddress, sizeof settings.localAddress, "192.0.2.1");
  EXPECT_EQ(s->setNetworkSource(settings), 0);
  EXPECT_EQ(s->getLocalPort(), -1);
  EXPECT_EQ(s->start(), -1);
  const std::string bindLine = "RTPNetworkSource:cannot bind 192.0.2.1:0: errno " + std::to_string(EADDRNOTAVAIL) + " (" +
                               strerror(EADDRNOTAVAIL) + ")";
  EXPECT_TRUE(log.contains(bindLine));
  EXPECT_TRUE(log.contains("RTPDataSource:start refused: the receiver has no socket (its bind or "
                           "join failed)"));
  // Through the stream port, the same failure fails Start.
  RTPStreamPortOptions options;
  options.network = settings;
  RTPStreamPort streamPort(0, options);
  EXPECT_EQ(streamPort.Start(), 1);
}

// One bare TS packet: PID 0x100 with payload and the given counter; the rest of it says where
// it belongs in the stream.
std::vector<unsigned char> tsPacket(unsigned counter, uint64_t index) {
  std::vector<unsigned char> p(188);
  p[0] = 0x47;
  p[1] = 0x01;
  p[2] = 0x00;
  p[3] = static_cast<unsigned char>(0x10 | (counter & 0x0F));
  for (size_t i = 4; i < p.size(); ++i) p[i] = streamByte(index * 188 + i);
  return p;
}

// Bare TS with AUTO framing: the datagrams in arrival order, one left out, and the estimate of
// what is missing equal to the packets that datagram held.
TEST_F(DataSourceNetworkTest, AutoFramingTakesBareTsAndEstimatesTheLoss) {
  LogCapture log;
  SourcePtr s = makeSource();
  ASSERT_EQ(s->setFraming(android::RTP_FRAMING_AUTO), 0);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  UdpPeer peer(s->getLocalPort());
  peer.send(std::vector<unsigned char>(100, 0x47));  // neither: dropped, still undecided
  std::vector<unsigned char> sent;
  constexpr uint64_t kDatagrams = 6;
  constexpr uint64_t kDropped = 3;
  for (uint64_t d = 0; d < kDatagrams; ++d) {
    std::vector<unsigned char> datagram;
    for (uint64_t i = 0; i < 7; ++i) {
      const uint64_t index = d * 7 + i;
      const std::vector<unsigned char> p = tsPacket(static_cast<unsigned>(index), index);
      datagram.insert(datagram.end(), p.begin(), p.end());
    }
    if (d == kDropped) continue;
    sent.insert(sent.end(), datagram.begin(), datagram.end());
    peer.send(datagram);
  }
  EXPECT_EQ(readWhenThere(*s, 0, static_cast<unsigned>(sent.size())), sent);
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.framing, android::RTP_FRAMING_RAW_TS);
  EXPECT_EQ(st.rawTsDatagrams, static_cast<int64_t>(kDatagrams - 1));
  EXPECT_EQ(st.ccErrorsEstimatedLost, 7);  // the seven packets of the datagram left out
  EXPECT_EQ(st.invalidPackets, 1);
  EXPECT_TRUE(log.contains("RTPDataSource:Dropping a 100-byte datagram that is neither RTP "
                           "carrying TS nor bare TS packets"));
  EXPECT_TRUE(log.contains("RTPDataSource:Framing taken from the first datagram: bare TS (loss "
                           "is estimated from the continuity counters)"));
}

// AUTO framing that finds RTP leaves the stream to the RTP path: sequence order restored.
TEST_F(DataSourceNetworkTest, AutoFramingTakesRtp) {
  SourcePtr s = makeSource();
  ASSERT_EQ(s->setFraming(android::RTP_FRAMING_AUTO), 0);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  UdpPeer peer(s->getLocalPort());
  // Payloads of whole TS packets, so that the first datagram shows RTP carrying TS.
  std::vector<std::vector<unsigned char>> payloads;
  for (uint64_t k = 0; k < 4; ++k) {
    std::vector<unsigned char> payload;
    for (uint64_t i = 0; i < 7; ++i) {
      const std::vector<unsigned char> p = tsPacket(static_cast<unsigned>(k * 7 + i), k * 7 + i);
      payload.insert(payload.end(), p.begin(), p.end());
    }
    payloads.push_back(payload);
  }
  for (uint64_t k : {0, 2, 1, 3}) {
    peer.send(rtpDatagram(static_cast<uint16_t>(10 + k), 0, kSsrc, payloads[k]));
  }
  std::vector<unsigned char> want;
  for (const auto& p : payloads) want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(readWhenThere(*s, 0, static_cast<unsigned>(want.size())), want);
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.framing, android::RTP_FRAMING_RTP);
  EXPECT_EQ(st.rawTsDatagrams, 0);
  EXPECT_EQ(st.reordered, 1);
}

// Seven bare TS packets from stream packet `first` on, each counter its index (mod 16), so that
// two senders' datagrams differ in every byte and the counters jump between them.
std::vector<unsigned char> bareTs(uint64_t first) {
  std::vector<unsigned char> d;
  for (uint64_t i = first; i < first + 7; ++i) {
    const std::vector<unsigned char> p = tsPacket(static_cast<unsigned>(i), i);
    d.insert(d.end(), p.begin(), p.end());
  }
  return d;
}

void append(std::vector<unsigned char>* out, const std::vector<unsigned char>& d) {
  out->insert(out->end(), d.begin(), d.end());
}

// An RTP datagram whose payload is bare TS packets, as AUTO recognises RTP.
std::vector<unsigned char> rtpOfTs(uint16_t seq, uint64_t first) {
  return rtpDatagram(seq, 3000u * seq, kSsrc, bareTs(first));
}

std::string originOf(const UdpPeer& peer) {
  return "127.0.0.1:" + std::to_string(peer.localPort());
}

// Sends d and waits until the receiver has taken it (so the clock moves only between datagrams).
void sendAndWait(RTPDataSource& s, UdpPeer& peer, const std::vector<unsigned char>& d) {
  const int64_t before = statsOf(s).datagramsReceived;
  peer.send(d);
  ASSERT_TRUE(waitUntil([&] { return statsOf(s).datagramsReceived > before; }));
}

SourcePtr startedSource(android::RTPFraming framing, unsigned sourceTimeoutMs) {
  SourcePtr s = makeSource();
  EXPECT_EQ(s->setFraming(framing), 0);
  if (sourceTimeoutMs != 0) {
    EXPECT_EQ(s->setSourceTimeout(sourceTimeoutMs), 0);
  }
  EXPECT_EQ(s->start(), 0);
  EXPECT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  return s;
}

// Fault: bare TS locked its first sender for good, so an FFmpeg udp:// sender restarted (from a
// new port) was refused for ever. After the source timeout it takes over: the ring holds the old
// sender's bytes then the new one's, its counters start afresh (no loss across the change).
TEST_F(DataSourceNetworkTest, BareTsRestartedSenderIsNotShutOutAfterTheSourceTimeout) {
  LogCapture log;
  FakeClock clock(50000);
  SourcePtr s = startedSource(android::RTP_FRAMING_RAW_TS, 2000);
  UdpPeer first(s->getLocalPort());
  std::vector<unsigned char> want;
  for (uint64_t d = 0; d < 5; ++d) {
    append(&want, bareTs(7 * d));
    sendAndWait(*s, first, bareTs(7 * d));
  }
  UdpPeer restarted(s->getLocalPort());
  // Before the timeout the new sender is refused.
  sendAndWait(*s, restarted, bareTs(500));
  clock.advance(2000);
  for (uint64_t d = 0; d < 5; ++d) {
    append(&want, bareTs(1000 + 7 * d));
    sendAndWait(*s, restarted, bareTs(1000 + 7 * d));
  }
  // And the old one once the new one is followed.
  sendAndWait(*s, first, bareTs(35));
  EXPECT_EQ(readWhenThere(*s, 0, static_cast<unsigned>(want.size())), want);
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.bytesReceived, static_cast<int64_t>(want.size()));
  EXPECT_EQ(st.sourceChanges, 1);
  EXPECT_EQ(st.foreignSenderPackets, 2);
  EXPECT_EQ(st.ccErrorsEstimatedLost, 0);
  EXPECT_TRUE(log.contains("RTPDataSource:Bare TS sender " + originOf(first) +
                           " was silent for 2000 ms; following " + originOf(restarted)));
}

// Fault: the first datagram's sender was the stream, so one stray datagram locked out the real
// sender. A sender is taken once two of its datagrams agree; its first is not lost.
TEST_F(DataSourceNetworkTest, BareTsStrayDatagramDoesNotLockTheStream) {
  SourcePtr s = startedSource(android::RTP_FRAMING_RAW_TS, 0);
  UdpPeer stray(s->getLocalPort());
  UdpPeer sender(s->getLocalPort());
  sendAndWait(*s, stray, bareTs(900));
  std::vector<unsigned char> want;
  for (uint64_t d = 0; d < 4; ++d) {
    append(&want, bareTs(7 * d));
    sendAndWait(*s, sender, bareTs(7 * d));
  }
  sendAndWait(*s, stray, bareTs(907));
  EXPECT_EQ(readWhenThere(*s, 0, static_cast<unsigned>(want.size())), want);
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.bytesReceived, static_cast<int64_t>(want.size()));
  EXPECT_EQ(st.foreignSenderPackets, 2);
  EXPECT_EQ(st.rawTsDatagrams, 4);
  EXPECT_EQ(st.sourceChanges, 0);
}

// Without a source timeout the first sender keeps the stream however long it is silent; with one,
// a sender is refused until the timeout has run out.
TEST_F(DataSourceNetworkTest, BareTsSenderKeepsTheStreamUntilTheTimeoutRunsOut) {
  struct Case {
    const char* name;
    unsigned timeoutMs;
    uint64_t silenceMs;
  };
  const Case cases[] = {{"no timeout", 0, 3600 * 1000}, {"just short of it", 2000, 1999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(50000);
    SourcePtr s = startedSource(android::RTP_FRAMING_RAW_TS, c.timeoutMs);
    UdpPeer first(s->getLocalPort());
    UdpPeer second(s->getLocalPort());
    for (uint64_t d = 0; d < 3; ++d)
      sendAndWait(*s, first, bareTs(7 * d));
    clock.advance(c.silenceMs);
    for (uint64_t d = 0; d < 3; ++d)
      sendAndWait(*s, second, bareTs(1000 + 7 * d));
    sendAndWait(*s, first, bareTs(21));
    std::vector<unsigned char> want;
    for (uint64_t d = 0; d < 4; ++d)
      append(&want, bareTs(7 * d));
    EXPECT_EQ(readWhenThere(*s, 0, static_cast<unsigned>(want.size())), want);
    const RTPStatistics st = statsOf(*s);
    EXPECT_EQ(st.bytesReceived, static_cast<int64_t>(want.size()));
    EXPECT_EQ(st.foreignSenderPackets, 3);
    EXPECT_EQ(st.sourceChanges, 0);
  }
}

// Fault: AUTO took its framing from the first datagram, so one stray bare TS datagram before an
// RTP stream had all of the stream refused. The framing waits for two agreeing datagrams.
TEST_F(DataSourceNetworkTest, AutoFramingStrayBareTsDatagramDoesNotDecideTheFraming) {
  for (const bool strayFromTheSender : {false, true}) {
    SCOPED_TRACE(strayFromTheSender ? "stray from the RTP sender" : "stray from another sender");
    SourcePtr s = startedSource(android::RTP_FRAMING_AUTO, 0);
    UdpPeer sender(s->getLocalPort());
    UdpPeer other(s->getLocalPort());
    sendAndWait(*s, strayFromTheSender ? sender : other, bareTs(5000));
    std::vector<unsigned char> want;
    for (uint16_t k = 0; k < 100; ++k) {
      append(&want, bareTs(7u * k));
      sender.send(rtpOfTs(k, 7u * k));
    }
    EXPECT_EQ(readWhenThere(*s, 0, static_cast<unsigned>(want.size())), want);
    const RTPStatistics st = statsOf(*s);
    EXPECT_EQ(st.framing, android::RTP_FRAMING_RTP);
    EXPECT_EQ(st.bytesReceived, static_cast<int64_t>(want.size()));
    EXPECT_EQ(st.invalidPackets, 1);  // the stray, refused as RTP refuses it
    EXPECT_EQ(st.rawTsDatagrams, 0);
  }
}

// Fault, the other way round: one stray RTP datagram made AUTO refuse a bare TS stream.
TEST_F(DataSourceNetworkTest, AutoFramingStrayRtpDatagramDoesNotDecideTheFraming) {
  LogCapture log;
  SourcePtr s = startedSource(android::RTP_FRAMING_AUTO, 0);
  UdpPeer stray(s->getLocalPort());
  UdpPeer sender(s->getLocalPort());
  sendAndWait(*s, stray, rtpOfTs(7, 5000));
  std::vector<unsigned char> want;
  for (uint64_t d = 0; d < 10; ++d) {
    append(&want, bareTs(7 * d));
    sender.send(bareTs(7 * d));
  }
  EXPECT_EQ(readWhenThere(*s, 0, static_cast<unsigned>(want.size())), want);
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.framing, android::RTP_FRAMING_RAW_TS);
  EXPECT_EQ(st.bytesReceived, static_cast<int64_t>(want.size()));
  EXPECT_EQ(st.rawTsDatagrams, 10);
  EXPECT_EQ(st.invalidPackets, 1);
  EXPECT_EQ(st.ccErrorsEstimatedLost, 0);
  EXPECT_TRUE(
      log.contains("RTPDataSource:Dropping a 1328-byte datagram that is not whole TS "
                   "packets"));
}

}  // namespace
}  // namespace rx_test
