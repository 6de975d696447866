// Recovery mode in the parser: the deep queue, retransmissions under SSRC | 1, gaps given up
// after the buffer time or when the queue's memory is full. Judged by the ring's bytes against
// the sent stream minus what never came in time, on the fake clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "parser_test_support.h"
#include "repair/RTPRecoveryQueue.h"
#include "repair/RTPRtcp.h"

namespace {

using namespace parser_test;
using android::RTCPNackRange;
using android::RTCPReportBlock;
using android::RTPRecoveryQueue;
using android::RTPStatistics;

constexpr uint32_t kSsrc = 0x2a2a0000;  // even, as the Simple Profile wants
constexpr uint32_t kRtxSsrc = kSsrc | 1;
constexpr size_t kPayload = 188;

std::vector<uint8_t> payloadOf(uint16_t seq) {
  std::vector<uint8_t> p(kPayload);
  for (size_t i = 0; i < kPayload; ++i)
    p[i] = static_cast<uint8_t>(seq * 7 + i * 13 + (seq >> 8));
  return p;
}

ParserPtr recoveryParser(uint32_t bufferMs, uint32_t memoryLimit, unsigned ringBytes) {
  ParserPtr p = makeParser(ringBytes);
  EXPECT_EQ(p->setSourceProbation(1), 0);
  EXPECT_EQ(p->enableRecovery(bufferMs, memoryLimit), 0);
  return p;
}

void send(RTPParser* p, uint16_t seq, uint32_t ssrc) {
  feed(p, datagram(seq, payloadOf(seq), ssrc, seq * 300u));
}

std::vector<uint8_t> streamOf(const std::vector<uint16_t>& seqs) {
  std::vector<uint8_t> out;
  for (uint16_t s : seqs) {
    const std::vector<uint8_t> p = payloadOf(s);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A timeline of arrivals: originals 1 ms apart from 64000 across the wrap, a random share lost
// in bursts of up to four, each lost one retransmitted either well inside the 500 ms buffer or
// well after it; some retransmissions come twice. The outcome does not depend on how the code
// times its give-up: early ones must be in the stream, late ones must not.
TEST(ParserRecovery, RetransmissionsFillTheirGapsAndLateOnesStayOut) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    FakeClock clock;
    std::mt19937 rng(seed);
    const int n = 4000;
    const uint16_t first = 64000;
    ParserPtr p = recoveryParser(500, 16u << 20, 1u << 20);
    struct Arrival {
      int64_t atMs;
      uint16_t seq;
      bool rtx;
    };
    std::vector<Arrival> arrivals;
    std::set<uint16_t> missingForGood;
    int recovered = 0, late = 0, duplicate = 0;
    for (int i = 0; i < n;) {
      const uint16_t seq = static_cast<uint16_t>(first + i);
      // The first and last 10 always arrive: the source locks, and the end is not a gap.
      if (i > 10 && i < n - 10 && rng() % 100 < 3) {
        const int burst = 1 + static_cast<int>(rng() % 4);
        for (int b = 0; b < burst && i < n - 10; ++b, ++i) {
          const uint16_t lost = static_cast<uint16_t>(first + i);
          const bool inTime = rng() % 4 != 0;
          const int64_t delay = static_cast<int64_t>(inTime ? 5 + rng() % 470 : 530 + rng() % 900);
          arrivals.push_back({i + delay, lost, true});
          if (inTime) {
            ++recovered;
            if (rng() % 5 == 0) {
              arrivals.push_back({i + delay + 1 + static_cast<int64_t>(rng() % 50), lost, true});
              ++duplicate;
            }
          } else {
            missingForGood.insert(lost);
            ++late;
          }
        }
        continue;
      }
      arrivals.push_back({i, seq, false});
      ++i;
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });
    size_t next = 0;
    for (int64_t t = 0; next < arrivals.size(); ++t) {
      MM_Test_SetClockUs(1000000 + t * 1000);
      for (; next < arrivals.size() && arrivals[next].atMs == t; ++next) {
        send(p.get(), arrivals[next].seq, arrivals[next].rtx ? kRtxSsrc : kSsrc);
      }
      p->expireRecoveryGaps();
    }
    std::vector<uint16_t> delivered;
    for (int i = 0; i < n; ++i) {
      const uint16_t seq = static_cast<uint16_t>(first + i);
      if (missingForGood.count(seq) == 0)
        delivered.push_back(seq);
    }
    const RTPStatistics s = statsOf(p.get());
    ASSERT_EQ(s.bytesReceived, static_cast<int64_t>(delivered.size() * kPayload))
        << "seed " << seed << " lost " << s.lost << " late " << s.late << " want lost "
        << missingForGood.size();
    ASSERT_EQ(ringStream(p.get()), streamOf(delivered)) << "seed " << seed;
    EXPECT_EQ(s.recoveredPackets, recovered) << "seed " << seed;
    EXPECT_EQ(s.retransmissionsLate, late) << "seed " << seed;
    EXPECT_EQ(s.retransmissionsDuplicate, duplicate) << "seed " << seed;
    EXPECT_EQ(s.retransmissionsReceived, recovered + late + duplicate);
    EXPECT_EQ(s.residualLost, static_cast<int64_t>(missingForGood.size()));
    EXPECT_EQ(s.lost, s.residualLost);
    EXPECT_EQ(s.recoveryBufferFill, 0);
    EXPECT_EQ(s.recoveryOverflowGaps, 0);
  }
}

