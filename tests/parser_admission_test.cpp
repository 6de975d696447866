// Packet admission: every outcome in check order, with its message, counter and result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;

constexpr uint32_t kSsrc = 0x11223344;

class ParserAdmission : public ::testing::Test {
 protected:
  void SetUp() override { p_ = makeParser(1 << 20); }
  int send(uint16_t seq, uint32_t ssrc = kSsrc, uint8_t pt = 33, size_t len = 20) {
    return feed(p_.get(), datagram(seq, patternBytes(seq, len), ssrc, seq * 100u, pt));
  }
  android::RTPStatistics stats() {
    android::RTPStatistics s;
    p_->getStatistics(&s);
    return s;
  }
  RTPParserTestPeer peer() { return RTPParserTestPeer(p_.get()); }
  ParserPtr p_;
};

TEST_F(ParserAdmission, RefusedBeforeTheSourceIsLockedLeaveItUnlocked) {
  LogCapture log;
  unsigned char shortDatagram[5] = {0x80, 33, 0, 1, 0};
  EXPECT_EQ(p_->processRTPPacket(shortDatagram, 5), -2);
  EXPECT_EQ(send(7, kSsrc, 96), -2);
  EXPECT_EQ(log.count("RTPParser:Dropping invalid packet received"), 1u);
  EXPECT_EQ(log.count("RTPParser:Invalid payload type 96,expected is 33"), 1u);
  EXPECT_EQ(peer().ssrc(), -1);
  EXPECT_EQ(stats().invalidPackets, 2);
  EXPECT_EQ(stats().totalPackets, 2);
  log.clear();
  EXPECT_EQ(send(8, 0xFFFFFFFE), 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"RTPParser:First packet SSRC ID 4294967294,"
                                                  "sequence number 8,timestamp 800"});
  EXPECT_EQ(peer().ssrc(), 0xFFFFFFFEll);
  EXPECT_EQ(peer().lastSeqNum(), 8);
  EXPECT_EQ(p_->getNumBytesAvailable(), 20);
}

// A caller handing a datagram longer than the receive buffer must not overrun a slot.
TEST_F(ParserAdmission, PayloadLongerThanASlotIsInvalid) {
  LogCapture log;
  EXPECT_EQ(send(1), 0);
  EXPECT_EQ(send(3, kSsrc, 33, android::RTP_PAYLOAD_SIZE + 1), -2);  // would be queued
  EXPECT_EQ(log.count("RTPParser:Dropping packet with sequence number 3: 1317 payload bytes are "
                      "more than 1316"),
            1u);
  EXPECT_EQ(stats().invalidPackets, 1);
  EXPECT_TRUE(peer().queueEmpty());
  EXPECT_EQ(send(2, kSsrc, 33, android::RTP_PAYLOAD_SIZE), 0);
  EXPECT_EQ(p_->getNumBytesAvailable(), 20 + 1316);
}

TEST_F(ParserAdmission, SequenceOutcomesAgainstTheExpectedNumber) {
  struct Case {
    const char* what;
    uint16_t last;
    uint16_t seq;
    int result;
    bool appended, queued;
  };
  const Case cases[] = {
      {"next", 100, 101, 0, true, false},
      {"same as last", 100, 100, -1, false, false},
      {"older", 100, 99, -1, false, false},
      {"gap", 100, 105, 0, false, true},
      {"60000 ahead counts as later", 100, 60101, 0, false, true},
      {"60001 ahead counts as earlier", 100, 60102, -1, false, false},
      {"wrap: 0 after 65535", 65535, 0, 0, true, false},
      {"wrap: 65535 again", 65535, 65535, -1, false, false},
  };
  for (const Case& c : cases) {
    SetUp();
    send(c.last);  // first packet: locks the source, appended
    LogCapture log;
    const long long before = p_->getNumBytesAvailable();
    EXPECT_EQ(send(c.seq), c.result) << c.what;
    EXPECT_EQ(p_->getNumBytesAvailable() > before, c.appended) << c.what;
    EXPECT_EQ(!peer().queueEmpty(), c.queued) << c.what;
    EXPECT_EQ(peer().lastSeqNum(), c.appended ? c.seq : c.last) << c.what;
    EXPECT_EQ(stats().outOfOrderPackets, c.result == -1 ? 1 : 0) << c.what;
    if (c.result == -1) {
      EXPECT_EQ(log.texts(), std::vector<std::string>{
                                 "RTPParser:Out of order packet is received.Previously stored "
                                 "packet sequence number is " +
                                 std::to_string(c.last) + ", but received " +
                                 std::to_string(c.seq)})
          << c.what;
    }
  }
}

