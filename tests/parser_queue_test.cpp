// The reorder queue: descending order, duplicates, slots, the release of 20 and its gap count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "ResourceCheck.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;

// Queues packets straight into the parser's reorder queue and checks what waits there, what a
// release writes to the ring, and what is counted and logged. Packets enter through enque and
// leave through an explicit flush or when the twentieth arrives. Queue order, slots and the last
// released number are read through RTPParserTestPeer, the rest through the parser's own getters.
// setLastSeqNum fixes the number before the expected one, so a test that depends on gaps calls it
// before its first enque.
class ParserQueue : public ::testing::Test {
 protected:
  // Table-driven tests call this again for each case: a new parser starts with an empty queue,
  // zero counters and an empty ring.
  void SetUp() override { p_ = makeParser(100000); }
  // Queues seq with a payload of `len` bytes that all read `fill`.
  void enque(uint16_t seq, uint8_t fill = 0, size_t len = 10, uint32_t ts = 0) {
    // The payload stays in payloads_ after the call returns. When the outer vector grows, the
    // inner vectors are moved and their buffers stay where they are.
    payloads_.emplace_back(len, fill);
    rtp_packet r = record(payloads_.back(), seq, ts);
    p_->enquePacket(&r);
  }
  // Front to back, so the latest number comes first.
  std::vector<uint16_t> queued() { return RTPParserTestPeer(p_.get()).queuedSeqs(); }
  android::RTPStatistics stats() {
    android::RTPStatistics s;
    p_->getStatistics(&s);
    return s;
  }
  ParserPtr p_;
  std::vector<std::vector<uint8_t>> payloads_;
};

TEST_F(ParserQueue, KeepsDescendingOrderAcrossTheWrap) {
  struct Case {
    uint16_t last;  // every arrival is later than the next expected number, last + 1
    std::vector<uint16_t> arrivals, frontToBack;
  };
  // The rows cover insertion at the back (10, 8, 7), in the middle (9 between 10 and 8) and at the
  // front (11). Order is by distance modulo 65536: 1 is two after 65535, so it goes in front of
  // it.
  const Case cases[] = {
      {5, {10, 8, 9}, {10, 9, 8}},
      {5, {10, 8, 7}, {10, 8, 7}},
      {5, {8, 10, 9, 11}, {11, 10, 9, 8}},
      {65530, {65535, 1}, {1, 65535}},
      {65530, {1, 65535, 0, 65534}, {1, 0, 65535, 65534}},
  };
  for (const Case& c : cases) {
    SetUp();
    RTPParserTestPeer(p_.get()).setLastSeqNum(c.last);
    for (uint16_t s : c.arrivals) enque(s);
    EXPECT_EQ(queued(), c.frontToBack);
    // -1 would mean that nothing is waiting.
    EXPECT_NE(p_->getOldestQueuedTimeMs(), -1);
  }
}

TEST_F(ParserQueue, DuplicateIsDroppedAndKeepsTheFirstCopy) {
  LogCapture log;
  enque(8, 0xAA);
  enque(8, 0xBB);
  EXPECT_EQ(queued(), std::vector<uint16_t>{8});
  EXPECT_EQ(log.count("RTPParser:Dropping packet with duplicate sequence number 8"), 1u);
  RTPParserTestPeer peer(p_.get());
  // This compares addresses: the waiting entry still points at slot 0, and the next check shows
  // that the second copy's 0xBB was not written there.
  EXPECT_EQ(peer.queuedPayloads()[0], peer.slot(0));
  EXPECT_EQ(peer.slot(0)[0], 0xAA);
  EXPECT_EQ(stats().duplicatePackets, 1);
  // A duplicate raises its own counter and none of these three.
  EXPECT_EQ(stats().droppedPackets + stats().outOfOrderPackets + stats().invalidPackets, 0);
}