TEST(ParserRecovery, AGapWaitsTheBufferTimeAfterThePacketBehindItCame) {
  FakeClock clock;
  ParserPtr p = recoveryParser(300, 16u << 20, 1u << 20);
  send(p.get(), 10, kSsrc);
  send(p.get(), 11, kSsrc);
  MM_Test_AdvanceClockUs(50000);
  send(p.get(), 13, kSsrc);  // 12 missing; 13 came at +50 ms
  EXPECT_EQ(p->nextRecoveryDeadlineUs() >= 1050000, true);
  MM_Test_AdvanceClockUs(299000);
  EXPECT_EQ(p->expireRecoveryGaps(), 0) << "1 ms before the buffer time";
  EXPECT_EQ(statsOf(p.get()).recoveryBufferFill, 1);
  MM_Test_AdvanceClockUs(1000);
  EXPECT_EQ(p->expireRecoveryGaps(), 1);
  EXPECT_EQ(ringStream(p.get()), streamOf({10, 11, 13}));
  // Its retransmission now is too late, and is not admitted.
  send(p.get(), 12, kRtxSsrc);
  EXPECT_EQ(ringStream(p.get()), streamOf({10, 11, 13}));
  EXPECT_EQ(statsOf(p.get()).retransmissionsLate, 1);
}

TEST(ParserRecovery, AFullQueueGivesUpItsOldestGapAndCountsIt) {
  FakeClock clock;
  // Memory for the smallest queue the mode makes: 64 packets.
  ParserPtr p = recoveryParser(1000, 64 * RTPRecoveryQueue::SLOT_BYTES, 1u << 20);
  std::vector<uint16_t> want;
  for (uint16_t s = 0; s < 200; ++s) {
    if (s == 5 || s == 6 || s == 40)
      continue;  // never retransmitted
    send(p.get(), s, kSsrc);
    want.push_back(s);
  }
  const RTPStatistics s = statsOf(p.get());
  EXPECT_EQ(s.recoveryOverflowGaps, 2);
  EXPECT_EQ(s.residualLost, 3);
  EXPECT_EQ(ringStream(p.get()), streamOf(want));
  // A retransmission for a gap given up early is late, not admitted.
  send(p.get(), 40, kRtxSsrc);
  EXPECT_EQ(statsOf(p.get()).retransmissionsLate, 1);
  EXPECT_EQ(ringStream(p.get()), streamOf(want));
}

TEST(ParserRecovery, NacksAskForTheGapAndTheReportDescribesIt) {
  FakeClock clock;
  ParserPtr p = recoveryParser(500, 16u << 20, 1u << 20);
  for (uint16_t s = 65530; s != 3; ++s) {
    if (s == 65534 || s == 65535 || s == 1)
      continue;
    send(p.get(), s, kSsrc);
  }
  RTCPNackRange ranges[8];
  uint64_t now = 0;
  MM_Time_GetTimeUs(&now);
  EXPECT_EQ(p->collectNacks(static_cast<int64_t>(now), ranges, 8), 0u) << "inside the grace";
  MM_Test_AdvanceClockUs(20000);
  MM_Time_GetTimeUs(&now);
  ASSERT_EQ(p->collectNacks(static_cast<int64_t>(now), ranges, 8), 2u);
  EXPECT_EQ(ranges[0].start, 65534);
  EXPECT_EQ(ranges[0].extra, 1);
  EXPECT_EQ(ranges[1].start, 1);
  EXPECT_EQ(ranges[1].extra, 0);
  EXPECT_EQ(statsOf(p.get()).nackedPackets, 3);

  RTCPReportBlock block{};
  ASSERT_TRUE(p->fillReportBlock(&block));
  EXPECT_EQ(block.ssrc, kSsrc);
  EXPECT_EQ(block.extendedHighestSeq, 0x10002u) << "one cycle past the wrap";
  EXPECT_EQ(block.cumulativeLost, 0) << "nothing given up yet";
  send(p.get(), 1, kRtxSsrc);
  MM_Test_AdvanceClockUs(600000);
  p->expireRecoveryGaps();
  ASSERT_TRUE(p->fillReportBlock(&block));
  EXPECT_EQ(block.cumulativeLost, 2);
  EXPECT_EQ(ringStream(p.get()), streamOf({65530, 65531, 65532, 65533, 0, 1, 2}));
}

