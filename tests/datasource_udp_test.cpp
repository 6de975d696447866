// The receiver over UDP on loopback: real datagrams in, the stream read back byte for byte;
// reordering, loss, duplicates, malformed, empty and grown datagrams, the sender lock and the
// reorder timeout.
#include "LogCapture.h"
#include "ResourceCheck.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

class DataSourceUdpTest : public ::testing::Test {
 protected:
  void TearDown() override {
    MM_Test_UseFakeClock(false);
  }
  DebugPathsInTempDir paths;
};

// Everything a hostile or broken network sends at once, read back through the port as a demuxer
// reads: the stream must be exactly the valid packets in sequence order, the lost one missing.
TEST_F(DataSourceUdpTest, MixedTrafficComesOutAsTheOrderedStreamThroughThePort) {
  ResourceCheck resources;
  LogCapture log(true, false, false);
  {
    RTPStreamPort port(0);
    RTPStreamPortTestPeer(&port).shortenReceiveTimeout();
    ASSERT_EQ(port.Start(), 0);
    UdpPeer peer(port.GetLocalPort());
    std::vector<uint64_t> delivered;
    // 0..1 in order, then 3 before 2, a duplicate of 3 while queued, then up to 21: the queue of
    // 20 (2..21) is released in order.
    for (uint64_t k : {0, 1}) peer.send(streamPacket(k));
    peer.send(streamPacket(3));
    peer.send(streamPacket(3));
    peer.send(streamPacket(2));
    for (uint64_t k = 4; k <= 21; ++k) peer.send(streamPacket(k));
    for (uint64_t k = 0; k <= 21; ++k) delivered.push_back(k);
    // Junk between them: empty, too short, version 1, payload type 34, a foreign SSRC, an old
    // duplicate of a delivered packet, an oversized one.
    peer.send({});
    peer.send({0x80, 33, 0, 1});
    std::vector<unsigned char> v1 = streamPacket(22);
    v1[0] = 0x40;
    peer.send(v1);
    peer.send(rtpDatagram(122, 0, kSsrc, payloadOf(999), 34));
    peer.send(streamPacket(22, 100, kSsrc + 1));
    peer.send(streamPacket(5));
    // Its payload of 1388 bytes is longer than any packet's: refused whole. Fault guarded: it
    // was cut to 1328 bytes and taken as packet 22.
    peer.send(rtpDatagram(122, 0, kSsrc, payloadOf(999, 1388)));
    // 22..24 in order; 25 lost; 26..45 fill the queue and are released with the gap counted.
    for (uint64_t k = 22; k <= 24; ++k) peer.send(streamPacket(k));
    for (uint64_t k = 22; k <= 24; ++k) delivered.push_back(k);
    for (uint64_t k = 26; k <= 45; ++k) peer.send(streamPacket(k));
    for (uint64_t k = 26; k <= 45; ++k) delivered.push_back(k);

    const std::vector<unsigned char> want = expectedStream(delivered);
    const std::vector<unsigned char> got = readThroughPort(port, want.size());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);

    RTPStatistics st{};
    port.GetStatistics(&st);
    EXPECT_EQ(st.bytesReceived, static_cast<int64_t>(want.size()));
    EXPECT_EQ(st.droppedPackets, 1);
    EXPECT_EQ(st.duplicatePackets, 1);
    EXPECT_EQ(st.outOfOrderPackets, 1);
    EXPECT_EQ(st.invalidPackets, 5);
    EXPECT_EQ(st.emptyDatagrams, 1);
    EXPECT_EQ(st.foreignSenderPackets, 0);
    EXPECT_EQ(st.queuedPackets, 0);
    EXPECT_EQ(st.datagramsReceived, 52);  // every datagram but the empty one
    EXPECT_EQ(port.GetNumBytesAvailable(nullptr), 1);
  }
  resources.expectAllReleased();
}

