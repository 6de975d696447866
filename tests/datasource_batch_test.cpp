// Batched UDP receive: the same datagrams give the same stream and the same counters whatever
// the batch, and a coalescing wait never holds up a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "datasource_test_support.h"
#include "mm_test.h"

namespace {

using namespace rx_test;
using android::RTPFraming;

// Everything a receiver reports about what it took, as one comparable row.
std::vector<int64_t> countersOf(const RTPStatistics& s) {
  return {s.totalPackets,
          s.droppedPackets,
          s.outOfOrderPackets,
          s.invalidPackets,
          s.duplicatePackets,
          s.reordered,
          s.late,
          s.duplicates,
          s.lost,
          s.probationDiscards,
          s.sequenceJumps,
          s.overwriteDiscards,
          s.bytesReceived,
          s.datagramsReceived,
          s.emptyDatagrams,
          s.foreignSenderPackets,
          s.framing,
          s.rawTsDatagrams,
          s.ccErrorsEstimatedLost};
}

// A datagram of `count` bare TS packets on `pid`, continuity counters from `cc`; the bytes after
// each header say which datagram (`tag`) and packet they belong to.
std::vector<unsigned char> tsDatagram(uint16_t pid, unsigned cc, unsigned tag, unsigned count = 7) {
  std::vector<unsigned char> d;
  for (unsigned p = 0; p < count; ++p) {
    d.push_back(0x47);
    d.push_back(static_cast<unsigned char>(pid >> 8));
    d.push_back(static_cast<unsigned char>(pid));
    d.push_back(static_cast<unsigned char>(0x10 | ((cc + p) & 0x0F)));  // payload only
    for (unsigned i = 4; i < 188; ++i)
      d.push_back(static_cast<unsigned char>(tag * 31 + p * 7 + i));
  }
  return d;
}

struct Arrival {
  bool fromIntruder;  // sent by a second sender on loopback
  std::vector<unsigned char> bytes;
};

struct Outcome {
  std::vector<unsigned char> stream;
  std::vector<int64_t> counters;
};

constexpr uint32_t kRoom = 1400;  // a 1732-byte datagram is cut by the kernel

// Queues every datagram in the receiver's socket before the start, so the first receives find
// them all waiting (a batch takes as many as it has slots), then reads the whole stream once
// the worker has stopped and released its reorder queue.
Outcome receive(const std::vector<Arrival>& arrivals, unsigned batch, RTPFraming framing) {
  Outcome out;
  SourcePtr s = makeSource();
  RTPDataSourceTestPeer(s.get()).setDatagramCapacity(kRoom);
  EXPECT_EQ(s->setReceiveBatch(batch), 0);
  EXPECT_EQ(s->setReceiveBufferSize(1 << 20), 0);
  EXPECT_EQ(s->setFraming(framing), 0);
  UdpPeer sender(s->getLocalPort());
  UdpPeer intruder(s->getLocalPort());
  for (const Arrival& a : arrivals)
    (a.fromIntruder ? intruder : sender).send(a.bytes);
  EXPECT_EQ(s->start(), 0);
  const int64_t total = static_cast<int64_t>(arrivals.size());
  EXPECT_TRUE(waitUntil([&] {
    const RTPStatistics st = statsOf(*s);
    return st.datagramsReceived + st.emptyDatagrams == total;
  })) << "batch "
      << batch;
  s->stop();
  EXPECT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
  long long size = 0;
  s->getSize(&size);
  out.stream.resize(static_cast<size_t>(size));
  if (size > 0) {
    EXPECT_EQ(s->readAt(0, out.stream.data(), static_cast<unsigned>(size)), size);
  }
  out.counters = countersOf(statsOf(*s));
  return out;
}

const unsigned kBatches[] = {2, 7, 32, 64};

// 0, 1; 3, a copy of 3, 2 (put back in place); 4..10 with junk between them: empty, too short, a
// forged packet 11 from a second sender, one cut by the kernel, an old copy of 5, payload type
// 34; then 11..15, 16 lost, 17..20 (waiting for 16 until the stop releases them).
TEST(DataSourceBatchTest, RtpArrivalsGiveTheSameStreamAndCountersAsOneDatagramAtATime) {
  std::vector<Arrival> arrivals;
  auto ours = [&](std::vector<unsigned char> d) { arrivals.push_back({false, std::move(d)}); };
  for (uint64_t k : {0, 1, 3, 3, 2, 4, 5, 6})
    ours(streamPacket(k));
  ours({});
  ours({0x80, 33, 0, 1});
  arrivals.push_back({true, streamPacket(11)});
  ours(grownDatagram(107, 0, kSsrc, payloadOf(7), {0, 100, 0}));  // 1732 bytes
  for (uint64_t k : {7, 8, 5})
    ours(streamPacket(k));
  ours(rtpDatagram(109, 0, kSsrc, payloadOf(9), 34));
  for (uint64_t k : {9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20})
    ours(streamPacket(k));
  std::vector<uint64_t> delivered;
  for (uint64_t k = 0; k <= 20; ++k)
    if (k != 16)
      delivered.push_back(k);

  LogCapture log;
  const Outcome single = receive(arrivals, 1, android::RTP_FRAMING_RTP);
  // The outcome itself, from the list above: not only agreement between two runs.
  EXPECT_TRUE(single.stream == expectedStream(delivered));
  for (unsigned batch : kBatches) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const Outcome batched = receive(arrivals, batch, android::RTP_FRAMING_RTP);
    EXPECT_TRUE(batched.stream == single.stream);
    EXPECT_EQ(batched.counters, single.counters);
  }
  // The cut datagram is named by its real length every time.
  EXPECT_EQ(log.count("RTPDataSource:Dropping a datagram of 1732 bytes: longer than the 1400-byte "
                      "receive buffer"),
            1u + std::size(kBatches));
}