TEST_F(ParserQueue, ReleaseAppendsInOrderAndCountsGaps) {
  struct Case {
    const char* what;
    uint16_t last;
    std::vector<uint16_t> arrivals;
    std::vector<uint16_t> released;
    // Numbers skipped at release: after 7, the arrivals 10 and 12 leave out 8, 9 and 11, which
    // makes 3.
    int64_t dropped;
    std::vector<std::string> mismatches;
  };
  const Case cases[] = {
      {"no gap", 7, {10, 8, 9}, {8, 9, 10}, 0, {}},
      // The second gap's line comes within the same second: the limiter holds it back.
      {"two gaps", 7, {12, 10}, {10, 12}, 3,
       {"RTPParser:Mismatch in seqence numbers.Expected sequence number is 8, but received 10"}},
      {"across the wrap", 65534, {65535, 1}, {65535, 1}, 1,
       {"RTPParser:Mismatch in seqence numbers.Expected sequence number is 0, but received 1"}},
  };
  for (const Case& c : cases) {
    SetUp();
    payloads_.clear();
    RTPParserTestPeer(p_.get()).setLastSeqNum(c.last);
    // The fill is the low byte of the number, 0xFF for 65535, so the ring's bytes show the release
    // order.
    for (uint16_t s : c.arrivals) enque(s, static_cast<uint8_t>(s), 10, s * 10u);
    // Capturing starts after the enqueues, so the log holds only what the release writes.
    LogCapture log;
    EXPECT_EQ(p_->flushRTPPacketsQueue(), 0);
    std::vector<uint8_t> expected;
    for (uint16_t s : c.released) expected.insert(expected.end(), 10, static_cast<uint8_t>(s));
    EXPECT_EQ(ringBytes(p_.get(), 0, expected.size()), expected) << c.what;
    EXPECT_EQ(p_->getNumBytesAvailable(), static_cast<long long>(expected.size())) << c.what;
    EXPECT_EQ(stats().droppedPackets, c.dropped) << c.what;
    EXPECT_EQ(RTPParserTestPeer(p_.get()).lastSeqNum(), c.released.back()) << c.what;
    // The time comes from the last packet released. For number 10 the timestamp is 100, and 100 *
    // 100 / 9 gives 1111 after integer division.
    EXPECT_EQ(p_->getRTPReferenceTimeStamp(), c.released.back() * 10LL * 100 / 9) << c.what;
    std::vector<std::string> mismatches;
    // Other lines logged by the release are ignored; rfind at position 0 is a starts-with test.
    for (const std::string& t : log.texts())
      if (t.rfind("RTPParser:Mismatch", 0) == 0) mismatches.push_back(t);
    EXPECT_EQ(mismatches, c.mismatches) << c.what;
    EXPECT_TRUE(queued().empty()) << c.what;
    EXPECT_EQ(p_->getOldestQueuedTimeMs(), -1) << c.what;
  }
}

TEST_F(ParserQueue, EmptyFlushChangesNothing) {
  RTPParserTestPeer(p_.get()).setLastSeqNum(41);
  EXPECT_EQ(p_->flushRTPPacketsQueue(), 0);
  EXPECT_EQ(RTPParserTestPeer(p_.get()).lastSeqNum(), 41);
  EXPECT_EQ(p_->getNumBytesAvailable(), 0);
  // With no packet released there is no reference time, which reads as -1.
  EXPECT_EQ(p_->getRTPReferenceTimeStamp(), -1);
  EXPECT_EQ(stats().droppedPackets, 0);
}

TEST_F(ParserQueue, SlotsFollowArrivalAndTheTwentiethReleasesAll) {
  RTPParserTestPeer peer(p_.get());
  peer.setLastSeqNum(99);
  LogCapture log;
  // Arrival order 119, 118, ..., 101, 100: the last one uses slot 19 and sets off the release.
  for (uint16_t i = 0; i < 19; ++i) {
    enque(static_cast<uint16_t>(119 - i), static_cast<uint8_t>(119 - i));
    // Each arrival is lower than those before it, so it sits at the back of the queue and its slot
    // index equals its arrival index.
    EXPECT_EQ(peer.queuedPayloads().back(), peer.slot(i));
  }
  const LogCapture::Entry first = log.entries()[0];
  EXPECT_EQ(first.level, MM_LOG_LEVEL_DEBUG);
  // The buffer address differs from run to run, so only the text before and after it is compared.
  EXPECT_EQ(first.text.rfind("RTPParser:Enqueued packet with sequence number 119, payload buffer ",
                             0),
            0u);
  EXPECT_EQ(first.text.substr(first.text.size() - 12), " and size 10");
  EXPECT_EQ(stats().queuedPackets, 19);
  // 100 is the number right after 99, so the release finds no gap and drops nothing.
  enque(100, 100, 0);  // an empty payload is queued like any other
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(stats().queuedPackets, 0);
  EXPECT_EQ(stats().droppedPackets, 0);
  EXPECT_EQ(peer.lastSeqNum(), 119);
  // 19 packets of 10 bytes; packet 100 adds none, so only the log line below shows that it was
  // stored.
  EXPECT_EQ(p_->getNumBytesAvailable(), 190);
  std::vector<uint8_t> expected;
  for (int s = 101; s <= 119; ++s) expected.insert(expected.end(), 10, static_cast<uint8_t>(s));
  EXPECT_EQ(ringBytes(p_.get(), 0, expected.size()), expected);
  EXPECT_EQ(log.count("RTPParser:Storing packet with sequence number 100 in to circular buffer"),
            1u);
  enque(125);
  EXPECT_EQ(peer.queuedPayloads()[0], peer.slot(0)) << "slots are used again from 0";
}