TEST_F(DataSourceUdpTest, ReadAtServesOnlyWhatHasWhollyArrived) {
  SourcePtr s = makeSource();
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  UdpPeer peer(s->getLocalPort());
  // Two datagrams of 1000 bytes: a source is taken on its second packet in sequence.
  const std::vector<unsigned char> payload = payloadOf(0, 2000);
  peer.send(rtpDatagram(7, 90, kSsrc, {payload.begin(), payload.begin() + 1000}));
  peer.send(rtpDatagram(8, 90, kSsrc, {payload.begin() + 1000, payload.end()}));
  const std::vector<unsigned char> got = readWhenThere(*s, 0, 2000);
  EXPECT_TRUE(got == payload);
  LogCapture log;
  unsigned char buf[2000];
  EXPECT_EQ(s->readAt(1, buf, 2000), 0);
  EXPECT_TRUE(log.contains("RTPDataSource:readAt data is not available,requested offset 1, size "
                           "2000, Downloaded bytes 2000"));
  log.clear();
  EXPECT_EQ(s->readAt(2000, buf, 0), 0);
  EXPECT_EQ(log.countPrefix("RTPDataSource:readAt data is not available"), 0u);
  // Fault guarded: offset + size overflowed and a huge offset passed the availability test.
  EXPECT_EQ(s->readAt(0x7FFFFFFFFFFFFF00LL, buf, 1000), 0);
  EXPECT_EQ(s->getRTPRefereceTime(), -1);  // only queue releases move the RTP clock
}

// A second sender on loopback reuses the stream's SSRC: its datagrams are refused, counted, and
// reported once at first and then at most once a second.
TEST_F(DataSourceUdpTest, DatagramsFromASecondSenderAreDiscarded) {
  MM_Test_UseFakeClock(true);
  MM_Test_SetClock(50000);
  SourcePtr s = makeSource();
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  UdpPeer sender(s->getLocalPort());
  UdpPeer intruder(s->getLocalPort());
  const std::string a = "127.0.0.1:" + std::to_string(sender.localPort());
  const std::string b = "127.0.0.1:" + std::to_string(intruder.localPort());
  LogCapture log;
  // A malformed datagram does not lock its sender.
  intruder.send({0x80, 33, 0});
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).invalidPackets == 1; }));
  sender.send(streamPacket(0));
  sender.send(streamPacket(1));
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).bytesReceived == 2 * kPayload; }));
  EXPECT_TRUE(
      waitUntil([&] { return log.contains("RTPDataSource:Stream locked to sender " + a); }));

  // Same SSRC, next sequence number, other payload.
  auto forged = [](uint64_t k) {
    return rtpDatagram(static_cast<uint16_t>(100 + k), 0, kSsrc, payloadOf(k + 500));
  };
  for (uint64_t k = 1; k <= 6; ++k) intruder.send(forged(k));
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).foreignSenderPackets == 6; }));
  EXPECT_EQ(log.countPrefix("RTPDataSource:Discarded "), 1u);
  EXPECT_TRUE(log.contains("RTPDataSource:Discarded 1 datagrams from " + b +
                           "; the stream comes from " + a));
  EXPECT_EQ(log.levelOf("RTPDataSource:Discarded 1 datagrams from " + b +
                        "; the stream comes from " + a),
            MM_LOG_LEVEL_ERROR);
  MM_Test_AdvanceClock(1000);
  intruder.send(forged(7));
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).foreignSenderPackets == 7; }));
  // Counted before it is said: the line may follow the count.
  EXPECT_TRUE(waitUntil([&] {
    return log.contains("RTPDataSource:Discarded 6 datagrams from " + b +
                        "; the stream comes from " + a);
  }));

  for (uint64_t k = 2; k <= 3; ++k) sender.send(streamPacket(k));
  const std::vector<unsigned char> want = expectedStream({0, 1, 2, 3});
  const std::vector<unsigned char> got = readWhenThere(*s, 0, static_cast<unsigned>(want.size()));
  EXPECT_TRUE(got == want);
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.totalPackets, 12);  // the parser checks the sender: every datagram reaches it
  EXPECT_EQ(st.invalidPackets, 1);
  EXPECT_EQ(st.datagramsReceived, 12);
}

// A datagram longer than 1328 bytes whose payload fits, and ones that do not fit.
struct ShapeCase {
  const char* name;
  Growth growth;
  unsigned payloadBytes;     // of the grown packet 1 (1316: it fits)
  uint32_t receiveRoom;      // 0: the receiver's own
  const char* refusal;       // message of a refused packet 1; null: admitted
};