// Bare TS: datagrams in arrival order; one from a second sender, one that is not whole TS
// packets, an empty one, a cut one (8 packets, 1504 bytes), and a continuity gap of one packet.
TEST(DataSourceBatchTest, BareTsArrivalsGiveTheSameStreamAndCountersAsOneDatagramAtATime) {
  std::vector<Arrival> arrivals;
  std::vector<unsigned char> want;
  unsigned cc = 0;
  auto ours = [&](unsigned tag, bool kept) {
    std::vector<unsigned char> d = tsDatagram(0x100, cc, tag);
    cc += 7;
    if (kept)
      want.insert(want.end(), d.begin(), d.end());
    arrivals.push_back({false, std::move(d)});
  };
  for (unsigned tag = 0; tag < 6; ++tag)
    ours(tag, true);
  arrivals.push_back({true, tsDatagram(0x100, cc, 90)});
  arrivals.push_back({false, {0x47, 1, 2, 3}});
  arrivals.push_back({false, {}});
  arrivals.push_back({false, tsDatagram(0x100, cc, 91, 8)});
  cc += 1;  // one packet missing on the PID
  for (unsigned tag = 6; tag < 40; ++tag)
    ours(tag, true);

  LogCapture log;
  const Outcome single = receive(arrivals, 1, android::RTP_FRAMING_RAW_TS);
  EXPECT_TRUE(single.stream == want);
  for (unsigned batch : kBatches) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const Outcome batched = receive(arrivals, batch, android::RTP_FRAMING_RAW_TS);
    EXPECT_TRUE(batched.stream == single.stream);
    EXPECT_EQ(batched.counters, single.counters);
  }
  EXPECT_EQ(log.count("RTPDataSource:Dropping a 4-byte datagram that is not whole TS packets"),
            1u + std::size(kBatches));
}

TEST(DataSourceBatchTest, SettingsOutsideTheirRangeAreRefused) {
  LogCapture log;
  SourcePtr s = makeSource();
  EXPECT_EQ(s->setReceiveBatch(65), -1);
  EXPECT_TRUE(log.contains("RTPDataSource:setReceiveBatch refused: 65 datagrams is more than 64"));
  EXPECT_EQ(s->setReceiveCoalescing(1000001), -1);
  EXPECT_TRUE(
      log.contains("RTPDataSource:setReceiveCoalescing refused: 1000001 us is more than 1000000"));
  EXPECT_EQ(s->setReceiveBatch(0), 0);
  EXPECT_EQ(s->setReceiveCoalescing(1000000), 0);
  ASSERT_EQ(s->start(), 0);
  EXPECT_EQ(s->setReceiveBatch(4), -1);
  EXPECT_EQ(s->setReceiveCoalescing(0), -1);
}

