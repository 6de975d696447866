// Source takeover on the fake clock: an encoder restart is followed once the old source has
// been silent for a few of its own intervals, a second sender heard while the first is live
// waits out the source timeout, and a replay of the locked source's packets never takes over.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "parser_test_support.h"

namespace {

using namespace parser_test;
using android::RTPStatistics;

constexpr uint32_t kOldSsrc = 0x1111;
constexpr uint32_t kNewSsrc = 0x2222;
constexpr size_t kLen = 188;

// A payload that names its session and packet: any misplaced byte shows.
std::vector<uint8_t> payloadOf(int session, uint16_t seq) {
  std::vector<uint8_t> p(kLen);
  for (size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<uint8_t>(seq * 7u + i * 13u + (seq >> 8) + session * 101u);
  return p;
}

struct Packet {
  int session;
  uint16_t seq;
  uint32_t ssrc;
  uint16_t port;
  int64_t afterUs;  // since the previous packet
};

// n packets of a session from `first`, each `intervalUs` after the one before.
std::vector<Packet> session(int id,
                            uint16_t first,
                            size_t n,
                            uint32_t ssrc,
                            uint16_t port,
                            int64_t intervalUs) {
  std::vector<Packet> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back({id, static_cast<uint16_t>(first + i), ssrc, port, intervalUs});
  return out;
}

std::vector<uint8_t> datagramOf(const Packet& p) {
  // Timestamps follow the numbers, as a sender's do: a replay carries the same ones.
  return datagram(p.seq, payloadOf(p.session, p.seq), p.ssrc, p.seq * 3000u);
}

int sendAll(RTPParser* parser, const std::vector<Packet>& packets) {
  int refused = 0;
  for (const Packet& p : packets) {
    MM_Test_AdvanceClockUs(static_cast<uint64_t>(p.afterUs));
    std::vector<uint8_t> d = datagramOf(p);
    const sockaddr_storage from = senderAt(p.port);
    if (parser->processRTPPacketFrom(d.data(), static_cast<unsigned>(d.size()), &from) != 0)
      ++refused;
  }
  return refused;
}

std::vector<uint8_t> bytesOf(const std::vector<Packet>& packets) {
  std::vector<uint8_t> out;
  for (const Packet& p : packets) {
    const std::vector<uint8_t> b = payloadOf(p.session, p.seq);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<uint8_t> ringBytes(RTPParser* p) {
  std::vector<uint8_t> out(static_cast<size_t>(p->getNumBytesAvailable()));
  if (!out.empty()) {
    EXPECT_EQ(p->read(0, out.data(), static_cast<unsigned>(out.size())),
              static_cast<int>(out.size()));
  }
  return out;
}

RTPStatistics statsOf(RTPParser* p) {
  RTPStatistics s{};
  p->getStatistics(&s);
  return s;
}

void append(std::vector<Packet>* to, const std::vector<Packet>& more) {
  to->insert(to->end(), more.begin(), more.end());
}

// Fault: an encoder restart (FFmpeg sent twice with a 0.3 s gap) had the new session's first
// 1.7 s refused as "foreign sender" (or "invalid" when only the SSRC changed): the new source
// had to wait out the whole 2 s source timeout of the old one's silence.
TEST(ParserSourceRestart, AnEncoderRestart_is_followed_after_a_few_intervals_not_the_timeout) {
  struct Case {
    const char* what;
    int64_t oldIntervalUs;
    uint16_t newPort;
    int64_t gapUs;        // from the old session's last packet to the new one's first
    size_t refusedFirst;  // of the new session's packets, refused before the restart was clear
  };
  const Case cases[] = {
      // Pace 1 ms: the restart is clear after 100 ms (the least); the gap is longer.
      {"a new port and SSRC after 300 ms", 1000, 7000, 300000, 0},
      {"the same port with a new SSRC after 300 ms", 1000, 5000, 300000, 0},
      // Pace 10 ms: ten intervals are 100 ms, and the new session starts 40 ms after the old.
      {"a new port 40 ms after a source that sent every 10 ms", 10000, 7000, 40000, 60},
      // Pace 100 ms: ten intervals are 1 s; a 300 ms pause of such a source is no restart yet.
      {"a new port 300 ms after a source that sent every 100 ms", 100000, 7000, 300000, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    ParserPtr p = makeParser(1u << 22);
    p->setSourceTimeout(2000);
    const std::vector<Packet> old = session(0, 40000, 50, kOldSsrc, 5000, c.oldIntervalUs);
    std::vector<Packet> next = session(1, 9000, 1000, kNewSsrc, c.newPort, 1000);
    next[0].afterUs = c.gapUs;
    std::vector<Packet> all = old;
    append(&all, next);
    sendAll(p.get(), all);
    p->flushRTPPacketsQueue();

    std::vector<Packet> want = old;
    append(&want,
           std::vector<Packet>(next.begin() + static_cast<long>(c.refusedFirst), next.end()));
    const RTPStatistics s = statsOf(p.get());
    EXPECT_TRUE(ringBytes(p.get()) == bytesOf(want))
        << "ring " << p->getNumBytesAvailable() << " bytes, want " << bytesOf(want).size();
    EXPECT_EQ(s.sourceChanges, 1);
    EXPECT_EQ(s.lost, 0);
    EXPECT_EQ(s.probationDiscards, 0);
    const int64_t refused = static_cast<int64_t>(c.refusedFirst);
    // Refused while the old source could still have been pausing: said as what they are.
    if (c.newPort != 5000) {
      EXPECT_EQ(s.foreignSenderPackets, refused);
      EXPECT_EQ(s.secondSenderPackets, refused);
      EXPECT_EQ(s.invalidPackets, 0);
    } else {
      EXPECT_EQ(s.invalidPackets, refused);
      EXPECT_EQ(s.foreignSenderPackets, 0);
    }
  }
}

// A second sender heard while the first went on sending is no restart: at a pause of the first
// longer than a restart's it is still refused, until the first has been silent for the whole
// source timeout.
TEST(ParserSourceRestart, ASecondSenderWhileTheFirstIsLive_does_not_take_over_at_a_pause) {
  FakeClock clock;
  ParserPtr p = makeParser(1u << 22);
  p->setSourceTimeout(2000);
  std::vector<Packet> first;
  std::vector<Packet> second;
  std::vector<Packet> sent;
  // 200 packets 1 ms apart; after every tenth, one of the second sender's at the same instant.
  for (uint16_t i = 0; i < 200; ++i) {
    sent.push_back({0, static_cast<uint16_t>(100 + i), kOldSsrc, 5000, 1000});
    first.push_back(sent.back());
    if (i % 10 == 9) {
      sent.push_back({1, static_cast<uint16_t>(7000 + i / 10), kNewSsrc, 7000, 0});
      second.push_back(sent.back());
    }
  }
  // The first pauses 500 ms, five times a restart's silence; the second keeps sending.
  append(&sent, session(1, 7020, 500, kNewSsrc, 7000, 1000));
  // The first goes on (long enough for its pace to settle back to 1 ms after the pause), then
  // stops for good; the second keeps sending past the timeout.
  append(&sent, session(0, 300, 100, kOldSsrc, 5000, 1000));
  append(&first, session(0, 300, 100, kOldSsrc, 5000, 1000));
  const std::vector<Packet> after = session(1, 8000, 2100, kNewSsrc, 7000, 1000);
  append(&sent, after);
  sendAll(p.get(), sent);
  p->flushRTPPacketsQueue();

  std::vector<Packet> want = first;
  // The second's packet at 2000 ms of silence is held, the next one takes over.
  append(&want, std::vector<Packet>(after.begin() + 1999, after.end()));
  const RTPStatistics s = statsOf(p.get());
  EXPECT_TRUE(ringBytes(p.get()) == bytesOf(want));
  EXPECT_EQ(s.sourceChanges, 1);
  // While live: the 20 interleaved, 99 in the first 100 ms of the pause, and the first 99 of
  // its last silence.
  EXPECT_EQ(s.secondSenderPackets, 20 + 99 + 99);
  EXPECT_EQ(s.foreignSenderPackets, 20 + 500 + 1999);
}

// Fault: a host that sent copies of the stream's own packets (the same SSRC, numbers and
// content) from another port took over once the real sender stopped, and old content was
// appended to the capture.
TEST(ParserSourceRestart, AReplayOfTheLockedSourcesPackets_never_takes_over) {
  FakeClock clock;
  ParserPtr p = makeParser(1u << 22);
  p->setSourceTimeout(2000);
  const std::vector<Packet> real = session(0, 500, 300, kOldSsrc, 5000, 1000);
  std::vector<Packet> sent(real.begin(), real.begin() + 200);
  // The replay starts while the sender is live and goes on long after it stopped.
  std::vector<Packet> replay;
  for (size_t i = 0; i < 600; ++i) {
    Packet copy = real[i % 300];
    copy.port = 7000;
    copy.afterUs = 0;
    replay.push_back(copy);
  }
  for (size_t i = 0; i < 100; ++i) {
    sent.push_back(real[200 + i]);
    sent.push_back(replay[i]);
  }
  for (size_t i = 100; i < replay.size(); ++i) {
    replay[i].afterUs = 10000;  // 5 s after the sender stopped
    sent.push_back(replay[i]);
  }
  sendAll(p.get(), sent);
  p->flushRTPPacketsQueue();

  const RTPStatistics s = statsOf(p.get());
  EXPECT_TRUE(ringBytes(p.get()) == bytesOf(real))
      << "ring " << p->getNumBytesAvailable() << " bytes, the sender sent " << bytesOf(real).size();
  EXPECT_EQ(s.sourceChanges, 0);
  EXPECT_EQ(s.replayedPackets, 600);
  EXPECT_EQ(s.foreignSenderPackets, 600);
  EXPECT_EQ(s.probationDiscards, 0);
}

}  // namespace
