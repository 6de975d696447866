// The receiver's recovery mode over loopback sockets: its start refusals, and the RTCP a test
// sender sees: a report once the sender has spoken, a NACK for the missing packet, and the
// stream made whole by the retransmission.
#include <poll.h>

#include "LogCapture.h"
#include "ResourceCheck.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

class DataSourceRecoveryTest : public ::testing::Test {
 protected:
  DebugPathsInTempDir paths;
};

// A local UDP port whose parity is as asked (and whose successor is free when even).
int freePort(bool even) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    const int port = ntohs(a.sin_port);
    close(fd);
    if ((port % 2 == 0) == even)
      return port;
  }
  return 0;
}

// A socket bound to a port of its own on 127.0.0.1 that sends to one port and receives with a
// bounded wait.
class Endpoint {
 public:
  Endpoint() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
  }
  ~Endpoint() { close(fd_); }
  void sendTo(int port, const std::vector<unsigned char>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within capMs of real time, empty when none came.
  std::vector<unsigned char> receive(int capMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, capMs) != 1)
      return {};
    std::vector<unsigned char> d(2048);
    const ssize_t n = recv(fd_, d.data(), d.size(), 0);
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return d;
  }

 private:
  int fd_;
};

TEST_F(DataSourceRecoveryTest, StartRefusesAnOddPortATakenRtcpPortAndTcp) {
  LogCapture log(true, false, false);
  {
    SourcePtr odd = makeSource(freePort(false));
    ASSERT_EQ(odd->setRecoveryMode(true), 0);
    EXPECT_EQ(odd->start(), android::RTP_ERROR);
    EXPECT_EQ(log.countPrefix("RTPDataSource:start refused: recovery mode needs an even RTP port "
                              "(RTCP on the next), not "),
              1u);
  }
  {
    const int port = freePort(true);
    int taken = socket(AF_INET, SOCK_DGRAM, 0);  // P+1, taken first
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port + 1));
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SourcePtr s = makeSource(port);
    ASSERT_EQ(s->setRecoveryMode(true), 0);
    EXPECT_EQ(s->start(), android::RTP_ERROR);
    EXPECT_TRUE(log.contains("RTPDataSource:start refused: no RTCP socket on port " +
                             std::to_string(port + 1)));
    close(taken);
  }
  SourcePtr tcp = makeSource(0, 33, 1);
  EXPECT_EQ(tcp->setRecoveryMode(true), android::RTP_ERROR);
  EXPECT_TRUE(log.contains("RTPDataSource:setRecoveryMode refused: recovery is for UDP"));
  EXPECT_EQ(tcp->setRecoveryBuffer(0), android::RTP_ERROR);
}

// An SR from the sender's RTCP socket (SSRC s, NTP time, RTP time, counts).
std::vector<unsigned char> senderReport(uint32_t ssrc) {
  std::vector<unsigned char> d = {0x80, 200, 0x00, 0x06};
  for (int i = 0; i < 4; ++i)
    d.push_back(static_cast<unsigned char>(ssrc >> (24 - 8 * i)));
  for (int i = 0; i < 20; ++i)
    d.push_back(static_cast<unsigned char>(0x10 + i));
  return d;
}