// A batch appends with the readers' wake-ups held and wakes them once the socket is drained.
// Fault guarded: a held wake-up never given left a waiting reader asleep until its timeout. On
// the test clock that timeout never comes by itself, so only the wake-up can end the wait.
TEST(DataSourceBatchTest, AReaderWaitingForABatchIsWokenOnceItIsIn) {
  MM_Test_UseFakeClock(true);
  MM_Test_SetClock(1000);
  {
    SourcePtr s = makeSource();
    ASSERT_EQ(s->setReceiveBatch(8), 0);
    // The next receive ends by a datagram, not by its timeout, which would also wake readers.
    RTPDataSourceTestPeer(s.get()).setReceiveTimeoutMs(60000);
    RTPDataSourceTestPeer(s.get()).reapplySocketTimeout();
    UdpPeer peer(s->getLocalPort());
    for (uint64_t k = 0; k < 5; ++k)
      peer.send(streamPacket(k));
    std::atomic<bool> done{false};
    long long size = 0;
    std::thread reader([&] {
      s->waitForSize(5 * kPayload - 1, 10000, &size);
      done = true;
    });
    // The reader and the worker (waiting for its start) are both parked on the test clock.
    ASSERT_TRUE(MM_Test_WaitForBlockedWaiters(2, 10000));
    ASSERT_EQ(s->start(), 0);
    const bool woken = waitUntil([&] { return done.load(); });
    if (!woken)
      MM_Test_AdvanceClock(10000);  // lets the reader go, so the test can fail
    reader.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(size, 5 * kPayload);
    // Short receives from here on, and a datagram to end the long one, so the stop is taken at
    // once however the datagram and the stop meet.
    RTPDataSourceTestPeer(s.get()).setSocketTimeoutMs(50);
    peer.send(streamPacket(5));
  }
  MM_Test_UseFakeClock(false);
}

// On the test clock a coalescing wait ends only when the clock passes its end or a signal
// comes. Fault guarded: a stop asked for during the wait waited for the whole of it.
TEST(DataSourceBatchTest, CoalescingGathersDatagramsAndAStopEndsItsWaitAtOnce) {
  MM_Test_UseFakeClock(true);
  MM_Test_SetClock(1000);
  {
    SourcePtr s = makeSource();
    ASSERT_EQ(s->setReceiveBatch(8), 0);
    ASSERT_EQ(s->setReceiveCoalescing(1000000), 0);
    ASSERT_EQ(s->start(), 0);
    ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
    UdpPeer peer(s->getLocalPort());
    peer.send(streamPacket(0));
    // One datagram emptied the socket: the worker now waits on the test clock.
    ASSERT_TRUE(waitUntil([&] { return statsOf(*s).datagramsReceived == 1; }));
    ASSERT_TRUE(MM_Test_WaitForBlockedWaiter(10000));
    for (uint64_t k = 1; k <= 3; ++k)
      peer.send(streamPacket(k));
    MM_Test_AdvanceClockUs(999999);
    EXPECT_EQ(statsOf(*s).datagramsReceived, 1) << "the wait ended before its time";
    MM_Test_AdvanceClockUs(1);
    const std::vector<unsigned char> want = expectedStream({0, 1, 2, 3});
    EXPECT_TRUE(readWhenThere(*s, 0, static_cast<unsigned>(want.size())) == want);
    // Waiting again, with the clock still: only the stop can end this wait.
    ASSERT_TRUE(MM_Test_WaitForBlockedWaiter(10000));
    ASSERT_EQ(s->stop(), 0);
    EXPECT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
  }
  MM_Test_UseFakeClock(false);
}

}  // namespace
