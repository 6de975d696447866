// The receiver over one TCP connection on loopback: unframed 1328-byte records and RFC 4571
// frames of any length, cut by pauses anywhere, the end of the connection, and the wait for a
// peer (its timeout on the platform clock, stop and destroy during it).
#include <algorithm>
#include <future>
#include <random>

#include "../decoder/src/io/RTPTcpRecords.h"
#include "LogCapture.h"
#include "ResourceCheck.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

using android::RTPTcpRecords;

SourcePtr makeTcpSource(android::RTPTcpFraming framing = android::RTP_TCP_FRAMING_NONE) {
  SourcePtr s = makeSource(0, 33, 1);
  if (framing != android::RTP_TCP_FRAMING_NONE) {
    EXPECT_EQ(s->setTCPFraming(framing), 0);
  }
  return s;
}

// A started receiver with peer connected to it.
SourcePtr startWithPeer(TcpPeer& peer, android::RTPTcpFraming framing) {
  SourcePtr s = makeTcpSource(framing);
  EXPECT_EQ(s->start(), 0);
  EXPECT_TRUE(peer.connectTo(s->getLocalPort()));
  return s;
}

std::vector<unsigned char> framed(const std::vector<unsigned char>& packet) {
  // Sized once: GCC 12 at -O3 misreads an insert into a 2-byte vector as an overrun.
  std::vector<unsigned char> f(packet.size() + 2);
  f[0] = static_cast<unsigned char>(packet.size() >> 8);
  f[1] = static_cast<unsigned char>(packet.size());
  std::copy(packet.begin(), packet.end(), f.begin() + 2);
  return f;
}

class DataSourceTcpTest : public ::testing::Test {
 protected:
  DebugPathsInTempDir paths;
  ResourceCheck resources;
};

// A receive cut short by a pause is kept and completed; it is never handed on as a packet.
TEST_F(DataSourceTcpTest, RecordsSplitAcrossPausesComeOutWhole) {
  LogCapture log;
  {
    SourcePtr s = makeTcpSource();
    ASSERT_EQ(s->start(), 0);
    TcpPeer peer;
    ASSERT_TRUE(peer.connectTo(s->getLocalPort()));
    std::vector<unsigned char> wire;
    for (uint64_t k = 0; k < 6; ++k) {
      const std::vector<unsigned char> p = streamPacket(k);
      wire.insert(wire.end(), p.begin(), p.end());
    }
    // Pauses inside a header, inside a payload and right after a record boundary.
    const size_t cuts[] = {5, 1328 + 700, 2 * 1328, 3 * 1328 + 1327, wire.size()};
    size_t sent = 0;
    for (size_t cut : cuts) {
      peer.send(wire.data() + sent, cut - sent);
      sent = cut;
      if (cut % 1328 == 0) continue;
      const std::string held = "RTPDataSource:Holding " + std::to_string(cut % 1328) +
                               " bytes of an incomplete TCP record";
      ASSERT_TRUE(waitUntil([&] { return log.contains(held); })) << held;
    }
    const std::vector<unsigned char> want = expectedStream({0, 1, 2, 3, 4, 5});
    EXPECT_TRUE(readWhenThere(*s, 0, static_cast<unsigned>(want.size())) == want);
    const RTPStatistics st = statsOf(*s);
    EXPECT_EQ(st.invalidPackets, 0);
    EXPECT_EQ(st.datagramsReceived, 6);
    EXPECT_TRUE(log.contains("RTPDataSource:Accepted connection with port " +
                             std::to_string(RTPDataSourceTestPeer(s.get()).connectionFd())));
  }
  resources.expectAllReleased();
}

struct CloseCase {
  const char* name;
  unsigned tailBytes;  // bytes of a last, shorter record before the peer closes
  bool handedOn;
};

class TcpCloseTest : public DataSourceTcpTest, public ::testing::WithParamInterface<CloseCase> {};