TEST_F(ParserAdmission, AfterAGapEverythingQueuesUntilTwentyThenReleases) {
  send(100);
  EXPECT_EQ(send(105), 0);
  EXPECT_EQ(send(101), 0) << "the expected number is queued too while others wait";
  EXPECT_EQ(peer().queuedSeqs(), (std::vector<uint16_t>{105, 101}));
  for (uint16_t s = 106; s < 124; ++s) send(s);
  EXPECT_TRUE(peer().queueEmpty());
  EXPECT_EQ(peer().lastSeqNum(), 123);
  EXPECT_EQ(stats().droppedPackets, 3);  // 102, 103, 104
  EXPECT_EQ(send(103), -1) << "a missing packet after the release is late";
}

TEST_F(ParserAdmission, ForeignSourceIsInvalidWhateverItsNumber) {
  send(10);
  LogCapture log;
  EXPECT_EQ(send(11, 0x99), -2);
  EXPECT_EQ(send(5000, 0x99), -2);
  EXPECT_EQ(log.count("RTPParser:Discarding packet as SSRC id is not matching.SSRC id is "
                      "287454020 but received 153"),
            2u);
  EXPECT_EQ(stats().invalidPackets, 2);
  EXPECT_EQ(peer().ssrc(), kSsrc);
  EXPECT_EQ(send(11), 0);
}

// A packet refused by the overwrite guard leaves lastSeqNum, so its number is a gap later.
TEST_F(ParserAdmission, OverwriteGuardDiscardsAndTheGapIsCountedOnRelease) {
  p_ = makeParser(100);
  send(1, kSsrc, 33, 60);  // offsets 0..59
  std::vector<uint8_t> out(10);
  ASSERT_EQ(p_->read(0, out.data(), 10), 10);  // maxReadOffset 9
  send(2, kSsrc, 33, 40);                      // offsets 60..99, ends at index 99
  LogCapture log;
  EXPECT_EQ(send(3, kSsrc, 33, 20), 0);  // would end at index 19, over unread index 10..
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "RTPDataSource:Demuxer is too slow in reading. Discarding RTP "
                             "packets.maximum offset read 9, Max offset available 99"});
  EXPECT_EQ(peer().lastSeqNum(), 2);
  EXPECT_EQ(p_->getNumBytesAvailable(), 100);
  EXPECT_EQ(stats().overwriteDiscards, 1);
  EXPECT_EQ(stats().outOfOrderPackets + stats().invalidPackets + stats().droppedPackets, 0);
  ASSERT_EQ(p_->read(10, out.data(), 10), 10);  // maxReadOffset 19
  EXPECT_EQ(send(4, kSsrc, 33, 5), 0);          // later than expected 3: queued
  EXPECT_EQ(peer().queuedSeqs(), std::vector<uint16_t>{4});
  p_->flushRTPPacketsQueue();
  EXPECT_EQ(stats().droppedPackets, 1);
}

TEST_F(ParserAdmission, StatisticsEveryThousandthCallBeforeItsDatagram) {
  send(1);
  LogCapture log;
  unsigned char junk[3] = {0};
  for (int i = 2; i < 1000; ++i) p_->processRTPPacket(junk, 3);
  log.clear();
  p_->processRTPPacket(junk, 3);  // the 1000th
  const std::vector<std::string> texts = log.texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0],
            "RTPParser:statistics:totalpackets 1000, packets dropped 0, out of orderPackets 0, "
            "InvalidPackets 998");
  EXPECT_EQ(texts[1], "RTPParser:head offset 0,tail offser 19");
  EXPECT_EQ(texts[2], "RTPParser:3 bytes is too short for RTP header.Minumum length is 12 bytes");
  EXPECT_EQ(texts[3], "RTPParser:Dropping invalid packet received");
}

// Every call counts, whatever its outcome: the statistics come at calls 1000, 2000, 3000 only.
TEST_F(ParserAdmission, StatisticsAtEveryThousandthCallOnly) {
  LogCapture log(true, false, false);
  unsigned char junk[3] = {0};
  std::vector<int> printedAt;
  uint16_t seq = 1;
  for (int call = 1; call <= 3500; ++call) {
    log.clear();
    if (call % 3 == 0) {
      p_->processRTPPacket(junk, 3);
    } else {
      send(seq++);
    }
    if (log.countPrefix("RTPParser:statistics:totalpackets ") != 0) {
      EXPECT_EQ(log.countPrefix("RTPParser:statistics:totalpackets " + std::to_string(call) + ","),
                1u);
      printedAt.push_back(call);
    }
  }
  EXPECT_EQ(printedAt, (std::vector<int>{1000, 2000, 3000}));
}

}  // namespace