TEST(ParserRecovery, RetransmissionsNeverLockASourceOrComeFromAnotherSender) {
  FakeClock clock;
  ParserPtr p = recoveryParser(500, 16u << 20, 1u << 20);
  send(p.get(), 7, kRtxSsrc);
  EXPECT_EQ(p->getLockedSsrc(), -1);
  EXPECT_EQ(statsOf(p.get()).invalidPackets, 1);
  send(p.get(), 7, kSsrc);
  send(p.get(), 9, kSsrc);
  // SSRC | 1 from another address is a foreign sender's, not a retransmission.
  sockaddr_storage other{};
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&other);
  in->sin_family = AF_INET;
  in->sin_port = htons(4000);
  sockaddr_storage locked = other;
  reinterpret_cast<sockaddr_in*>(&locked)->sin_port = htons(5000);
  ParserPtr q = recoveryParser(500, 16u << 20, 1u << 20);
  std::vector<uint8_t> d = datagram(1, payloadOf(1), kSsrc);
  q->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &locked);
  d = datagram(3, payloadOf(3), kSsrc);
  q->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &locked);
  d = datagram(2, payloadOf(2), kRtxSsrc);
  q->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &other);
  EXPECT_EQ(statsOf(q.get()).retransmissionsReceived, 0);
  EXPECT_EQ(statsOf(q.get()).foreignSenderPackets, 1);
  d = datagram(2, payloadOf(2), kRtxSsrc);
  q->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &locked);
  EXPECT_EQ(ringStream(q.get()), streamOf({1, 2, 3}));
}

// Fault guarded: a plain sender whose SSRC happened to be odd (FFmpeg picks one at random) had
// every packet refused in recovery mode, as if its stream were retransmissions.
TEST(ParserRecovery, APlainStreamUnderAnOddSsrc_is_taken_after_a_run_in_sequence) {
  FakeClock clock;
  constexpr uint32_t kOdd = 0x2a2a0003;
  ParserPtr p = recoveryParser(500, 16u << 20, 1u << 20);
  // A few stray retransmissions, out of sequence, never make a source.
  for (uint16_t seq : {40, 44, 41, 47})
    send(p.get(), seq, kOdd);
  EXPECT_EQ(p->getLockedSsrc(), -1);
  std::vector<uint16_t> taken;
  for (uint16_t seq = 100; seq < 160; ++seq) {
    send(p.get(), seq, kOdd);
    if (p->getLockedSsrc() != -1)
      taken.push_back(seq);
  }
  EXPECT_EQ(p->getLockedSsrc(), static_cast<int64_t>(kOdd));
  // The 16th in sequence makes it a candidate, which locks it (this fixture's probation is 1).
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.front(), 100 + 15);
  std::vector<uint16_t> want;
  for (uint16_t seq = 100 + 15; seq < 160; ++seq)
    want.push_back(seq);
  EXPECT_EQ(ringStream(p.get()), streamOf(want));
  // Its SSRC | 1 is itself: its packets are the stream, none a retransmission.
  EXPECT_EQ(statsOf(p.get()).retransmissionsReceived, 0);
  EXPECT_EQ(statsOf(p.get()).invalidPackets, 4 + 15);
}

TEST(ParserRecovery, RefusesAZeroBufferAndASecondStart) {
  LogCapture log;
  ParserPtr p = makeParser(1u << 16);
  EXPECT_EQ(p->enableRecovery(0, 1u << 20), android::RTP_ERROR);
  EXPECT_FALSE(p->isRecoveryEnabled());
  EXPECT_TRUE(log.contains("RTPParser:recovery refused: a buffer of 0 ms"));
  // Once on, it stays: readers of the statistics may hold its state.
  EXPECT_EQ(p->enableRecovery(500, 1u << 20), 0);
  EXPECT_EQ(p->enableRecovery(500, 1u << 20), android::RTP_ERROR);
  EXPECT_TRUE(log.contains("RTPParser:recovery refused: it is on already"));
}

}  // namespace