// Fault guarded: a closed connection returned 0 bytes forever and the worker spun on it.
TEST_P(TcpCloseTest, PeerCloseHandsOnALastRecordAndEndsTheWorker) {
  const CloseCase& c = GetParam();
  LogCapture log;
  SourcePtr s = makeTcpSource();
  ASSERT_EQ(s->start(), 0);
  TcpPeer peer;
  ASSERT_TRUE(peer.connectTo(s->getLocalPort()));
  peer.send(streamPacket(0));
  // The last record: a header and 376 payload bytes (two TS packets), cut to tailBytes.
  std::vector<unsigned char> last =
      rtpDatagram(101, 3000, kSsrc, payloadOf(1, 376));
  last.resize(c.tailBytes);
  peer.send(last);
  peer.closeNow();
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
  EXPECT_TRUE(inOrder(log.texts(), {"RTPDataSource:TCP peer closed the connection",
                                    "RTPDataSource:Error in fetchData. Stopping RTP thread",
                                    "RTPDataSource:Exiting RTP thread"}));
  long long size = 0;
  EXPECT_EQ(s->getSize(&size), android::ERROR_END_OF_STREAM);
  const long long want = kPayload + (c.handedOn ? c.tailBytes - 12 : 0);
  EXPECT_EQ(size, want);
  if (!c.handedOn && c.tailBytes != 0) {
    EXPECT_TRUE(log.contains("RTPDataSource:Dropping " + std::to_string(c.tailBytes) +
                             " bytes of an incomplete TCP record at the end of the connection"));
  }
}

INSTANTIATE_TEST_SUITE_P(Tails, TcpCloseTest,
                         ::testing::Values(CloseCase{"none", 0, false},
                                           CloseCase{"shorterThanAHeader", 11, false},
                                           CloseCase{"headerOnly", 12, true},
                                           CloseCase{"twoTsPackets", 12 + 376, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(DataSourceTcpTest, PacketsQueuedAfterAGapCountWhenThePeerCloses) {
  SourcePtr s = makeTcpSource();
  ASSERT_EQ(s->start(), 0);
  TcpPeer peer;
  ASSERT_TRUE(peer.connectTo(s->getLocalPort()));
  for (uint64_t k : {0, 2, 3}) peer.send(streamPacket(k));
  peer.closeNow();
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
  long long size = 0;
  EXPECT_EQ(s->getSize(&size), android::ERROR_END_OF_STREAM);
  EXPECT_EQ(size, 3 * kPayload);
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.queuedPackets, 0);
  EXPECT_EQ(st.droppedPackets, 1);
  // Fault guarded: once the peer had closed, the bytes still held could no longer be read.
  std::vector<unsigned char> got(3 * kPayload);
  ASSERT_EQ(s->readAt(0, got.data(), 3 * kPayload), static_cast<int>(3 * kPayload));
  EXPECT_EQ(got, expectedStream({0, 2, 3}));
}

TEST_F(DataSourceTcpTest, ConnectionResetEndsTheWorkerWithTheError) {
  LogCapture log;
  SourcePtr s = makeTcpSource();
  ASSERT_EQ(s->start(), 0);
  TcpPeer peer;
  ASSERT_TRUE(peer.connectTo(s->getLocalPort()));
  peer.send(streamPacket(0));
  peer.send(streamPacket(1));  // a source is taken on its second packet in sequence
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).bytesReceived == 2 * kPayload; }));
  peer.reset();
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
  EXPECT_TRUE(log.contains("RTPDataSource:Error " + std::to_string(ECONNRESET) +
                           " in receiving data"));
}