// A slot whose allocation failed at init must never be written through.
TEST(ParserQueueSlots, FailedSlotNeverReceivesAPayload) {
  // Declared outside the inner block, so the parser is destroyed before the final check for
  // unreleased resources.
  ResourceCheck resources;
  {
    MM_Test_FailAllocation(3);  // slot 2 at init
    ParserPtr p = makeParser();
    RTPParserTestPeer peer(p.get());
    ASSERT_EQ(peer.slot(2), nullptr);
    ASSERT_EQ(p->allocatePayloadBuffer(10000), 0);
    // ... and its retry when first needed fails too.
    feed(p.get(), datagram(1, patternBytes(0, 10)));
    feed(p.get(), datagram(2, patternBytes(10, 10)));
    // 3, 4 and 5 are missing after 2, so 6 has to wait. Payloads 4, 5 and 6 carry pattern offsets
    // 20, 30 and 40, so a release in order gives one unbroken run.
    feed(p.get(), datagram(6, patternBytes(40, 10)));  // slot 0
    feed(p.get(), datagram(5, patternBytes(30, 10)));  // slot 1
    LogCapture log;
    MM_Test_FailAllocation(1);
    EXPECT_EQ(feed(p.get(), datagram(4, patternBytes(20, 10))), 0);  // would be slot 2
    // Disarms the failure, so that the later retry for slot 2 can succeed.
    MM_Test_FailAllocation(0);
    EXPECT_EQ(peer.slot(2), nullptr);
    EXPECT_EQ(log.count("RTPParser:reorder slot 2 has no memory; releasing the queue with packet "
                        "4 at once"),
              1u);
    // Released early, in order: only the gap at 3 is given up.
    EXPECT_TRUE(peer.queueEmpty());
    EXPECT_EQ(ringBytes(p.get(), 0, 20), patternBytes(0, 20));
    EXPECT_EQ(ringBytes(p.get(), 20, 30), patternBytes(20, 30));
    EXPECT_EQ(peer.lastSeqNum(), 6);
    // A later gap still queues (slot 0) and the retry fills slot 2 when memory is there.
    feed(p.get(), datagram(10, patternBytes(0, 10)));
    // 7 never comes, so 10, 9 and 8 stay queued in slots 0, 1 and 2.
    feed(p.get(), datagram(9, patternBytes(0, 10)));
    feed(p.get(), datagram(8, patternBytes(0, 10)));
    EXPECT_NE(peer.slot(2), nullptr);
    EXPECT_EQ(peer.queuedSeqs(), (std::vector<uint16_t>{10, 9, 8}));
  }
  resources.expectAllReleased();
}

// The receiver's reorder timeout measures from the oldest packet still waiting.
TEST_F(ParserQueue, OldestQueuedTimeIsWhenTheFirstWaitingPacketCame) {
  MM_Test_UseFakeClock(true);
  MM_Test_SetClock(5000);
  EXPECT_EQ(p_->getOldestQueuedTimeMs(), -1);
  enque(10);
  MM_Test_AdvanceClock(700);
  enque(12);
  enque(11);
  // The later arrivals at 5700 do not move the time; 10 has waited since 5000.
  EXPECT_EQ(p_->getOldestQueuedTimeMs(), 5000);
  p_->flushRTPPacketsQueue();
  EXPECT_EQ(p_->getOldestQueuedTimeMs(), -1);
  enque(20);
  // The flush forgot the old time, so the count starts again from 20's arrival at 5000 + 700.
  EXPECT_EQ(p_->getOldestQueuedTimeMs(), 5700);
  // The fake clock is global and would otherwise stay on for the tests that follow.
  MM_Test_UseFakeClock(false);
}

TEST_F(ParserQueue, PayloadLongerThanASlotIsNeverQueued) {
  LogCapture log;
  enque(5, 0, android::RTP_PAYLOAD_SIZE + 1);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(log.count("RTPParser:not queueing packet with sequence number 5: 1317 payload bytes "
                      "do not fit a 1316-byte slot"),
            1u);
  // Exactly 1316 bytes still fit, which pins the limit from both sides.
  enque(6, 0, android::RTP_PAYLOAD_SIZE);
  EXPECT_EQ(queued(), std::vector<uint16_t>{6});
}

}  // namespace