TEST_F(DataSourceRecoveryTest, AsksTheSendersRtcpAddressForTheGapAndTakesItsRetransmission) {
  ResourceCheck resources;
  LogCapture log(true, false, false);
  {
    const uint32_t ssrc = 0x4000aa00;
    const int port = freePort(true);
    SourcePtr s = makeSource(port);
    ASSERT_EQ(s->setRecoveryMode(true), 0);
    ASSERT_EQ(s->setRecoveryBuffer(2000), 0);
    ASSERT_EQ(s->start(), 0);
    Endpoint media;
    Endpoint rtcp;
    for (uint64_t k = 0; k < 3; ++k)
      media.sendTo(port, streamPacket(k, 100, ssrc));
    ASSERT_TRUE(waitUntil([&] { return statsOf(*s).bytesReceived == 3 * kPayload; }));
    rtcp.sendTo(port + 1, senderReport(ssrc));
    // The first report answers at once, to where the SR came from: RR (one block on the source)
    // and SDES CNAME.
    std::vector<unsigned char> report = rtcp.receive(5000);
    ASSERT_GE(report.size(), 32u + 8u);
    EXPECT_EQ(report[0], 0x81);  // one report block
    EXPECT_EQ(report[1], 201);
    EXPECT_EQ(report[8], 0x40);  // the block's SSRC is the stream's
    EXPECT_EQ(report[33], 202);
    // LSR: the middle 32 bits of the SR's NTP time (bytes 10..13 of its 0x10.. pattern).
    EXPECT_EQ(std::vector<unsigned char>(report.begin() + 24, report.begin() + 28),
              (std::vector<unsigned char>{0x12, 0x13, 0x14, 0x15}));

    // Packet 3 lost: 4 and 5 show the gap, a range NACK asks for it.
    media.sendTo(port, streamPacket(4, 100, ssrc));
    media.sendTo(port, streamPacket(5, 100, ssrc));
    std::vector<unsigned char> nack;
    for (int i = 0; i < 50 && nack.empty(); ++i) {
      std::vector<unsigned char> d = rtcp.receive(5000);
      if (d.empty())
        break;
      const std::string text(d.begin(), d.end());
      if (text.find("RIST") != std::string::npos)
        nack = d;
    }
    ASSERT_FALSE(nack.empty()) << "no range NACK";
    const size_t app = nack.size() - 16;
    EXPECT_EQ(nack[app], 0x80);
    EXPECT_EQ(nack[app + 1], 204);
    EXPECT_EQ((nack[app + 12] << 8) | nack[app + 13], 103);  // sequence number of packet 3
    EXPECT_EQ((nack[app + 14] << 8) | nack[app + 15], 0);
    // The retransmission, SSRC | 1 from the media socket, makes the stream whole.
    media.sendTo(port, streamPacket(3, 100, ssrc | 1));
    const std::vector<unsigned char> want = expectedStream({0, 1, 2, 3, 4, 5});
    ASSERT_TRUE(waitUntil([&] { return statsOf(*s).bytesReceived == 6 * kPayload; }));
    EXPECT_EQ(readWhenThere(*s, 0, static_cast<unsigned>(want.size())), want);
    const RTPStatistics st = statsOf(*s);
    EXPECT_EQ(st.recoveredPackets, 1);
    EXPECT_EQ(st.residualLost, 0);
    EXPECT_GE(st.nackPacketsSent, 1);
    // Said at the next report after the answer came.
    EXPECT_TRUE(
        waitUntil([&] { return log.contains("RTPDataSource:The sender answers range NACKs"); }));
    s->stop();
    ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
  }
  resources.expectAllReleased();
}

// RTCP packets of one type, all from `ssrc`: SDES with a CNAME, or an APP named "RIST".
std::vector<unsigned char> sdesOnly(uint32_t ssrc) {
  std::vector<unsigned char> d = {0x81, 202, 0x00, 0x03};
  for (int i = 0; i < 4; ++i)
    d.push_back(static_cast<unsigned char>(ssrc >> (24 - 8 * i)));
  // CNAME "abcd", the end of the items, padding.
  d.insert(d.end(), {1, 4, 'a', 'b', 'c', 'd', 0, 0});
  return d;
}
std::vector<unsigned char> appOnly(uint32_t ssrc) {
  std::vector<unsigned char> d = {0x80, 204, 0x00, 0x02};
  for (int i = 0; i < 4; ++i)
    d.push_back(static_cast<unsigned char>(ssrc >> (24 - 8 * i)));
  d.insert(d.end(), {'R', 'I', 'S', 'T'});
  return d;
}

// Any RTCP of the locked sender (not only its SR) shows where requests go and that gaps are
// worth the whole buffer; RTCP naming another SSRC is not its.
TEST_F(DataSourceRecoveryTest, AnyRtcpOfTheLockedSenderCountsAsItsRtcp) {
  const uint32_t ssrc = 0x4000aa00;
  struct Case {
    const char* name;
    std::vector<unsigned char> compound;
    bool counts;
  };
  const Case cases[] = {
      {"SR", senderReport(ssrc), true},
      {"SDES alone", sdesOnly(ssrc), true},
      {"APP from the retransmission SSRC", appOnly(ssrc | 1), true},
      {"SR of another SSRC", senderReport(0x12345678), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(true, false, false);
    const int port = freePort(true);
    SourcePtr s = makeSource(port);
    ASSERT_EQ(s->setRecoveryMode(true), 0);
    ASSERT_EQ(s->start(), 0);
    Endpoint media;
    Endpoint rtcp;
    for (uint64_t k = 0; k < 3; ++k)
      media.sendTo(port, streamPacket(k, 100, ssrc));
    ASSERT_TRUE(waitUntil([&] { return statsOf(*s).bytesReceived == 3 * kPayload; }));
    rtcp.sendTo(port + 1, c.compound);
    // Counted, the first receiver report answers at once; not counted, none comes.
    const std::vector<unsigned char> report = rtcp.receive(c.counts ? 5000 : 300);
    EXPECT_EQ(!report.empty(), c.counts);
    if (c.counts) {
      ASSERT_GE(report.size(), 2u);
      EXPECT_EQ(report[1], 201);
    }
    EXPECT_EQ(statsOf(*s).senderRtcpPackets, c.counts ? 1 : 0);
    s->stop();
    ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
  }
}

}  // namespace
}  // namespace rx_test