// RFC 4571: packets of any length, each after its 16-bit length; empty frames carry nothing, and
// one whose payload is longer than a packet's is refused whole, keeping the framing in step.
TEST_F(DataSourceTcpTest, Rfc4571FramesOfEveryLengthCutAnywhere) {
  LogCapture log;
  TcpPeer peer;
  SourcePtr s = startWithPeer(peer, android::RTP_TCP_FRAMING_RFC4571);
  std::vector<unsigned char> wire;
  std::vector<unsigned char> want;
  const unsigned payloads[] = {1316, 376, 188, 1316, 188};
  uint16_t seq = 100;
  uint64_t offset = 0;
  for (unsigned i = 0; i < 5; ++i) {
    std::vector<unsigned char> payload(payloads[i]);
    for (unsigned j = 0; j < payloads[i]; ++j) payload[j] = streamByte(offset + j);
    offset += payloads[i];
    want.insert(want.end(), payload.begin(), payload.end());
    const std::vector<unsigned char> f = framed(rtpDatagram(seq++, 0, kSsrc, payload));
    wire.insert(wire.end(), f.begin(), f.end());
    if (i == 1) wire.insert(wire.end(), {0, 0});  // an empty frame
    if (i == 2) {  // 2000 bytes, with the next packet's sequence number
      std::vector<unsigned char> big = framed(rtpDatagram(seq, 0, kSsrc, payloadOf(7, 1988)));
      wire.insert(wire.end(), big.begin(), big.end());
    }
  }
  // Cut between prefix bytes, inside bodies, right after a prefix, inside the refused frame.
  const size_t cuts[] = {1, 2 + 1328 + 1, 2 + 1328 + 2 + 500, 2 + 1328 + 2 + 388 + 2 + 2 + 200 + 1,
                         2 + 1328 + 2 + 388 + 2 + 2 + 200 + 2 + 1000, wire.size()};
  size_t sent = 0;
  for (size_t cut : cuts) {
    peer.send(wire.data() + sent, cut - sent);
    sent = cut;
  }
  EXPECT_TRUE(readWhenThere(*s, 0, static_cast<unsigned>(want.size())) == want);
  EXPECT_EQ(log.count("RTPParser:Dropping packet with sequence number 103: 1988 payload bytes "
                      "are more than 1316"),
            1u);
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.invalidPackets, 1);
  EXPECT_EQ(st.datagramsReceived, 6);
}

// Frames longer than 1328 bytes whose payload fits (CSRCs, an extension, padding) come out
// whole; oversized ones, up to the longest frame, are refused and counted. Fault guarded: such
// frames were skipped unread, their packets lost with no counter moved.
TEST_F(DataSourceTcpTest, Rfc4571GrownFramesArriveWholeAndOversizedOnesAreRefused) {
  LogCapture log;
  TcpPeer peer;
  SourcePtr s = startWithPeer(peer, android::RTP_TCP_FRAMING_RFC4571);
  auto grown = [](uint64_t k, const Growth& g) {
    return framed(grownDatagram(static_cast<uint16_t>(100 + k), 0, kSsrc, payloadOf(k), g));
  };
  std::vector<std::vector<unsigned char>> frames = {
      grown(0, {0, 0, 0}),
      grown(1, {15, 0, 0}),  // 72-byte header
      grown(2, {0, 64, 0}),
      grown(3, {0, 0, 255}),
      framed(rtpDatagram(104, 0, kSsrc, payloadOf(4, 1317))),  // one byte too long
      grown(4, {0, 0, 0}),
      framed(rtpDatagram(105, 0, kSsrc, payloadOf(5, 65535 - 12))),  // the longest frame
      grown(5, {15, 15972, 255}),  // 65535 bytes too, its payload fits
      grown(6, {0, 0, 0}),
  };
  ASSERT_EQ(frames[7].size(), 2u + 65535u);
  for (const auto& f : frames) peer.send(f);
  const std::vector<unsigned char> want = expectedStream({0, 1, 2, 3, 4, 5, 6});
  EXPECT_TRUE(readWhenThere(*s, 0, static_cast<unsigned>(want.size())) == want);
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.invalidPackets, 2);
  EXPECT_EQ(st.datagramsReceived, 9);
  EXPECT_EQ(log.count("RTPParser:Dropping packet with sequence number 104: 1317 payload bytes "
                      "are more than 1316"),
            1u);
}

// ---- the wait for a peer ----

const char kReady[] = "RTPDataSource:Ready to accept connection on TCP port";
const char kPollingAccept[] = "RTPDataSource:Polling over accept";

struct AcceptTimeoutCase {
  const char* name;
  std::vector<unsigned> settings;  // setAcceptTimeout calls before the start
  unsigned waitMs;                 // the wait they give
};

