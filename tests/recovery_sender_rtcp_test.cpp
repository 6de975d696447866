// Recovery mode against a sender that may not speak RTCP, and the queue sized from the measured
// packet rate: on the fake clock, judged by the ring's bytes against the sent stream minus what
// never came, and by the log lines a user sees.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "parser_test_support.h"

namespace {

using namespace parser_test;
using android::RTPStatistics;

constexpr uint32_t kSsrc = 0x2a2a0000;
constexpr uint32_t kRtxSsrc = kSsrc | 1;
constexpr int kRtcpPort = 5005;
constexpr int64_t kStartUs = 1000000;  // FakeClock's start

std::vector<uint8_t> payloadOf(uint16_t seq) {
  std::vector<uint8_t> p(188);
  for (size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<uint8_t>(seq * 11 + i * 7 + (seq >> 8));
  return p;
}

std::vector<uint8_t> streamOf(uint16_t first, uint16_t end, const std::set<uint16_t>& missing) {
  std::vector<uint8_t> out;
  for (uint16_t s = first; s != end; ++s) {
    if (missing.count(s) != 0)
      continue;
    const std::vector<uint8_t> p = payloadOf(s);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A parser as the receiver sets it up behind its RTCP socket.
ParserPtr receiverParser(uint32_t bufferMs, uint32_t memoryLimit, uint32_t reorderTimeoutMs) {
  ParserPtr p = makeParser(8u << 20);
  EXPECT_EQ(p->setSourceProbation(1), 0);
  EXPECT_EQ(p->enableRecovery(bufferMs, memoryLimit), 0);
  p->awaitSenderRtcp(reorderTimeoutMs, kRtcpPort);
  return p;
}

// Packet `seq` at kStartUs + seq * spacingUs, then the timer as the worker runs it.
void sendAt(RTPParser* p, uint16_t seq, int64_t spacingUs, uint32_t ssrc = kSsrc) {
  MM_Test_SetClockUs(kStartUs + static_cast<int64_t>(seq) * spacingUs);
  feed(p, datagram(seq, payloadOf(seq), ssrc, seq * 900u));
  p->expireRecoveryGaps();
}

enum class Heard { NEVER, SENDER_REPORT, RETRANSMISSION, RTCP_AFTER_THE_WARNING };

// The fault: with no RTCP from the sender (a plain RTP sender, or P+1 blocked), every gap held
// the stream for the whole recovery buffer (3 s), though nothing could be asked for.
TEST(RecoverySenderRtcp, gap_without_sender_rtcp_does_not_stall_for_the_buffer) {
  struct Case {
    const char* name;
    Heard heard;
  };
  const Case cases[] = {
      {"no RTCP: given up at the reorder timeout", Heard::NEVER},
      {"an SR in the first second: the buffer", Heard::SENDER_REPORT},
      {"a retransmission in the first second: the buffer", Heard::RETRANSMISSION},
      {"RTCP after the warning: the buffer again", Heard::RTCP_AFTER_THE_WARNING},
  };
  constexpr int64_t kSpacingUs = 10000;  // 100 pkt/s: 20 packets behind a gap take 200 ms
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    LogCapture log;
    ParserPtr p = receiverParser(3000, 16u << 20, 100);
    std::set<uint16_t> missing;
    for (uint16_t s = 0; s < 120; ++s) {
      if (s == 50 && c.heard == Heard::RETRANSMISSION)
        continue;  // comes back as a retransmission at once
      sendAt(p.get(), s, kSpacingUs);
      if (s == 51 && c.heard == Heard::RETRANSMISSION)
        feed(p.get(), datagram(50, payloadOf(50), kRtxSsrc));
      if (s == 50 && c.heard == Heard::SENDER_REPORT)
        p->noteSenderRtcp();
      if (s == 110 && c.heard == Heard::RTCP_AFTER_THE_WARNING)
        p->noteSenderRtcp();
    }
    // 120 is lost; 121 shows the gap at 1.21 s.
    sendAt(p.get(), 121, kSpacingUs);
    const int64_t foundUs = kStartUs + 121 * kSpacingUs;
    const bool heard = c.heard != Heard::NEVER;
    EXPECT_EQ(p->nextRecoveryGiveUpUs(), foundUs + (heard ? 3000000 : 100000));
    MM_Test_SetClockUs(foundUs + 99999);
    EXPECT_EQ(p->expireRecoveryGaps(), 0);
    MM_Test_SetClockUs(foundUs + 100000);
    EXPECT_EQ(p->expireRecoveryGaps(), heard ? 0 : 1);
    if (heard) {
      // Its retransmission, 400 ms on, is in time.
      MM_Test_SetClockUs(foundUs + 400000);
      feed(p.get(), datagram(120, payloadOf(120), kRtxSsrc));
    } else {
      missing.insert(120);
    }
    // A wider gap: 122..169 never come.
    for (uint16_t s = 170; s < 180; ++s)
      sendAt(p.get(), s, kSpacingUs);
    for (uint16_t s = 122; s < 170; ++s)
      missing.insert(s);
    MM_Test_SetClockUs(kStartUs + 170 * kSpacingUs + 100000);
    EXPECT_EQ(p->expireRecoveryGaps(), heard ? 0 : 1);
    MM_Test_SetClockUs(kStartUs + 170 * kSpacingUs + 3000000);
    p->expireRecoveryGaps();
    EXPECT_EQ(ringStream(p.get()), streamOf(0, 180, missing));
    const RTPStatistics s = statsOf(p.get());
    EXPECT_EQ(s.lost, static_cast<int64_t>(missing.size()));
    EXPECT_EQ(s.senderRtcpPackets,
              c.heard == Heard::SENDER_REPORT || c.heard == Heard::RTCP_AFTER_THE_WARNING ? 1 : 0);
    if (!heard) {
      EXPECT_EQ(s.recoveryLongestWaitUs, 100000);
    }
  }
}

// The warning a user of `recv --rist` sees: once, after a second of media, saying what to check
// and how long gaps wait now; none when the sender's RTCP came.
TEST(RecoverySenderRtcp, NoRtcpWarningComesOnceAfterASecondOfMediaAndSaysWhatToCheck) {
  const std::string check =
      "RTPParser:No RTCP from the sender after 1 s of media: check that it sends RTCP to port "
      "5005 (the RTP port + 1) and that nothing blocks that port; a plain RTP sender sends none. "
      "Nothing can be asked for again, so gaps are given up ";
  struct Case {
    uint32_t reorderTimeoutMs;
    bool senderReport;
    const char* hold;  // null: no warning
  };
  const Case cases[] = {
      {100, false, "after the reorder timeout (100 ms)"},
      {0, false, "once 20 packets wait behind them"},
      {100, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reorderTimeoutMs);
    FakeClock clock;
    LogCapture log;
    ParserPtr p = receiverParser(3000, 16u << 20, c.reorderTimeoutMs);
    if (c.senderReport)
      p->noteSenderRtcp();
    for (uint16_t s = 0; s < 100; ++s)
      sendAt(p.get(), s, 10000);
    EXPECT_EQ(log.countPrefix("RTPParser:No RTCP from the sender"), 0u) << "0.99 s of media";
    for (uint16_t s = 100; s < 300; ++s)
      sendAt(p.get(), s, 10000);
    if (c.hold == nullptr) {
      EXPECT_EQ(log.countPrefix("RTPParser:No RTCP from the sender"), 0u);
      continue;
    }
    EXPECT_EQ(log.count(check + c.hold), 1u);
    EXPECT_EQ(log.levelOf(check + c.hold), MM_LOG_LEVEL_WARNING);
    if (c.reorderTimeoutMs != 0)
      continue;
    // The plain window's other rule: the 20th packet behind a gap gives it up.
    for (uint16_t s = 301; s < 320; ++s)
      sendAt(p.get(), s, 10000);
    EXPECT_EQ(statsOf(p.get()).recoveryBufferFill, 19);
    sendAt(p.get(), 320, 10000);
    EXPECT_EQ(statsOf(p.get()).recoveryBufferFill, 0);
    EXPECT_EQ(ringStream(p.get()), streamOf(0, 321, {300}));
  }
}

// The fault: `--buffer 60000` was taken silently while the queue held about 12,000 packets.
// Once the rate is measured, a buffer the slots cannot hold says so with both figures.
TEST(RecoveryQueueSizing, a_buffer_the_bound_caps_is_not_taken_silently) {
  struct Case {
    uint32_t bufferMs;
    uint32_t memoryLimit;
    int64_t spacingUs;
    int64_t slotsInUse;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {60000, 16u << 20, 500, 12520,
       "RTPParser:A recovery buffer of 60000 ms needs about 120000 packets at 2000 pkt/s; the "
       "queue holds at most 12520 (memory bound 16 MB): recovery covers about 6260 ms"},
      {60000, 20u << 19, 500, 7825,
       "RTPParser:A recovery buffer of 60000 ms needs about 120000 packets at 2000 pkt/s; the "
       "queue holds at most 7825 (memory bound 10 MB): recovery covers about 3912 ms"},
      {20000, 100u << 20, 500, 32768,
       "RTPParser:A recovery buffer of 20000 ms needs about 40000 packets at 2000 pkt/s; the "
       "queue holds at most 32768 (half the 16-bit numbering): recovery covers about 16384 ms"},
      {1000, 16u << 20, 50, 10000,
       "RTPParser:A recovery buffer of 1000 ms needs about 20000 packets at 20000 pkt/s; the "
       "queue holds at most 10000 (taken for at most 10000 pkt/s): recovery covers about 500 "
       "ms"},
      // Room enough: the queue uses the buffer's packets at the rate, and half again.
      {1000, 16u << 20, 500, 2000 + 1000 + 64, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferMs);
    FakeClock clock;
    LogCapture log;
    ParserPtr p = makeParser(8u << 20);
    ASSERT_EQ(p->setSourceProbation(1), 0);
    ASSERT_EQ(p->enableRecovery(c.bufferMs, c.memoryLimit), 0);
    const int perSecond = static_cast<int>(1000000 / c.spacingUs);
    for (int i = 0; i <= 2 * perSecond; ++i) {
      MM_Test_SetClockUs(kStartUs + i * c.spacingUs);
      const uint16_t s = static_cast<uint16_t>(i);
      feed(p.get(), datagram(s, payloadOf(s), kSsrc));
    }
    const RTPStatistics s = statsOf(p.get());
    EXPECT_EQ(s.measuredPacketRate, perSecond);
    EXPECT_EQ(s.recoveryQueueSlots, c.slotsInUse);
    if (c.warning != nullptr) {
      EXPECT_EQ(log.count(c.warning), 1u) << "once, though measured twice";
      EXPECT_EQ(log.levelOf(c.warning), MM_LOG_LEVEL_WARNING);
    } else {
      EXPECT_EQ(log.countPrefix("RTPParser:A recovery buffer of"), 0u);
    }
  }
}

// The circle is trimmed to the measured rate while a gap is held across its end, and widened
// again when the rate rises: every packet held comes out, in order, once its gap is filled.
TEST(RecoveryQueueSizing, PacketsHeldAcrossAResizeComeOutInOrder) {
  FakeClock clock;
  ParserPtr p = makeParser(8u << 20);
  ASSERT_EQ(p->setSourceProbation(1), 0);
  // 90 ms at the ceiling rate: 900 slots; at 1000 pkt/s it needs 90, so 90 + 45 + 64 = 199.
  ASSERT_EQ(p->enableRecovery(90, 16u << 20), 0);
  EXPECT_EQ(statsOf(p.get()).recoveryQueueSlots, 900);
  int64_t now = kStartUs;
  auto send = [&](uint16_t s, uint32_t ssrc) {
    MM_Test_SetClockUs(now);
    feed(p.get(), datagram(s, payloadOf(s), ssrc));
  };
  // 1000 pkt/s; 850 lost, held behind from 0.851 s to past the measurement at 1 s, so the
  // held span (850..1000) runs across the end of the 900-slot circle.
  uint16_t seq = 0;
  for (; seq <= 1010; ++seq, now += 1000) {
    if (seq != 850)
      send(seq, kSsrc);
  }
  // 999 packets in the first second (850 missing): 89 + 44 + 64.
  EXPECT_EQ(statsOf(p.get()).recoveryQueueSlots, 197);
  EXPECT_EQ(statsOf(p.get()).recoveryBufferFill, 160);
  send(850, kRtxSsrc);
  EXPECT_EQ(statsOf(p.get()).recoveryBufferFill, 0);
  // About 4000 pkt/s from 1.011 s; 4887 (at 1.980 s) is held over the widening at 2 s (4967).
  const uint16_t lost = 4887;
  for (; seq < 5100; ++seq, now += 250) {
    if (seq != lost)
      send(seq, kSsrc);
    if (seq == 4980) {
      // 10 + 1 + 3957 - 1 = 3967 packets in the second: 357 + 178 + 64.
      EXPECT_EQ(statsOf(p.get()).recoveryQueueSlots, 599);
      EXPECT_EQ(statsOf(p.get()).recoveryBufferFill, 93);
      send(lost, kRtxSsrc);
    }
  }
  const RTPStatistics s = statsOf(p.get());
  EXPECT_EQ(s.recoveryOverflowGaps, 0);
  EXPECT_EQ(s.lost, 0);
  EXPECT_EQ(ringStream(p.get()), streamOf(0, 5100, {}));
}

}  // namespace