const ShapeCase kShapes[] = {
    {"fifteenCsrcs", {15, 0, 0}, 1316, 0, nullptr},  // 72-byte header: 1388 bytes
    {"extension", {0, 64, 0}, 1316, 0, nullptr},     // 1588 bytes
    {"padding", {0, 0, 255}, 1316, 0, nullptr},      // 1583 bytes
    {"allThree", {15, 1000, 200}, 1316, 0, nullptr},  // 5592 bytes
    {"payloadOneByteTooLong", {0, 0, 0}, 1317, 0,
     "RTPParser:Dropping packet with sequence number 101: 1317 payload bytes are more than 1316"},
    {"largestUdpDatagram", {0, 0, 0}, 65507 - 12, 0,
     "RTPParser:Dropping packet with sequence number 101: 65495 payload bytes are more than 1316"},
    // Fault guarded: a cut datagram was parsed as a shorter one (here a 984-byte payload).
    {"cutByTheKernel", {0, 100, 0}, 1316, 1400,
     "RTPDataSource:Dropping a datagram of 1732 bytes: longer than the 1400-byte receive buffer"},
};

class DatagramShapeTest : public DataSourceUdpTest,
                          public ::testing::WithParamInterface<ShapeCase> {};

// Packets 0, grown 1, 2: a grown packet whose payload fits is admitted whole; one that does not
// is refused and counted invalid, and the plain packet 1 sent after it takes its place.
TEST_P(DatagramShapeTest, GrownDatagramsArriveWholeAndOversizedOnesAreRefused) {
  const ShapeCase& c = GetParam();
  LogCapture log;
  SourcePtr s = makeSource();
  if (c.receiveRoom != 0) RTPDataSourceTestPeer(s.get()).setDatagramCapacity(c.receiveRoom);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  UdpPeer peer(s->getLocalPort());
  peer.send(streamPacket(0));
  std::vector<unsigned char> payload = payloadOf(1);
  payload.resize(c.payloadBytes, 0x47);
  peer.send(grownDatagram(101, 3000, kSsrc, payload, c.growth));
  if (c.refusal != nullptr) peer.send(streamPacket(1));
  peer.send(streamPacket(2));

  const std::vector<unsigned char> want = expectedStream({0, 1, 2});
  EXPECT_TRUE(readWhenThere(*s, 0, static_cast<unsigned>(want.size())) == want);
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.invalidPackets, c.refusal != nullptr ? 1 : 0);
  EXPECT_EQ(st.datagramsReceived, c.refusal != nullptr ? 4 : 3);
  EXPECT_EQ(st.bytesReceived, static_cast<int64_t>(want.size()));
  if (c.refusal != nullptr) {
    EXPECT_EQ(log.count(c.refusal), 1u) << c.refusal;
    EXPECT_EQ(log.levelOf(c.refusal), MM_LOG_LEVEL_ERROR);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DatagramShapeTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase>& i) {
                           return std::string(i.param.name);
                         });

// Many cut datagrams: each is counted, the messages are held to one a second after the first.
TEST_F(DataSourceUdpTest, CutDatagramsAreReportedAtMostOnceASecond) {
  MM_Test_UseFakeClock(true);
  MM_Test_SetClock(7000);
  LogCapture log;
  SourcePtr s = makeSource();
  RTPDataSourceTestPeer(s.get()).setDatagramCapacity(100);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  UdpPeer peer(s->getLocalPort());
  for (int i = 0; i < 5; ++i) peer.send(streamPacket(0));
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).invalidPackets == 5; }));
  MM_Test_AdvanceClock(1000);
  peer.send(streamPacket(0));
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).invalidPackets == 6; }));
  const std::string first =
      "RTPDataSource:Dropping a datagram of 1328 bytes: longer than the 100-byte receive buffer";
  ASSERT_TRUE(waitUntil([&] { return log.countPrefix(first) == 2; }));
  EXPECT_TRUE(inOrder(log.texts(), {first, first + " (4 more like it not shown)"}));
  EXPECT_TRUE(waitUntil([&] { return statsOf(*s).datagramsReceived == 6; }));
  EXPECT_EQ(statsOf(*s).totalPackets, 0);  // none reached the parser
}

struct ReorderCase {
  const char* name;
  unsigned timeoutMs;
  bool released;
};

class ReorderTimeoutTest : public DataSourceUdpTest,
                           public ::testing::WithParamInterface<ReorderCase> {};

