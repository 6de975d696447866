// Packet admission: refusals in check order, source probation, where each packet goes in
// sequence, the release of the reorder queue, the overwrite guard, jumps and source takeover.
// The stream outcome is checked against the plainest model: the payloads of the packets that
// should be delivered, in sequence order.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "mm_test.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;

constexpr uint32_t kSsrc = 0x11223344;
constexpr size_t kLen = 20;

// A payload that names its packet: any misplaced byte shows.
std::vector<uint8_t> payloadFor(uint16_t seq, size_t len = kLen) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seq * 31u + i * 7u + (seq >> 8));
  return v;
}

std::vector<uint8_t> streamOf(const std::vector<uint16_t>& seqs, size_t len = kLen) {
  std::vector<uint8_t> out;
  for (uint16_t s : seqs) {
    const std::vector<uint8_t> p = payloadFor(s, len);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

class ParserAdmission : public ::testing::Test {
 protected:
  void SetUp() override { p_ = makeParser(1 << 20); }
  int send(uint16_t seq, uint32_t ssrc = kSsrc, uint8_t pt = 33, size_t len = kLen) {
    return feed(p_.get(), datagram(seq, payloadFor(seq, len), ssrc, seq * 100u, pt));
  }
  int sendFrom(uint16_t port, uint16_t seq, uint32_t ssrc = kSsrc) {
    std::vector<uint8_t> d = datagram(seq, payloadFor(seq), ssrc, seq * 100u);
    const sockaddr_storage from = senderAt(port);
    return p_->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &from);
  }
  // Locks the source with `seq - 1` and `seq`: the stream starts with those two.
  void lockAt(uint16_t seq) {
    ASSERT_EQ(send(static_cast<uint16_t>(seq - 1)), 0);
    ASSERT_EQ(send(seq), 0);
    ASSERT_EQ(peer().lastSeqNum(), seq);
  }
  android::RTPStatistics stats() {
    android::RTPStatistics s{};
    p_->getStatistics(&s);
    return s;
  }
  std::vector<uint8_t> stream() {
    return ringBytes(p_.get(), 0, static_cast<size_t>(p_->getNumBytesAvailable()));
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
}

// One datagram alone never locks: the source is taken on its second packet in sequence, and
// both are delivered; the "First packet" line names the packet that locked it.
TEST_F(ParserAdmission, ProbationTakesASourceOnItsSecondPacketInSequence) {
  LogCapture log;
  EXPECT_EQ(send(8, 0xFFFFFFFE), 0);
  EXPECT_EQ(peer().ssrc(), -1);
  EXPECT_EQ(p_->getNumBytesAvailable(), 0);
  EXPECT_EQ(send(9, 0xFFFFFFFE), 0);
  EXPECT_EQ(log.count("RTPParser:First packet SSRC ID 4294967294,sequence number 9,timestamp 900"),
            1u);
  EXPECT_EQ(peer().ssrc(), 0xFFFFFFFEll);
  EXPECT_EQ(stream(), streamOf({8, 9}));
}

TEST_F(ParserAdmission, ProbationOutcomes) {
  struct Arrival {
    uint16_t port;  // sender; 0: the parser is fed without addresses
    uint16_t seq;
    uint32_t ssrc;
  };
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    std::vector<uint16_t> delivered;
    int64_t probationDiscards;
  };
  const Case cases[] = {
      {"a stray first datagram does not capture the stream",
       {{0, 500, 0x99}, {0, 10, kSsrc}, {0, 11, kSsrc}, {0, 12, kSsrc}}, {10, 11, 12}, 1},
      {"a swap of the first two costs nothing", {{0, 11, kSsrc}, {0, 10, kSsrc}, {0, 12, kSsrc}},
       {10, 11, 12}, 0},
      {"not in sequence: the later one is held instead",
       {{0, 10, kSsrc}, {0, 40, kSsrc}, {0, 41, kSsrc}}, {40, 41}, 1},
      {"same SSRC from two senders: each on its own probation",
       {{5000, 10, kSsrc}, {6000, 300, kSsrc}, {5000, 11, kSsrc}, {6000, 301, kSsrc}}, {10, 11}, 1},
      {"a wrap inside probation", {{0, 65535, kSsrc}, {0, 0, kSsrc}, {0, 1, kSsrc}},
       {65535, 0, 1}, 0},
      {"a copy during probation is a duplicate", {{0, 10, kSsrc}, {0, 10, kSsrc}, {0, 11, kSsrc}},
       {10, 11}, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    for (const Arrival& a : c.arrivals) {
      if (a.port == 0) {
        send(a.seq, a.ssrc);
      } else {
        sendFrom(a.port, a.seq, a.ssrc);
      }
    }
    p_->flushRTPPacketsQueue();
    EXPECT_EQ(stream(), streamOf(c.delivered)) << c.what;
    EXPECT_EQ(stats().probationDiscards, c.probationDiscards) << c.what;
    EXPECT_EQ(stats().lost, 0) << c.what;
  }
}

TEST_F(ParserAdmission, WithProbationOfOneTheFirstPacketLocks) {
  ASSERT_EQ(p_->setSourceProbation(1), 0);
  EXPECT_EQ(p_->setSourceProbation(3), -1);
  EXPECT_EQ(send(7), 0);
  EXPECT_EQ(peer().ssrc(), kSsrc);
  EXPECT_EQ(stream(), streamOf({7}));
}

// A stream of one packet: at the end the lone candidate is delivered, not stranded.
TEST_F(ParserAdmission, TheEndDeliversALoneCandidate) {
  send(3);
  p_->flushRTPPacketsQueue();
  EXPECT_EQ(stream(), streamOf({3}));
}

TEST_F(ParserAdmission, PayloadLongerThanASlotIsInvalid) {
  lockAt(1);
  LogCapture log;
  EXPECT_EQ(send(3, kSsrc, 33, android::RTP_PAYLOAD_SIZE + 1), -2);  // would be queued
  EXPECT_EQ(log.count("RTPParser:Dropping packet with sequence number 3: 1317 payload bytes are "
                      "more than 1316"),
            1u);
  EXPECT_EQ(stats().invalidPackets, 1);
  EXPECT_TRUE(peer().queueEmpty());
  EXPECT_EQ(send(2, kSsrc, 33, android::RTP_PAYLOAD_SIZE), 0);
  EXPECT_EQ(p_->getNumBytesAvailable(), 2 * kLen + 1316);
}

// Where one packet goes, against the next expected number (RFC 3550 A.1 windows: up to 3000
// ahead is a gap, up to 100 behind is late, anything else a jump held for confirmation).
TEST_F(ParserAdmission, SequenceOutcomesAgainstTheExpectedNumber) {
  struct Case {
    const char* what;
    uint16_t last;
    uint16_t seq;
    int result;
    bool appended, queued;
    int64_t outOfOrder, late, duplicates;
  };
  const Case cases[] = {
      {"next", 100, 101, 0, true, false, 0, 0, 0},
      {"a copy of the last", 100, 100, -1, false, false, 1, 0, 1},
      {"older, never seen: late", 100, 98, -1, false, false, 1, 1, 0},
      {"gap", 100, 105, 0, false, true, 0, 0, 0},
      {"2999 ahead is a gap", 100, 3100, 0, false, true, 0, 0, 0},
      {"3000 ahead is held as a jump", 100, 3101, 0, false, false, 0, 0, 0},
      {"100 behind is late", 100, 1, -1, false, false, 1, 1, 0},
      {"101 behind is held as a jump", 100, 0, 0, false, false, 0, 0, 0},
      {"wrap: 0 after 65535", 65535, 0, 0, true, false, 0, 0, 0},
      {"wrap: 65535 again", 65535, 65535, -1, false, false, 1, 0, 1},
      {"wrap: 65530 is late", 2, 65530, -1, false, false, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    lockAt(c.last);
    LogCapture log;
    const long long before = p_->getNumBytesAvailable();
    EXPECT_EQ(send(c.seq), c.result) << c.what;
    EXPECT_EQ(p_->getNumBytesAvailable() > before, c.appended) << c.what;
    EXPECT_EQ(!peer().queueEmpty(), c.queued) << c.what;
    EXPECT_EQ(peer().lastSeqNum(), c.appended ? c.seq : c.last) << c.what;
    const android::RTPStatistics s = stats();
    EXPECT_EQ(s.outOfOrderPackets, c.outOfOrder) << c.what;
    EXPECT_EQ(s.late, c.late) << c.what;
    EXPECT_EQ(s.duplicates, c.duplicates) << c.what;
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

// Arrival orders after the lock at 1, 2, against the stream they must give and the counters.
TEST_F(ParserAdmission, ReorderReleaseTable) {
  struct Case {
    const char* what;
    std::vector<uint16_t> arrivals;
    std::vector<uint16_t> delivered;  // after the lock's 1, 2
    int64_t lost, late, reordered, duplicates;
    std::vector<uint16_t> stillQueued;  // front (latest) to back, before the end
  };
  std::vector<uint16_t> upTo21, upTo22, upTo23, gapAt10;
  for (uint16_t s = 4; s <= 21; ++s) upTo21.push_back(s);  // 18 queued behind 3
  for (uint16_t s = 4; s <= 22; ++s) upTo22.push_back(s);  // 19 queued
  for (uint16_t s = 4; s <= 23; ++s) upTo23.push_back(s);  // 20: the gap is given up
  for (uint16_t s = 4; s <= 24; ++s) {
    if (s != 10) gapAt10.push_back(s);
  }
  auto with = [](std::vector<uint16_t> v, std::vector<uint16_t> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  auto range = [](uint16_t from, uint16_t to) {
    std::vector<uint16_t> v;
    for (uint16_t s = from; s != static_cast<uint16_t>(to + 1); ++s) v.push_back(s);
    return v;
  };
  const Case cases[] = {
      {"swaps right after each release", {4, 3, 6, 5, 8, 7}, range(3, 8), 0, 0, 3, 0, {}},
      {"a late swap partner releases at once", {3, 5, 4}, range(3, 5), 0, 0, 1, 0, {}},
      {"two gaps inside 20", {4, 5, 6, 8, 9, 7, 3}, range(3, 9), 0, 0, 2, 0, {}},
      {"the gap filled as the 19th arrival", with(upTo21, {3}), range(3, 21), 0, 0, 1, 0, {}},
      {"the gap filled as the 20th arrival", with(upTo22, {3}), range(3, 22), 0, 0, 1, 0, {}},
      {"a full queue gives up the front gap", with(upTo23, {3}), range(4, 23), 1, 1, 0, 0, {}},
      {"a full queue stops at the next gap", with(gapAt10, {10}), range(4, 24), 1, 0, 1, 0, {}},
      {"the next gap keeps waiting", gapAt10, range(4, 9), 1, 0, 0, 0, range(11, 24)},
      {"copies of queued and of released packets", {4, 4, 3, 3, 4}, range(3, 4), 0, 0, 1, 3, {}},
  };
  for (const Case& c : cases) {
    SetUp();
    lockAt(2);
    for (uint16_t s : c.arrivals) send(s);
    std::vector<uint16_t> queued = peer().queuedSeqs();
    std::reverse(queued.begin(), queued.end());
    EXPECT_EQ(queued, c.stillQueued) << c.what;
    EXPECT_EQ(stream(), streamOf(with({1, 2}, c.delivered))) << c.what;
    const android::RTPStatistics s = stats();
    EXPECT_EQ(s.lost, c.lost) << c.what;
    EXPECT_EQ(s.droppedPackets, c.lost) << c.what;
    EXPECT_EQ(s.late, c.late) << c.what;
    EXPECT_EQ(s.reordered, c.reordered) << c.what;
    EXPECT_EQ(s.duplicates, c.duplicates) << c.what;
  }
}

TEST_F(ParserAdmission, ReleaseAcrossTheWrap) {
  lockAt(65534);
  send(0);
  send(65535);
  send(2);
  send(1);
  EXPECT_EQ(stream(), streamOf({65533, 65534, 65535, 0, 1, 2}));
  EXPECT_EQ(stats().lost, 0);
  EXPECT_EQ(stats().reordered, 2);
}

// Over many seeded orders with loss, swaps, short delays and copies, the stream is exactly the
// packets sent minus the ones dropped, in sequence order, and `lost` is the number dropped.
TEST_F(ParserAdmission, RandomImpairmentsGiveTheSentStreamMinusTheDrops) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SetUp();
    std::mt19937 rng(seed);
    const uint16_t first = static_cast<uint16_t>(rng());
    const int count = 3000;
    std::vector<uint16_t> sent, kept;
    for (int i = 0; i < count; ++i) sent.push_back(static_cast<uint16_t>(first + i));
    // Drops inside the stream only: a drop before the first or after the last arrival is no gap.
    std::vector<uint16_t> order;
    int64_t dropped = 0;
    int64_t copies = 0;
    for (int i = 0; i < count; ++i) {
      const bool edge = i < 2 || i == count - 1;
      if (!edge && rng() % 100 < 2) {
        ++dropped;
        continue;
      }
      kept.push_back(sent[i]);
      order.push_back(sent[i]);
      if (!edge && rng() % 100 < 2) {
        order.push_back(sent[i]);
        ++copies;
      }
    }
    // Swaps and delays of up to 6 places, never of the first two or the last.
    for (size_t i = 2; i + 8 < order.size(); ++i) {
      const unsigned r = rng() % 100;
      if (r < 3) std::swap(order[i], order[i + 1]);
      if (r >= 3 && r < 5) std::rotate(order.begin() + i, order.begin() + i + 1,
                                       order.begin() + i + 2 + rng() % 6);
    }
    for (uint16_t s : order) send(s);
    p_->flushRTPPacketsQueue();
    const std::vector<uint8_t> want = streamOf(kept);
    const std::vector<uint8_t> got = stream();
    ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    ASSERT_TRUE(diff.first == got.end())
        << "seed " << seed << ": first wrong byte at offset " << (diff.first - got.begin());
    const android::RTPStatistics s = stats();
    EXPECT_EQ(s.lost, dropped) << "seed " << seed;
    EXPECT_EQ(s.late, 0) << "seed " << seed;
    EXPECT_EQ(s.duplicates, copies) << "seed " << seed;
  }
}

TEST_F(ParserAdmission, ForeignSourceIsInvalidWhateverItsNumber) {
  lockAt(10);
  LogCapture log;
  EXPECT_EQ(send(11, 0x99), -2);
  EXPECT_EQ(send(5000, 0x99), -2);
  EXPECT_EQ(log.count("RTPParser:Discarding packet as SSRC id is not matching.SSRC id is "
                      "287454020 but received 153"),
            1u)
      << "the second line of the kind within a second is held back";
  EXPECT_EQ(stats().invalidPackets, 2);
  EXPECT_EQ(peer().ssrc(), kSsrc);
  EXPECT_EQ(send(11), 0);
}

// Any datagram may claim the stream's SSRC; only the locked sender's are admitted.
TEST_F(ParserAdmission, OtherSendersAreRefusedEvenWithTheStreamsSsrc) {
  sendFrom(5000, 10);
  sendFrom(5000, 11);
  LogCapture log;
  EXPECT_EQ(sendFrom(6000, 12), -2);
  EXPECT_EQ(sendFrom(6000, 13), -2);
  EXPECT_EQ(stats().foreignSenderPackets, 2);
  EXPECT_EQ(log.count("RTPDataSource:Discarded 1 datagrams from 127.0.0.1:6000; the stream comes "
                      "from 127.0.0.1:5000"),
            1u);
  EXPECT_EQ(sendFrom(5000, 12), 0);
  EXPECT_EQ(stream(), streamOf({10, 11, 12}));
}

// Fault guarded: the guard tested each packet as if appended at the tail, so a queued burst
// passed whole and its release overwrote bytes no reader had read.
TEST_F(ParserAdmission, OverwriteGuardCountsWhatIsQueued) {
  p_ = makeParser(200);
  lockAt(2);  // offsets 0..39
  std::vector<uint8_t> out(20);
  ASSERT_EQ(p_->read(0, out.data(), 10), 10);  // maxReadOffset 9
  for (uint16_t s = 4; s <= 11; ++s) send(s);  // 8 x 20 = 160 bytes queued behind 3
  LogCapture log;
  // Alone it would fit (39 + 20 - 9 < 200), but not after what waits before it.
  EXPECT_EQ(send(12), 0);
  EXPECT_EQ(log.count("RTPDataSource:Demuxer is too slow in reading. Discarding RTP "
                      "packets.maximum offset read 9, Max offset available 39"),
            1u);
  EXPECT_EQ(stats().overwriteDiscards, 1);
  ASSERT_EQ(p_->read(10, out.data(), 20), 20);  // maxReadOffset 29
  send(3);
  p_->flushRTPPacketsQueue();
  // 12 was refused: its number is used up, and it counts nowhere else.
  const android::RTPStatistics s = stats();
  EXPECT_EQ(s.lost + s.late + s.outOfOrderPackets + s.invalidPackets, 0);
  EXPECT_EQ(s.overwriteDiscards, 1);
  std::vector<uint16_t> want;
  for (uint16_t q = 1; q <= 11; ++q) want.push_back(q);
  const std::vector<uint8_t> whole = streamOf(want);
  ASSERT_EQ(p_->getNumBytesAvailable(), static_cast<long long>(whole.size()));
  // Every unread byte is still held, and every byte the ring claims is the stream's byte there.
  RTPParserTestPeer pe = peer();
  EXPECT_LE(pe.head(), 30);
  for (int64_t x = pe.head(); x <= pe.tail(); ++x) {
    ASSERT_EQ(ringBytes(p_.get(), x, 1)[0], whole[static_cast<size_t>(x)]) << "offset " << x;
  }
}

// A reader that stalls for longer than the sequence space: the refused packets consume their
// numbers, so nothing becomes "out of order" and nothing is counted lost.
TEST_F(ParserAdmission, AStallLongerThanTheSequenceSpaceLosesNothingElse) {
  p_ = makeParser(1000);
  lockAt(2);
  std::vector<uint8_t> out(10);
  ASSERT_EQ(p_->read(0, out.data(), 10), 10);  // maxReadOffset 9
  uint16_t s = 3;
  for (int i = 0; i < 70000; ++i, ++s) send(s, kSsrc, 33, 100);
  android::RTPStatistics st = stats();
  EXPECT_EQ(st.overwriteDiscards, 70000 - 9);  // the first 9 still fitted
  EXPECT_EQ(st.lost + st.outOfOrderPackets + st.late, 0);
  ASSERT_EQ(p_->read(10, out.data(), 10), 10);
  const long long before = p_->getNumBytesAvailable();
  ASSERT_EQ(p_->read(before - 1, out.data(), 1), 1);  // the reader catches up
  EXPECT_EQ(send(s, kSsrc, 33, 100), 0);
  EXPECT_EQ(p_->getNumBytesAvailable(), before + 100);
}

// Fault guarded: one spoofed datagram 30 000 ahead was taken as later, and every real packet
// after it was refused as out of order.
TEST_F(ParserAdmission, AJumpIsTakenOnlyWhenTheNextPacketConfirmsIt) {
  lockAt(2);
  LogCapture log;
  EXPECT_EQ(send(30002), 0);  // held
  for (uint16_t s = 3; s <= 6; ++s) EXPECT_EQ(send(s), 0);
  EXPECT_EQ(stats().sequenceJumps, 1);
  EXPECT_EQ(log.count("RTPParser:Dropping packet with sequence number 30002: a jump from 2 that "
                      "the next packet did not confirm"),
            1u);
  // An encoder restart: the new numbering confirmed by the next packet, nothing counted lost.
  EXPECT_EQ(send(40000), 0);
  EXPECT_EQ(send(40001), 0);
  EXPECT_EQ(send(40002), 0);
  EXPECT_EQ(log.count("RTPParser:Sequence numbers jumped from 6 to 40000; following the new "
                      "numbering"),
            1u);
  EXPECT_EQ(stream(), streamOf({1, 2, 3, 4, 5, 6, 40000, 40001, 40002}));
  EXPECT_EQ(stats().lost, 0);
  EXPECT_EQ(stats().sequenceJumps, 1);
}

class ParserSourceTakeover : public ParserAdmission {
 protected:
  void SetUp() override {
    MM_Test_UseFakeClock(true);
    MM_Test_SetClock(10000);
    ParserAdmission::SetUp();
  }
  void TearDown() override { MM_Test_UseFakeClock(false); }
};

// A sender heard while the locked one went on sending is a second sender, not a restart: it
// waits out the whole timeout (a restart is followed sooner: parser_source_restart_test.cpp).
TEST_F(ParserSourceTakeover, ASecondSenderTakesOverOnlyAfterTheTimeout) {
  p_->setSourceTimeout(2000);
  sendFrom(5000, 10);
  sendFrom(5000, 11);
  EXPECT_EQ(sendFrom(7000, 899, 0x77), -2) << "the first is still live";
  sendFrom(5000, 13);  // queued behind the missing 12
  MM_Test_AdvanceClock(1999);
  EXPECT_EQ(sendFrom(7000, 900, 0x77), -2) << "silent for less than the timeout";
  MM_Test_AdvanceClock(1);
  LogCapture log;
  EXPECT_EQ(sendFrom(7000, 901, 0x77), 0);  // probation
  EXPECT_EQ(sendFrom(7000, 902, 0x77), 0);  // takes over
  EXPECT_EQ(sendFrom(5000, 14), -2) << "the old sender is now the foreign one";
  EXPECT_EQ(log.count("RTPParser:Source SSRC 287454020 was silent for 2000 ms; following SSRC "
                      "119 from 127.0.0.1:7000"),
            1u);
  // The old source's queued packet is not stranded; the new one goes on from the same offset.
  std::vector<uint8_t> want = streamOf({10, 11, 13});
  const std::vector<uint8_t> next = streamOf({901, 902});
  want.insert(want.end(), next.begin(), next.end());
  EXPECT_EQ(stream(), want);
  const android::RTPStatistics s = stats();
  EXPECT_EQ(s.sourceChanges, 1);
  EXPECT_EQ(s.lost, 1);  // 12 of the old source
  EXPECT_EQ(s.foreignSenderPackets, 3);
  EXPECT_EQ(s.secondSenderPackets, 2);  // 899, and 14 once the new source was live
}

TEST_F(ParserSourceTakeover, WithoutATimeoutTheFirstSourceIsKeptForGood) {
  send(10);
  send(11);
  MM_Test_AdvanceClock(3600000);
  EXPECT_EQ(send(900, 0x77), -2);
  EXPECT_EQ(send(901, 0x77), -2);
  EXPECT_EQ(stats().sourceChanges, 0);
  EXPECT_EQ(peer().ssrc(), kSsrc);
}

// One line per kind at once, then at most one a second, which says how many it stands for.
TEST_F(ParserSourceTakeover, PerPacketLinesAreRateLimited) {
  lockAt(100);
  LogCapture log;
  for (uint16_t s = 90; s < 95; ++s) send(s);  // five late packets
  EXPECT_EQ(log.countPrefix("RTPParser:Out of order packet is received."), 1u);
  EXPECT_EQ(stats().late, 5);
  MM_Test_AdvanceClock(1000);
  send(95);
  EXPECT_EQ(log.count("RTPParser:Out of order packet is received.Previously stored packet "
                      "sequence number is 100, but received 95 (4 more like it not shown)"),
            1u);
}

TEST_F(ParserAdmission, StatisticsEveryThousandthCallBeforeItsDatagram) {
  lockAt(2);
  LogCapture log;
  unsigned char junk[3] = {0};
  for (int i = 3; i < 1000; ++i) p_->processRTPPacket(junk, 3);
  log.clear();
  p_->processRTPPacket(junk, 3);  // the 1000th
  const std::vector<std::string> texts = log.texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "RTPParser:statistics:totalpackets 1000, packets dropped 0, out of orderPackets 0, "
            "InvalidPackets 997");
  EXPECT_EQ(texts[1], "RTPParser:head offset 0,tail offser 39");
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