class TcpAcceptTimeoutTest : public DataSourceTcpTest,
                             public ::testing::WithParamInterface<AcceptTimeoutCase> {};

// The wait runs on the platform clock: a millisecond short of the timeout the worker still
// waits, at the timeout reception ends, empty, and the host can tell that no peer came.
TEST_P(TcpAcceptTimeoutTest, NoPeerWithinTheAcceptTimeoutEndsReceptionAndSaysSo) {
  const AcceptTimeoutCase& c = GetParam();
  LogCapture log;
  {
    FakeClock clock(100000);
    SourcePtr s = makeTcpSource();
    for (unsigned ms : c.settings) ASSERT_EQ(s->setAcceptTimeout(ms), 0);
    ASSERT_EQ(s->start(), 0);
    EXPECT_EQ(s->setAcceptTimeout(100), -1);
    EXPECT_EQ(log.countPrefix("RTPDataSource:setAcceptTimeout refused in state "), 1u);
    ASSERT_TRUE(waitUntil([&] { return log.count(kReady) == 1; }));
    const auto polls = [&] { return log.count(kPollingAccept); };
    ASSERT_TRUE(advanceAndWatch(clock, c.waitMs - 1, polls));
    EXPECT_EQ(s->getState(), RTPDataSource::STATE_FETCHING);
    EXPECT_EQ(statsOf(*s).tcpAcceptTimeouts, 0);

    clock.advance(1);
    ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
    EXPECT_EQ(statsOf(*s).tcpAcceptTimeouts, 1);
    long long size = -1;
    EXPECT_EQ(s->getSize(&size), android::ERROR_END_OF_STREAM);
    EXPECT_EQ(size, 0);
    const std::string timedOut = "RTPDataSource:No TCP peer connected in " +
                                 std::to_string(c.waitMs) + " ms; ending reception";
    EXPECT_EQ(log.levelOf(timedOut), MM_LOG_LEVEL_ERROR);
    EXPECT_TRUE(inOrder(log.texts(), {"RTPDataSource:Creating TCP port on 0", kReady, timedOut,
                                      "RTPDataSource:Error in accepting TCP connection",
                                      "RTPDataSource:Error in fetchData. Stopping RTP thread",
                                      "RTPDataSource:Exiting RTP thread"}));
    EXPECT_EQ(log.levelOf(kPollingAccept), MM_LOG_LEVEL_LOW);
  }
  resources.expectAllReleased();
}

INSTANTIATE_TEST_SUITE_P(Settings, TcpAcceptTimeoutTest,
                         ::testing::Values(AcceptTimeoutCase{"sixtySeconds", {60000}, 60000},
                                           AcceptTimeoutCase{"theDefault", {}, 15000},
                                           AcceptTimeoutCase{"zeroRestoresTheDefault", {5, 0},
                                                             15000}),
                         [](const ::testing::TestParamInfo<AcceptTimeoutCase>& i) {
                           return std::string(i.param.name);
                         });

// The wait for the first record starts at the accept: a peer that connects late in the accept
// timeout still has all of it to send.
TEST_F(DataSourceTcpTest, PeerConnectingWithinTheAcceptTimeoutIsReceived) {
  LogCapture log;
  FakeClock clock(100000);
  SourcePtr s = makeTcpSource();
  ASSERT_EQ(s->setAcceptTimeout(1000), 0);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitUntil([&] { return log.count(kReady) == 1; }));
  ASSERT_TRUE(advanceAndWatch(clock, 999, [&] { return log.count(kPollingAccept); }));
  TcpPeer peer;
  ASSERT_TRUE(peer.connectTo(s->getLocalPort()));
  ASSERT_TRUE(waitUntil(
      [&] { return log.countPrefix("RTPDataSource:Accepted connection with port ") == 1; }));
  ASSERT_TRUE(advanceAndWatch(clock, 999, [&] {
    return log.count("RTPDataSource:No data is available for 20 ms");
  }));
  for (uint64_t k = 0; k < 3; ++k) peer.send(streamPacket(k));
  EXPECT_TRUE(readWhenThere(*s, 0, 3 * kPayload) == expectedStream({0, 1, 2}));
  EXPECT_EQ(s->getState(), RTPDataSource::STATE_FETCHING);
  EXPECT_EQ(statsOf(*s).tcpAcceptTimeouts, 0);
  EXPECT_EQ(log.countPrefix("RTPDataSource:No complete TCP record"), 0u);
}