// One lost packet at a low rate: with the timeout the queue is released once its oldest packet
// waited that long; without it (0) the packets wait for 20 to be queued.
TEST_P(ReorderTimeoutTest, QueueAfterAGapIsReleasedOnlyWithTheTimeout) {
  const ReorderCase& c = GetParam();
  MM_Test_UseFakeClock(true);
  MM_Test_SetClock(1000);
  SourcePtr s = makeSource();
  ASSERT_EQ(s->setReorderTimeout(c.timeoutMs), 0);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  UdpPeer peer(s->getLocalPort());
  LogCapture log;
  peer.send(streamPacket(0));
  peer.send(streamPacket(2));
  peer.send(streamPacket(3));
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).queuedPackets == 2; }));
  EXPECT_EQ(statsOf(*s).bytesReceived, kPayload);
  MM_Test_AdvanceClock(99);
  // Two receive timeouts after the clock moved: the check has run at least once since.
  size_t idle = log.count("RTPDataSource:No data is available for 20 ms");
  ASSERT_TRUE(waitUntil([&] {
    return log.count("RTPDataSource:No data is available for 20 ms") >= idle + 2;
  }));
  EXPECT_EQ(statsOf(*s).queuedPackets, 2);
  MM_Test_AdvanceClock(1);
  idle = log.count("RTPDataSource:No data is available for 20 ms");
  ASSERT_TRUE(waitUntil([&] {
    return log.count("RTPDataSource:No data is available for 20 ms") >= idle + 2;
  }));
  const RTPStatistics st = statsOf(*s);
  if (c.released) {
    EXPECT_EQ(st.queuedPackets, 0);
    EXPECT_EQ(st.bytesReceived, 3 * kPayload);
    EXPECT_EQ(st.droppedPackets, 1);
    EXPECT_EQ(st.reorderTimeoutFlushes, 1);
    EXPECT_TRUE(log.contains(
        "RTPDataSource:Releasing the reorder queue past its front gap: the oldest packet behind "
        "it waited 100 ms"));
    const std::vector<unsigned char> want = expectedStream({0, 2, 3});
    EXPECT_TRUE(readWhenThere(*s, 0, static_cast<unsigned>(want.size())) == want);
    // Later packets go straight on: the gap is behind.
    peer.send(streamPacket(4));
    ASSERT_TRUE(waitUntil([&] { return statsOf(*s).bytesReceived == 4 * kPayload; }));
  } else {
    EXPECT_EQ(st.queuedPackets, 2);
    EXPECT_EQ(st.bytesReceived, kPayload);
    EXPECT_EQ(st.reorderTimeoutFlushes, 0);
    EXPECT_EQ(log.countPrefix("RTPDataSource:Releasing the reorder queue"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, ReorderTimeoutTest,
                         ::testing::Values(ReorderCase{"off", 0, false},
                                           ReorderCase{"at100ms", 100, true},
                                           ReorderCase{"beyondTheWait", 5000, false}),
                         [](const ::testing::TestParamInfo<ReorderCase>& i) {
                           return std::string(i.param.name);
                         });

// The check also runs after receives, not only after timeouts: a steady trickle of other traffic
// must not keep the queue from its release.
TEST_F(DataSourceUdpTest, ReorderTimeoutIsCheckedAfterEveryReceive) {
  MM_Test_UseFakeClock(true);
  MM_Test_SetClock(1000);
  SourcePtr s(new RTPDataSource(0, 33, 0));  // 500 ms receive timeout: receives must do it
  ASSERT_EQ(s->setReorderTimeout(40), 0);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  UdpPeer peer(s->getLocalPort());
  peer.send(streamPacket(0));
  peer.send(streamPacket(2));
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).queuedPackets == 1; }));
  LogCapture log;
  MM_Test_AdvanceClock(40);
  peer.send({});  // an empty datagram is a receive too
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).reorderTimeoutFlushes == 1; }));
  EXPECT_EQ(statsOf(*s).bytesReceived, 2 * kPayload);
  // Released on that receive, before the next receive timeout.
  EXPECT_TRUE(inOrder(log.texts(), {"RTPDataSource:Ignoring an empty datagram",
                                    "RTPDataSource:Releasing the reorder queue past its front "
                                    "gap: the oldest packet behind it waited 40 ms"}));
  EXPECT_EQ(log.count("RTPDataSource:No data is available for 500 ms"), 0u);
}

TEST_F(DataSourceUdpTest, QueuedPacketsReachTheRingAtClose) {
  LogCapture log;
  {
    SourcePtr s = makeSource();
    ASSERT_EQ(s->start(), 0);
    ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
    UdpPeer peer(s->getLocalPort());
    peer.send(streamPacket(0));
    peer.send(streamPacket(5));
    ASSERT_TRUE(waitUntil([&] { return statsOf(*s).queuedPackets == 1; }));
  }
  EXPECT_TRUE(log.contains("RTPParser:head offset 0,tail offser 2631"));
}

}  // namespace
}  // namespace rx_test
