// One order for every datagram, whatever the reception mode: the sequence rules (RFC 3550 A.1),
// a new epoch that every stage hears, and rebuilt packets that enter behind source selection.
// Each case guards a fault that one mode had and the others did not. Judged by the ring's bytes
// against the stream that was sent, less what was really lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "FecStreams.h"
#include "mm_test.h"
#include "parser_test_support.h"
#include "repair/RTPRtcp.h"

namespace {

using namespace parser_test;
using android::RTCPNackRange;
using android::RTPStatistics;

constexpr uint32_t kSsrc = 0x2a2a0000;  // even: a retransmission stream would be kSsrc | 1

enum class Mode { PLAIN, RECOVERY, FEC, FEC_AND_RECOVERY };

const char* nameOf(Mode m) {
  switch (m) {
    case Mode::PLAIN:
      return "plain";
    case Mode::RECOVERY:
      return "recovery";
    case Mode::FEC:
      return "FEC";
    case Mode::FEC_AND_RECOVERY:
      return "FEC and recovery";
  }
  return "?";
}

constexpr Mode kModes[] = {Mode::PLAIN, Mode::RECOVERY, Mode::FEC, Mode::FEC_AND_RECOVERY};

// Payloads that tell apart the packets of two sessions that use the same numbers.
std::vector<uint8_t> payloadOf(uint16_t seq, int session) {
  std::vector<uint8_t> p(188);
  for (size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<uint8_t>(seq * 7 + i * 13 + (seq >> 8) + session * 101);
  return p;
}

std::vector<uint8_t> packetOf(uint16_t seq, int session, uint32_t ssrc = kSsrc) {
  return datagram(seq, payloadOf(seq, session), ssrc, seq * 300u);
}

ParserPtr parserFor(Mode m) {
  ParserPtr p = makeParser(1u << 22);
  if (m == Mode::RECOVERY || m == Mode::FEC_AND_RECOVERY) {
    EXPECT_EQ(p->enableRecovery(1000, 16u << 20), 0);
  }
  if (m == Mode::FEC || m == Mode::FEC_AND_RECOVERY) {
    EXPECT_EQ(p->enableFec(500, 16u << 20), 0);
  }
  return p;
}

struct Sent {
  uint16_t seq;
  int session;
};

std::vector<uint8_t> streamOf(const std::vector<Sent>& sent) {
  std::vector<uint8_t> out;
  for (const Sent& s : sent) {
    const std::vector<uint8_t> p = payloadOf(s.seq, s.session);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::vector<Sent> run(uint16_t first, size_t n, int session) {
  std::vector<Sent> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back({static_cast<uint16_t>(first + i), session});
  return out;
}

void append(std::vector<Sent>* to, const std::vector<Sent>& more) {
  to->insert(to->end(), more.begin(), more.end());
}

// Fault: recovery and FEC modes skipped the jump rule. A sender that restarted behind its old
// numbers under the same SSRC had 300 of its 400 packets refused as late; one stray packet
// 20,000 ahead made 200 real packets late and counted 10,001 lost. Every repair stage must give
// exactly the new stream less its drops after a new numbering or a new source.
TEST(ParserPipeline, EveryModeFollowsARestartAndIgnoresAStray_not_refusing_as_late) {
  struct Arrival {
    uint16_t seq;
    int session;
    uint16_t port;  // the sender's
    int64_t gapUs;  // time since the previous arrival
  };
  struct Case {
    const char* what;
    std::vector<Arrival> sent;  // in order of arrival; drops are left out
    std::vector<Sent> stream;   // what the ring must hold
    int64_t lost;
    int64_t jumps;
    int64_t restarts;
    int64_t sourceChanges;
  };
  // A session: n packets from `first` (session, port), one 1 ms after the other, less `drops`.
  auto session = [](uint16_t first, size_t n, int id, uint16_t port, std::vector<size_t> drops,
                    std::vector<Arrival>* sent, std::vector<Sent>* stream) {
    for (size_t i = 0; i < n; ++i) {
      const uint16_t seq = static_cast<uint16_t>(first + i);
      if (std::find(drops.begin(), drops.end(), i) != drops.end())
        continue;
      sent->push_back({seq, id, port, 1000});
      stream->push_back({seq, id});
    }
  };
  std::vector<Case> cases;
  {
    Case c{"a restart 600 behind the old numbers", {}, {}, 2, 0, 1, 0};
    session(10000, 100, 0, 5000, {}, &c.sent, &c.stream);
    session(9500, 400, 1, 5000, {30, 31}, &c.sent, &c.stream);
    cases.push_back(c);
  }
  {
    Case c{"a restart 20000 ahead", {}, {}, 1, 0, 1, 0};
    session(100, 100, 0, 5000, {}, &c.sent, &c.stream);
    session(20200, 200, 1, 5000, {50}, &c.sent, &c.stream);
    cases.push_back(c);
  }
  {
    Case c{"a new sender on the same numbers after the old one fell silent", {}, {}, 1, 0, 0, 1};
    session(1000, 100, 0, 5000, {}, &c.sent, &c.stream);
    std::vector<Arrival> next;
    std::vector<Sent> nextStream;
    session(1000, 200, 1, 5002, {7}, &next, &nextStream);
    next[0].gapUs = 500000;  // past the source timeout
    c.sent.insert(c.sent.end(), next.begin(), next.end());
    c.stream.insert(c.stream.end(), nextStream.begin(), nextStream.end());
    cases.push_back(c);
  }
  {
    Case c{"one stray packet 20000 ahead", {}, {}, 0, 1, 0, 0};
    session(100, 100, 0, 5000, {}, &c.sent, &c.stream);
    c.sent.push_back({20200, 0, 5000, 1000});
    session(200, 200, 0, 5000, {}, &c.sent, &c.stream);
    cases.push_back(c);
  }
  for (Mode m : kModes) {
    for (const Case& c : cases) {
      FakeClock clock;
      ParserPtr p = parserFor(m);
      p->setSourceTimeout(100);
      for (const Arrival& a : c.sent) {
        MM_Test_AdvanceClockUs(static_cast<uint64_t>(a.gapUs));
        std::vector<uint8_t> d = packetOf(a.seq, a.session);
        const sockaddr_storage from = senderAt(a.port);
        p->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &from);
      }
      p->flushRTPPacketsQueue();
      const RTPStatistics st = statsOf(p.get());
      const std::string what = std::string(nameOf(m)) + ": " + c.what;
      EXPECT_EQ(ringStream(p.get()), streamOf(c.stream)) << what;
      EXPECT_EQ(st.late, 0) << what;
      EXPECT_EQ(st.lost, c.lost) << what;
      EXPECT_EQ(st.sequenceJumps, c.jumps) << what;
      EXPECT_EQ(st.sequenceRestarts, c.restarts) << what;
      EXPECT_EQ(st.sourceChanges, c.sourceChanges) << what;
    }
  }
}

// Fault: a restart whose first packet arrived twice counted a sequence jump and no copy
// (lock at 99/100, then 30100, 30100, 30101: sequenceJumps 1, duplicates 0).
TEST(ParserPipeline, ARestartWithItsFirstPacketTwice_counts_a_copy_not_a_jump) {
  for (Mode m : kModes) {
    FakeClock clock;
    ParserPtr p = parserFor(m);
    for (uint16_t s : {99, 100, 30100, 30100, 30101})
      feed(p.get(), packetOf(s, 0));
    p->flushRTPPacketsQueue();
    const RTPStatistics st = statsOf(p.get());
    EXPECT_EQ(ringStream(p.get()), streamOf({{99, 0}, {100, 0}, {30100, 0}, {30101, 0}}))
        << nameOf(m);
    EXPECT_EQ(st.sequenceJumps, 0) << nameOf(m);
    EXPECT_EQ(st.duplicates, 1) << nameOf(m);
    EXPECT_EQ(st.lost, 0) << nameOf(m);
  }
}

struct FecSession {
  std::vector<std::vector<uint8_t>> media;
  std::vector<fec_streams::FecOut> fec;
};

FecSession fecSession(uint16_t first, size_t n, int session) {
  FecSession s;
  for (size_t i = 0; i < n; ++i)
    s.media.push_back(packetOf(static_cast<uint16_t>(first + i), session, 0));
  s.fec = fec_streams::fecFor(s.media, 5, 5, false);
  return s;
}

// Feeds a session's media (less `lost`) from `port`, with its FEC where a sender puts it.
void feedFecSession(RTPParser* p, const FecSession& s, size_t lost, uint16_t port = 5000) {
  const sockaddr_storage from = senderAt(port);
  size_t nextFec = 0;
  for (size_t i = 0; i < s.media.size(); ++i) {
    MM_Test_AdvanceClockUs(1000);
    if (i != lost) {
      std::vector<uint8_t> d = s.media[i];
      p->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &from);
    }
    for (; nextFec < s.fec.size() && s.fec[nextFec].afterIndex == i; ++nextFec) {
      p->processFecPacket(s.fec[nextFec].bytes.data(),
                          static_cast<unsigned>(s.fec[nextFec].bytes.size()), &from, false);
    }
  }
}

// Fault: the FEC decoder kept the old stream's packets when a new source took over under the
// same SSRC (a FEC sender that always sends SSRC 0): a wrong packet entered the stream while the
// counters said "rebuilt 1, lost 0"; restarted more than its window behind, nothing was rebuilt.
TEST(ParserPipeline, FecAfterANewSourceOrNumbering_rebuilds_from_the_new_stream_only) {
  struct Case {
    const char* what;
    uint16_t restartAt;
    uint16_t port;  // of the second session's sender
  };
  const Case cases[] = {
      {"a new sender on the same numbers", 1000, 5002},
      {"the same sender, more than the decoder's window behind", static_cast<uint16_t>(1000 - 5000),
       5000},
  };
  for (Mode m : {Mode::FEC, Mode::FEC_AND_RECOVERY}) {
    for (const Case& c : cases) {
      FakeClock clock;
      ParserPtr p = parserFor(m);
      p->setSourceTimeout(100);
      const FecSession a = fecSession(1000, 200, 0);
      const FecSession b = fecSession(c.restartAt, 200, 1);
      feedFecSession(p.get(), a, SIZE_MAX);
      MM_Test_AdvanceClockUs(200000);
      p->expireRecoveryGaps();
      const size_t lost = 12;
      feedFecSession(p.get(), b, lost, c.port);
      MM_Test_AdvanceClockUs(2000000);
      p->expireRecoveryGaps();
      p->flushRTPPacketsQueue();
      std::vector<Sent> want = run(1000, 200, 0);
      append(&want, run(c.restartAt, 200, 1));
      const RTPStatistics st = statsOf(p.get());
      EXPECT_EQ(ringStream(p.get()), streamOf(want)) << nameOf(m) << ": " << c.what;
      EXPECT_EQ(st.fecRecoveredByColumn, 1) << nameOf(m) << ": " << c.what;
      EXPECT_EQ(st.lost, 0) << nameOf(m) << ": " << c.what;
      EXPECT_EQ(st.duplicates, 0) << nameOf(m) << ": " << c.what;
    }
  }
}

// Fault: totalPackets counted packets rebuilt by FEC as datagrams received (1,600 for 1,599).
TEST(ParserPipeline, RebuiltPackets_are_not_counted_as_datagrams_received) {
  FakeClock clock;
  ParserPtr p = parserFor(Mode::FEC);
  ASSERT_EQ(p->setSourceProbation(1), 0);
  const FecSession a = fecSession(1000, 100, 0);
  feedFecSession(p.get(), a, 7);
  const RTPStatistics st = statsOf(p.get());
  EXPECT_EQ(st.fecRecoveredByColumn, 1);
  EXPECT_EQ(st.totalPackets, 99);
  EXPECT_EQ(ringStream(p.get()), streamOf(run(1000, 100, 0)));
}

int sendFrom(RTPParser* p, uint16_t port, uint16_t seq, uint32_t ssrc, int session) {
  std::vector<uint8_t> d = datagram(seq, payloadOf(seq, session), ssrc, seq * 300u);
  const sockaddr_storage from = senderAt(port);
  return p->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &from);
}

// Fault: a source timeout set after the lock measured the silence from time 0, so any other
// sender took the stream over on its next two datagrams.
TEST(ParserPipeline, ASourceTimeoutSetAfterTheLock_does_not_let_another_sender_in) {
  FakeClock clock;
  MM_Test_AdvanceClockUs(5000000);  // later than the timeout after the clock's start
  ParserPtr p = makeParser(1u << 20);
  sendFrom(p.get(), 5000, 10, kSsrc, 0);
  sendFrom(p.get(), 5000, 11, kSsrc, 0);
  p->setSourceTimeout(2000);
  MM_Test_AdvanceClockUs(1000);
  EXPECT_EQ(sendFrom(p.get(), 7000, 900, 0x77, 1), -2);
  EXPECT_EQ(sendFrom(p.get(), 7000, 901, 0x77, 1), -2);
  EXPECT_EQ(sendFrom(p.get(), 5000, 12, kSsrc, 0), 0);
  const RTPStatistics st = statsOf(p.get());
  EXPECT_EQ(st.sourceChanges, 0);
  EXPECT_EQ(st.foreignSenderPackets, 2);
  EXPECT_EQ(ringStream(p.get()), streamOf(run(10, 3, 0)));
}

std::vector<uint16_t> collectNumbers(RTPParser* p, int64_t nowUs) {
  RTCPNackRange ranges[16];
  const unsigned n = p->collectNacks(nowUs, ranges, 16);
  std::vector<uint16_t> out;
  for (unsigned i = 0; i < n; ++i)
    for (uint32_t k = 0; k <= ranges[i].extra; ++k)
      out.push_back(static_cast<uint16_t>(ranges[i].start + k));
  return out;
}

// FEC and retransmission together: FEC repairs first; only what it cannot rebuild is asked for,
// and the retransmission fills it.
TEST(ParserPipeline, FecAndRetransmissionTogether_ask_only_for_what_fec_cannot_rebuild) {
  FakeClock clock;
  ParserPtr p = parserFor(Mode::FEC_AND_RECOVERY);
  ASSERT_EQ(p->setSourceProbation(1), 0);
  FecSession a = fecSession(1000, 300, 0);
  // 12 is rebuilt by its column; 31 and 36 share a column (L = 5), so FEC cannot rebuild
  // them. 212 is lost long after their FEC time has passed, while they still wait for their
  // retransmission: its own column rebuilds it, so it must not be asked for either (the fault:
  // once the front gap's FEC time had passed, every later loss was asked for at once).
  const std::set<size_t> dropped = {12, 31, 36, 212};
  std::vector<uint16_t> asked;
  size_t nextFec = 0;
  for (size_t i = 0; i < a.media.size(); ++i) {
    MM_Test_AdvanceClockUs(1000);
    if (dropped.count(i) == 0)
      feed(p.get(), a.media[i]);
    for (; nextFec < a.fec.size() && a.fec[nextFec].afterIndex == i; ++nextFec) {
      p->processFecPacket(a.fec[nextFec].bytes.data(),
                          static_cast<unsigned>(a.fec[nextFec].bytes.size()), nullptr, false);
    }
    uint64_t now = 0;
    MM_Time_GetTimeUs(&now);
    for (uint16_t n : collectNumbers(p.get(), static_cast<int64_t>(now)))
      asked.push_back(n);
  }
  // Well past the FEC wait, within the 1000 ms buffer.
  MM_Test_AdvanceClockUs(600000);
  uint64_t now = 0;
  MM_Time_GetTimeUs(&now);
  for (uint16_t n : collectNumbers(p.get(), static_cast<int64_t>(now)))
    asked.push_back(n);
  EXPECT_EQ(std::set<uint16_t>(asked.begin(), asked.end()), (std::set<uint16_t>{1031, 1036}));
  for (size_t i : {31, 36}) {
    // SSRC 0 is the stream's: its retransmissions come as SSRC 1.
    feed(p.get(), packetOf(static_cast<uint16_t>(1000 + i), 0, 1));
  }
  p->flushRTPPacketsQueue();
  const RTPStatistics st = statsOf(p.get());
  EXPECT_EQ(ringStream(p.get()), streamOf(run(1000, 300, 0)));
  // The retransmission of 1031 completes the column of 1036 too: FEC rebuilds it before its own
  // retransmission comes, which is then a copy.
  EXPECT_EQ(st.fecRecoveredByColumn, 3);
  EXPECT_EQ(st.recoveredPackets, 1);
  EXPECT_EQ(st.retransmissionsDuplicate, 1);
  EXPECT_EQ(st.lost, 0);
}

}  // namespace