// How the wait for a peer is ended from outside, and which wait it is.
struct StopCase {
  const char* name;
  bool destroy;    // the destructor instead of stop()
  bool afterScan;  // the wait after a connection that closed without a record
};

class TcpStopWhileWaitingTest : public DataSourceTcpTest,
                                public ::testing::WithParamInterface<StopCase> {};

// Fault guarded: the wait for a peer never looked at the exit signal, so stop and destroy took
// effect only once 15 s of accepts had run out.
TEST_P(TcpStopWhileWaitingTest, StopAndDestroyActAtOnce) {
  const StopCase& c = GetParam();
  LogCapture log;
  {
    SourcePtr s = makeTcpSource();
    // Far beyond the bound below: a wait that ignores the stop runs into the bound.
    ASSERT_EQ(s->setAcceptTimeout(60000), 0);
    ASSERT_EQ(s->start(), 0);
    ASSERT_TRUE(waitUntil([&] { return log.count(kReady) == 1; }));
    if (c.afterScan) {
      TcpPeer scan;
      ASSERT_TRUE(scan.connectTo(s->getLocalPort()));
      scan.closeNow();
      ASSERT_TRUE(waitUntil([&] { return log.count(kReady) == 2; }));
    }
    if (c.destroy) {
      // On a thread of its own, so that the test bounds the call.
      std::future<void> destroyed = std::async(std::launch::async, [&] { s.reset(); });
      ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    } else {
      ASSERT_EQ(s->stop(), 0);
      ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED, 10000));
      EXPECT_EQ(statsOf(*s).tcpAcceptTimeouts, 0);
      long long size = -1;
      EXPECT_EQ(s->getSize(&size), android::ERROR_END_OF_STREAM);
      EXPECT_EQ(size, 0);
    }
  }
  EXPECT_TRUE(inOrder(log.texts(), {kReady, "RTPDataSource:Sending RTP Thread exit signal",
                                    "RTPDataSource:THREAD_EXIT_SIGNAL received",
                                    "RTPDataSource:Exiting RTP thread"}));
  // A stop is no failure and no timeout.
  EXPECT_EQ(log.count("RTPDataSource:Error in accepting TCP connection"), 0u);
  EXPECT_EQ(log.count("RTPDataSource:Error in fetchData. Stopping RTP thread"), 0u);
  EXPECT_EQ(log.countPrefix("RTPDataSource:No TCP peer connected"), 0u);
  resources.expectAllReleased();
}

INSTANTIATE_TEST_SUITE_P(Ways, TcpStopWhileWaitingTest,
                         ::testing::Values(StopCase{"stop", false, false},
                                           StopCase{"destroy", true, false},
                                           StopCase{"stopAfterAScan", false, true},
                                           StopCase{"destroyAfterAScan", true, true}),
                         [](const ::testing::TestParamInfo<StopCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(DataSourceTcpTest, ReceiveBufferSettingReachesTheAcceptedConnection) {
  SourcePtr s = makeTcpSource();
  ASSERT_EQ(s->setReceiveBufferSize(300000), 0);
  ASSERT_EQ(s->start(), 0);
  TcpPeer peer;
  ASSERT_TRUE(peer.connectTo(s->getLocalPort()));
  peer.send(streamPacket(0));
  peer.send(streamPacket(1));  // a source is taken on its second packet in sequence
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).bytesReceived == 2 * kPayload; }));
  int granted = 0;
  socklen_t l = sizeof granted;
  getsockopt(RTPDataSourceTestPeer(s.get()).connectionFd(), SOL_SOCKET, SO_RCVBUF, &granted, &l);
  EXPECT_EQ(statsOf(*s).socketReceiveBuffer, granted);
}

// ---- the record assembler alone ----

std::vector<std::vector<unsigned char>> cutWithPieces(const std::vector<unsigned char>& stream,
                                                      android::RTPTcpFraming framing,
                                                      std::mt19937& rng, unsigned maxPiece) {
  // The receiver's storage: any frame fits, unframed records stay 1328 bytes.
  std::vector<unsigned char> storage(65536);
  RTPTcpRecords records(storage.data(), 65536, 1328);
  records.reset(framing);
  std::vector<std::vector<unsigned char>> out;
  size_t pos = 0;
  while (pos < stream.size()) {
    const uint32_t piece = std::min<uint32_t>(
        1 + rng() % maxPiece, static_cast<uint32_t>(stream.size() - pos));
    uint32_t used = 0;
    while (used < piece) {
      RTPTcpRecords::Event event;
      used += records.push(stream.data() + pos + used, piece - used, &event);
      if (event == RTPTcpRecords::RECORD_READY) {
        out.emplace_back(records.record(), records.record() + records.recordLength());
      }
    }
    pos += piece;
  }
  if (records.finish() != 0) {
    out.emplace_back(records.record(), records.record() + records.recordLength());
  }
  return out;
}

// The same stream cut at any points gives the same records.
TEST(RTPTcpRecordsTest, RecordsDoNotDependOnWhereTheStreamIsCut) {
  std::vector<unsigned char> unframed;
  std::vector<unsigned char> rfc;
  std::vector<std::vector<unsigned char>> packets;
  for (uint64_t k = 0; k < 5; ++k) packets.push_back(streamPacket(k));
  packets.push_back(rtpDatagram(200, 0, kSsrc, payloadOf(9, 188)));
  for (const auto& p : packets) {
    unframed.insert(unframed.end(), p.begin(), p.end());
    const std::vector<unsigned char> f = framed(p);
    rfc.insert(rfc.end(), f.begin(), f.end());
  }
  std::mt19937 rng(4571);
  for (unsigned maxPiece : {1u, 2u, 3u, 100u, 1327u, 1330u, 5000u}) {
    SCOPED_TRACE(maxPiece);
    EXPECT_EQ(cutWithPieces(rfc, android::RTP_TCP_FRAMING_RFC4571, rng, maxPiece), packets);
    // Unframed: five whole records and the short last one (200 bytes) at the close.
    EXPECT_EQ(cutWithPieces(unframed, android::RTP_TCP_FRAMING_NONE, rng, maxPiece), packets);
  }
}

TEST(RTPTcpRecordsTest, RoomNeverCrossesARecordOrPrefix) {
  std::vector<unsigned char> storage(1328);
  RTPTcpRecords records(storage.data(), 1328, 1328);
  records.reset(android::RTP_TCP_FRAMING_RFC4571);
  EXPECT_EQ(records.writeRoom(), 2u);
  records.writePosition()[0] = 0x01;
  EXPECT_EQ(records.commit(1), RTPTcpRecords::NEED_MORE);
  EXPECT_EQ(records.writeRoom(), 1u);
  records.writePosition()[0] = 0x00;  // 256 bytes
  EXPECT_EQ(records.commit(1), RTPTcpRecords::NEED_MORE);
  EXPECT_EQ(records.writeRoom(), 256u);
  EXPECT_EQ(records.writePosition(), storage.data());
  EXPECT_EQ(records.commit(100), RTPTcpRecords::NEED_MORE);
  EXPECT_EQ(records.pendingBytes(), 102u);
  // A count beyond the room offered is never taken past the record's end.
  EXPECT_EQ(records.commit(5000), RTPTcpRecords::RECORD_READY);
  EXPECT_EQ(records.recordLength(), 256u);
  EXPECT_EQ(records.writeRoom(), 2u);
  // A cut frame is dropped at the close.
  records.writePosition()[0] = 0;
  records.commit(1);
  EXPECT_EQ(records.finish(), 0u);
}

}  // namespace
}  // namespace rx_test
