// The receiver against a seeded impairment sender over loopback UDP: loss, swaps, short delays,
// copies, malformed and CSRC-grown datagrams, a stray first datagram, foreign senders and a
// restart with a new source. What a demuxer reads through the port must be exactly the sent
// stream minus the packets the sender dropped, and the counters must match the sender's ledger.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "datasource_test_support.h"
#include "mm_test.h"

namespace {

using android::RTPStatistics;
using rx_test::UdpPeer;

constexpr uint64_t kClockStartMs = 1000000;
constexpr unsigned kSourceTimeoutMs = 2000;
constexpr uint64_t kSilenceMs = 3000;      // between the first source's end and the restart
constexpr unsigned kCacheSize = 8u << 20;  // holds a whole run: nothing is overwritten unread
constexpr int64_t kWindow = 48;   // datagrams in flight at most, far below the socket buffer
constexpr int kWaitCapMs = 5000;  // real-time cap of every wait for the receiver
constexpr size_t kTs = 188;
constexpr size_t kPayload = 1316;
constexpr uint32_t kCleanHead = 4;   // a source's first packets: probation sees them in order
constexpr uint32_t kCleanTail = 30;  // no loss here, so no gap is open when the stream ends
constexpr int kMaxDelay = 4;  // a delayed packet is passed by at most this many: well below 20

// Each sender is a socket of its own, so each has a source port of its own.
enum Sender { STRAY, FIRST, SECOND, FOREIGN, SENDER_COUNT };

// Which datagram a TS packet's content came from; written into every TS packet.
constexpr uint8_t kTagFirst = 'A';    // the first source's stream
constexpr uint8_t kTagSecond = 'B';   // the second source's stream
constexpr uint8_t kTagStray = 'S';    // the stray before the stream
constexpr uint8_t kTagForeign = 'F';  // another port, or the first source after the takeover
constexpr uint8_t kTagInvalid = 'X';  // malformed or of another SSRC: must never be delivered
constexpr uint8_t kTags[] = {kTagFirst, kTagSecond, kTagStray, kTagForeign, kTagInvalid};

// ---- payloads that say where they belong -----------------------------------------------------

uint8_t fillByte(uint8_t tag, uint32_t index, uint32_t ts, uint32_t at) {
  // splitmix64's finaliser: neighbouring packets share no byte pattern.
  uint64_t x = (static_cast<uint64_t>(tag) << 56) ^ (static_cast<uint64_t>(index) << 16) ^
               (static_cast<uint64_t>(ts) << 8) ^ at;
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return static_cast<uint8_t>(x ^ (x >> 31));
}

// Seven TS packets: sync byte, tag, 32-bit packet index, TS number, then bytes of their own.
void fillPayload(uint8_t tag, uint32_t index, uint8_t* out) {
  for (uint32_t k = 0; k < 7; ++k) {
    uint8_t* ts = out + k * kTs;
    ts[0] = 0x47;
    ts[1] = tag;
    for (int b = 0; b < 4; ++b)
      ts[2 + b] = static_cast<uint8_t>(index >> (24 - 8 * b));
    ts[6] = static_cast<uint8_t>(k);
    for (uint32_t j = 7; j < kTs; ++j)
      ts[j] = fillByte(tag, index, k, j);
  }
}

// One TS packet found in the output by its content, whatever its offset.
struct FoundTs {
  size_t offset;
  uint8_t tag;
  uint32_t index;
  uint8_t ts;
};

bool isTag(uint8_t b) {
  return std::find(std::begin(kTags), std::end(kTags), b) != std::end(kTags);
}

// Every whole TS packet of ours in bytes, and how many bytes belong to none (cut or foreign).
std::vector<FoundTs> findTsPackets(const std::vector<uint8_t>& bytes, size_t* unmatched) {
  std::vector<FoundTs> found;
  *unmatched = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    const uint8_t* p = bytes.data() + at;
    bool whole = at + kTs <= bytes.size() && p[0] == 0x47 && isTag(p[1]) && p[6] < 7;
    const uint32_t index =
        whole ? (static_cast<uint32_t>(p[2]) << 24) | (p[3] << 16) | (p[4] << 8) | p[5] : 0;
    for (uint32_t j = 7; whole && j < kTs; ++j)
      whole = p[j] == fillByte(p[1], index, p[6], j);
    if (!whole) {
      ++*unmatched;
      ++at;
      continue;
    }
    found.push_back({at, p[1], index, p[6]});
    at += kTs;
  }
  return found;
}

std::string packetName(uint8_t tag, uint32_t index) {
  return std::string(1, static_cast<char>(tag)) + "#" + std::to_string(index);
}

// ---- the sender's plan and ledger ------------------------------------------------------------

struct Step {
  enum Kind { SEND, BARRIER, SILENCE } kind;
  Sender from;
  bool streamPacket;  // moves the clock on by 1 ms, the pace of a 10 Mbit/s stream
  std::vector<uint8_t> datagram;
};

// What the sender did, counted as it did it; the expectations come from here only.
struct Ledger {
  std::vector<uint8_t> expected;  // the stream's payloads, dropped packets left out
  std::vector<std::pair<uint8_t, uint32_t>> expectedPackets;  // (tag, index) per 1316 bytes
  std::map<uint8_t, int64_t> packetsSent;                     // distinct stream packets per source
  int64_t dropped = 0, displaced = 0, copies = 0, csrcGrown = 0;
  int64_t malformed = 0, otherSsrc = 0, foreign = 0, stray = 0;
};

struct Source {
  Sender from;
  uint8_t tag;
  uint32_t ssrc;
  uint16_t firstSeq;
  uint32_t firstTimestamp;
  uint32_t packets;
};

struct Rates {
  double loss, displace, copy, csrc, malformed, otherSsrc, foreign, foreignPair;
};

class ImpairmentPlan {
 public:
  ImpairmentPlan(uint64_t seed, double scale) : rng_(seed) {
    rates_ = {0.01 * scale,  0.02 * scale,  0.01 * scale,  0.02 * scale,
              0.005 * scale, 0.003 * scale, 0.004 * scale, 0.001 * scale};
    Source first{};
    first.from = FIRST;
    first.tag = kTagFirst;
    first.ssrc = static_cast<uint32_t>(rng_());
    first.firstSeq = static_cast<uint16_t>(65536 - 100 - below(2000));  // crosses the wrap
    first.firstTimestamp = static_cast<uint32_t>(rng_());
    first.packets = 2400 + below(300);  // longer than the source timeout at 1 ms a packet
    Source second{};
    second.from = SECOND;
    second.tag = kTagSecond;
    second.ssrc = static_cast<uint32_t>(rng_());
    second.firstSeq = static_cast<uint16_t>(rng_());  // anywhere, as a restarted sender picks it
    second.firstTimestamp = static_cast<uint32_t>(rng_());
    second.packets = 1000 + below(500);
    if (second.ssrc == first.ssrc)
      second.ssrc ^= 1;
    first_ = first;

    // A datagram of another port before the stream: it must not capture the receiver.
    uint32_t straySsrc = static_cast<uint32_t>(rng_());
    while (straySsrc == first.ssrc || straySsrc == second.ssrc)
      ++straySsrc;
    std::vector<uint8_t> payload(kPayload);
    fillPayload(kTagStray, 0, payload.data());
    push(STRAY, false, datagram(straySsrc, static_cast<uint16_t>(rng_()), 0, payload, 0));
    ++ledger_.stray;
    barrier(STRAY);

    addSource(first, false);
    barrier(FIRST);
    steps_.push_back({Step::SILENCE, FIRST, false, {}});
    addSource(second, true);
    barrier(SECOND);
  }

  const std::vector<Step>& steps() const { return steps_; }
  const Ledger& ledger() const { return ledger_; }

 private:
  double roll() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  static std::vector<uint8_t> datagram(uint32_t ssrc,
                                       uint16_t seq,
                                       uint32_t timestamp,
                                       const std::vector<uint8_t>& payload,
                                       unsigned csrcCount,
                                       uint8_t firstByte = 0x80) {
    std::vector<uint8_t> d = rx_test::rtpDatagram(seq, timestamp, ssrc, payload);
    if (csrcCount == 0) {
      d[0] = firstByte;
      return d;
    }
    d[0] = static_cast<uint8_t>(firstByte | csrcCount);  // CC: the header grows by 4 per entry
    std::vector<uint8_t> csrcs(4 * csrcCount);
    for (size_t i = 0; i < csrcs.size(); ++i)
      csrcs[i] = static_cast<uint8_t>(0xc0 + i);
    d.insert(d.begin() + 12, csrcs.begin(), csrcs.end());
    return d;
  }

  void push(Sender from, bool streamPacket, std::vector<uint8_t> d) {
    steps_.push_back({Step::SEND, from, streamPacket, std::move(d)});
  }

  // Empty datagrams after the others from the same socket: once the receiver has counted them,
  // it has handled every datagram before them.
  void barrier(Sender from) { steps_.push_back({Step::BARRIER, from, false, {}}); }

  void sendPacket(const Source& src, uint32_t index, bool maySpawnCopy) {
    std::vector<uint8_t> payload(kPayload);
    fillPayload(src.tag, index, payload.data());
    unsigned csrcCount = 0;
    if (roll() < rates_.csrc) {
      csrcCount = 1 + below(15);
      ++ledger_.csrcGrown;
    }
    push(src.from, true,
         datagram(src.ssrc, static_cast<uint16_t>(src.firstSeq + index),
                  src.firstTimestamp + 90 * index, payload, csrcCount));
    if (!maySpawnCopy || roll() >= rates_.copy)
      return;
    ++ledger_.copies;
    const int after = static_cast<int>(below(4));
    if (after == 0) {
      sendPacket(src, index, false);
    } else {
      pending_.push_back({index, after, true});
    }
  }

  // Datagrams that are not the stream, sent from the stream's own socket or another one.
  void sendExtras(const Source& src, uint32_t index) {
    const uint16_t upcoming = static_cast<uint16_t>(src.firstSeq + index + 1 + below(3));
    std::vector<uint8_t> payload(kPayload);
    const double e = roll();
    double bound = rates_.malformed;
    if (e < bound) {
      fillPayload(kTagInvalid, invalidIndex_++, payload.data());
      static constexpr uint8_t kBadVersions[] = {0, 1, 3};
      const uint32_t kind = below(4);
      std::vector<uint8_t> d = kind < 3 ? datagram(src.ssrc, upcoming, 0, payload, 0,
                                                   static_cast<uint8_t>(kBadVersions[kind] << 6))
                                        : datagram(src.ssrc, upcoming, 0, payload, 0);
      if (kind == 3)
        d.resize(1 + below(11));  // shorter than the fixed header
      push(src.from, false, std::move(d));
      ++ledger_.malformed;
    } else if (e < (bound += rates_.otherSsrc)) {
      fillPayload(kTagInvalid, invalidIndex_++, payload.data());
      push(src.from, false, datagram(src.ssrc ^ 0x00010000u, upcoming, 0, payload, 0));
      ++ledger_.otherSsrc;
    } else if (e < (bound += rates_.foreign)) {
      // Another port, with the stream's SSRC and a sequence number it expects, or its own SSRC.
      fillPayload(kTagForeign, foreignIndex_++, payload.data());
      const uint32_t ssrc = roll() < 0.5 ? src.ssrc : static_cast<uint32_t>(rng_());
      push(FOREIGN, false, datagram(ssrc, upcoming, 0, payload, 0));
      ++ledger_.foreign;
    } else if (e < bound + rates_.foreignPair) {
      sendForeignPair(src, index);
    }
  }

  // Two in sequence from another port with the stream's SSRC and the sequence numbers it expects
  // next: they would pass probation, but the locked source is not silent.
  void sendForeignPair(const Source& src, uint32_t index) {
    std::vector<uint8_t> payload(kPayload);
    for (uint32_t k = 1; k <= 2; ++k) {
      fillPayload(kTagForeign, foreignIndex_++, payload.data());
      push(FOREIGN, false,
           datagram(src.ssrc, static_cast<uint16_t>(src.firstSeq + index + k), 0, payload, 0));
      ++ledger_.foreign;
    }
  }

  // Counts down the pending sends after one more packet in order and sends those that are due.
  void tickPending(const Source& src) {
    for (size_t i = 0; i < pending_.size();) {
      if (--pending_[i].after > 0) {
        ++i;
        continue;
      }
      const Pending due = pending_[i];
      pending_.erase(pending_.begin() + static_cast<long>(i));
      if (!due.copy)
        holding_ = false;
      sendPacket(src, due.index, !due.copy);
    }
  }

  void flushPending(const Source& src) {
    const std::vector<Pending> due = pending_;
    pending_.clear();
    holding_ = false;
    for (const Pending& p : due)
      sendPacket(src, p.index, !p.copy);
  }

  // A source's packets in send order with its impairments. The first source ends with a gap
  // nothing fills (its queued tail must still reach the ring before the second source's bytes);
  // the second ends with its last two packets swapped.
  void addSource(const Source& src, bool last) {
    const uint32_t n = src.packets;
    const uint32_t tailStart = n - kCleanTail;
    const uint32_t tailGap = last ? n : n - 2 - below(6);
    // One foreign pair more than 2 s after the lock; in the second source, once, the first again.
    uint32_t foreignPairAt = last ? n : n - 250;
    uint32_t oldSourceAt = last ? kCleanHead + 50 + below(200) : n;
    ledger_.packetsSent[src.tag] = n;
    for (uint32_t i = 0; i < n; ++i) {
      const bool middle = i >= kCleanHead && i < tailStart;
      if (i == tailStart)
        flushPending(src);
      if (i == tailGap || (middle && roll() < rates_.loss)) {
        ++ledger_.dropped;
        continue;
      }
      std::vector<uint8_t> payload(kPayload);
      fillPayload(src.tag, i, payload.data());
      ledger_.expected.insert(ledger_.expected.end(), payload.begin(), payload.end());
      ledger_.expectedPackets.push_back({src.tag, i});
      if (last && i == n - 2) {
        ++ledger_.displaced;
        continue;  // sent after the last one
      }
      if (middle && !holding_ && roll() < rates_.displace) {
        // An adjacent swap or a delay behind up to kMaxDelay later packets.
        ++ledger_.displaced;
        holding_ = true;
        pending_.push_back({i, 1 + static_cast<int>(below(kMaxDelay)), false});
        continue;
      }
      sendPacket(src, i, middle);
      if (last && i == n - 1)
        sendPacket(src, n - 2, false);
      tickPending(src);
      if (middle)
        sendExtras(src, i);
      if (middle && i >= foreignPairAt) {
        sendForeignPair(src, i);
        foreignPairAt = n;
      }
      if (middle && i >= oldSourceAt) {
        oldSourceAt = n;
        // The first source heard again after the takeover: now a foreign sender.
        std::vector<uint8_t> old(kPayload);
        fillPayload(kTagForeign, foreignIndex_++, old.data());
        push(FIRST, false,
             datagram(first_.ssrc, static_cast<uint16_t>(first_.firstSeq + first_.packets), 0, old,
                      0));
        ++ledger_.foreign;
      }
    }
    flushPending(src);
  }

  struct Pending {
    uint32_t index;
    int after;  // packets in order still to go before it
    bool copy;
  };

  std::mt19937_64 rng_;
  Rates rates_{};
  Source first_{};
  std::vector<Step> steps_;
  Ledger ledger_;
  std::vector<Pending> pending_;
  bool holding_ = false;  // one delayed packet at a time, so no delay grows past kMaxDelay
  uint32_t invalidIndex_ = 0;
  uint32_t foreignIndex_ = 0;
};

// ---- driving the receiver --------------------------------------------------------------------

RTPStatistics statsOf(const RTPStreamPort& port) {
  RTPStatistics s{};
  port.GetStatistics(&s);
  return s;
}

// Polls the receiver's counters until cond holds; false after kWaitCapMs of real time.
template <typename Cond>
bool waitForStats(const RTPStreamPort& port, Cond cond, RTPStatistics* seen) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitCapMs);
  for (;;) {
    *seen = statsOf(port);
    if (cond(*seen))
      return true;
    if (std::chrono::steady_clock::now() > giveUp)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Sends the plan, paced by what the receiver has taken; "" or what went wrong.
std::string runPlan(const RTPStreamPort& port,
                    const std::vector<Step>& steps,
                    UdpPeer* const* senders) {
  int64_t sent = 0, empties = 0;
  RTPStatistics s{};
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::SEND:
        if (!waitForStats(
                port,
                [&](const RTPStatistics& st) { return sent - st.datagramsReceived < kWindow; },
                &s)) {
          return "the receiver took " + std::to_string(s.datagramsReceived) + " of " +
                 std::to_string(sent) + " datagrams";
        }
        if (step.streamPacket)
          MM_Test_AdvanceClock(1);
        senders[step.from]->send(step.datagram);
        ++sent;
        break;
      case Step::BARRIER:
        // Twice: a receiver that takes datagrams in batches has handled the batch that held the
        // first empty datagram before it can take the second.
        for (int round = 0; round < 2; ++round) {
          senders[step.from]->send({});
          ++empties;
          if (!waitForStats(
                  port,
                  [&](const RTPStatistics& st) {
                    return st.datagramsReceived == sent && st.emptyDatagrams == empties;
                  },
                  &s)) {
            return "at a barrier the receiver had taken " + std::to_string(s.datagramsReceived) +
                   " of " + std::to_string(sent) + " datagrams and " +
                   std::to_string(s.emptyDatagrams) + " of " + std::to_string(empties) +
                   " empty ones";
          }
        }
        break;
      case Step::SILENCE:
        MM_Test_AdvanceClock(kSilenceMs);
        break;
    }
  }
  return "";
}

// Reads the whole stream through the port as a demuxer does: seek, then reads of varying size.
std::vector<uint8_t> readStream(RTPStreamPort& port,
                                long long length,
                                uint64_t seed,
                                std::string* failure) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  long long position = 0;
  while (position < length) {
    const int want = static_cast<int>(
        std::min<long long>(length - position, 1 + rng() % static_cast<uint32_t>(buf.size())));
    long long at = -1;
    port.Seek(position, 0, &at);
    int got = -1;
    if (at != position || port.Read(buf.data(), want, &got) != 0 || got != want) {
      *failure = "a read of " + std::to_string(want) + " bytes at " + std::to_string(position) +
                 " gave " + std::to_string(got);
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    position += got;
  }
  return out;
}

// What differs between the output and the expected stream, in terms of packets.
std::string describeDifference(const std::vector<uint8_t>& got, const Ledger& ledger) {
  const std::vector<uint8_t>& want = ledger.expected;
  const size_t common = std::min(got.size(), want.size());
  size_t first = 0;
  while (first < common && got[first] == want[first])
    ++first;
  std::string m = "output " + std::to_string(got.size()) + " bytes, expected " +
                  std::to_string(want.size()) + "; first difference at offset " +
                  std::to_string(first);
  if (first < want.size()) {
    const auto& p = ledger.expectedPackets[first / kPayload];
    m += ": expected " + packetName(p.first, p.second) + " TS " +
         std::to_string(first % kPayload / kTs) + " byte " + std::to_string(first % kTs);
  }
  size_t unmatched = 0;
  const std::vector<FoundTs> found = findTsPackets(got, &unmatched);
  for (const FoundTs& f : found) {
    if (f.offset <= first && first < f.offset + kTs) {
      m += ", found " + packetName(f.tag, f.index) + " TS " + std::to_string(f.ts) + " byte " +
           std::to_string(first - f.offset);
      break;
    }
    if (f.offset > first) {
      m += ", found bytes of no whole TS packet";
      break;
    }
  }
  // Per source: whole packets present, packets cut short, and what should not be there at all.
  std::map<std::pair<uint8_t, uint32_t>, int> tsCount;
  for (const FoundTs& f : found)
    ++tsCount[{f.tag, f.index}];
  std::map<uint8_t, int64_t> whole, cut, expected;
  std::string absentList, cutList;
  int absentShown = 0, cutShown = 0;
  for (const auto& p : ledger.expectedPackets) {
    ++expected[p.first];
    const auto c = tsCount.find(p);
    if (c == tsCount.end()) {
      if (absentShown++ < 5)
        absentList += " " + packetName(p.first, p.second);
    } else if (c->second < 7) {
      ++cut[p.first];
      if (cutShown++ < 5)
        cutList += " " + packetName(p.first, p.second);
    }
  }
  for (const auto& c : tsCount) {
    if (c.second >= 7)
      ++whole[c.first.first];
  }
  m += ". Whole packets in the output:";
  for (uint8_t tag : kTags) {
    if (whole[tag] == 0 && expected[tag] == 0)
      continue;
    m += " " + std::string(1, static_cast<char>(tag)) + " " + std::to_string(whole[tag]) + "/" +
         std::to_string(expected[tag]);
    if (cut[tag] != 0)
      m += " (" + std::to_string(cut[tag]) + " cut short)";
  }
  m += "; " + std::to_string(unmatched) + " bytes of no whole TS packet";
  if (!absentList.empty())
    m += "; first absent:" + absentList;
  if (!cutList.empty())
    m += "; first cut short:" + cutList;
  return m;
}

// ---- the sweep --------------------------------------------------------------------------------

// The fake clock for one run, off again however the run ends.
class FakeClockOn {
 public:
  FakeClockOn() {
    MM_Test_UseFakeClock(true);
    MM_Test_SetClock(kClockStartMs);
  }
  ~FakeClockOn() { MM_Test_UseFakeClock(false); }
  FakeClockOn(const FakeClockOn&) = delete;
  FakeClockOn& operator=(const FakeClockOn&) = delete;
};

struct SweepCase {
  uint64_t seed;
  int scalePercent;  // of the base rates: 1 % loss, 2 % displaced, 1 % copies
};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << "seed " << c.seed << " at " << c.scalePercent << " % of the base rates";
}

class ImpairedStreamTest : public ::testing::TestWithParam<SweepCase> {
 protected:
  rx_test::DebugPathsInTempDir paths;
};

TEST_P(ImpairedStreamTest, OutputIsTheSentStreamMinusTheDrops) {
  const SweepCase sweep = GetParam();
  const ImpairmentPlan plan(sweep.seed, sweep.scalePercent / 100.0);
  const Ledger& ledger = plan.ledger();
  LogCapture log(true, false, false);
  const FakeClockOn clock;

  RTPStreamPortOptions options;
  options.cacheSize = kCacheSize;
  options.sourceTimeoutMs = kSourceTimeoutMs;
  RTPStreamPort port(0, options);
  RTPStreamPortTestPeer(&port).shortenReceiveTimeout();  // Stop need not wait out 500 ms
  ASSERT_EQ(port.Start(), 0);
  const int localPort = port.GetLocalPort();
  ASSERT_GT(localPort, 0);
  UdpPeer stray(localPort), first(localPort), second(localPort), foreign(localPort);
  UdpPeer* senders[SENDER_COUNT] = {&stray, &first, &second, &foreign};

  const std::string sendFailure = runPlan(port, plan.steps(), senders);
  ASSERT_EQ(sendFailure, "") << "seed " << sweep.seed;
  // Every datagram is handled and no gap is open: nothing may still wait for the stop.
  const RTPStatistics beforeStop = statsOf(port);
  EXPECT_EQ(beforeStop.bytesReceived, static_cast<int64_t>(ledger.expected.size()))
      << "seed " << sweep.seed << ": bytes held back with no gap open, " << beforeStop.queuedPackets
      << " packets in the reorder queue";

  ASSERT_EQ(port.Stop(), 0);
  long long length = -1;
  const bool ended =
      rx_test::waitUntil([&] { return port.GetNumBytesAvailable(&length) != 0; }, kWaitCapMs);
  ASSERT_TRUE(ended) << "seed " << sweep.seed << ": the port never reported the end";
  std::string readFailure;
  const std::vector<uint8_t> output = readStream(port, length, sweep.seed, &readFailure);
  const RTPStatistics s = statsOf(port);

  const bool same = output == ledger.expected;
  std::printf(
      "seed %llu x%.1f: sent A %lld + B %lld packets, dropped %lld, displaced %lld, copies %lld, "
      "CSRC-grown %lld, malformed %lld, other SSRC %lld, foreign %lld, stray %lld | receiver: "
      "lost %lld, reordered %lld, late %lld, duplicates %lld, invalid %lld, foreign %lld, "
      "probation %lld, jumps %lld, source changes %lld | %s\n",
      static_cast<unsigned long long>(sweep.seed), sweep.scalePercent / 100.0,
      static_cast<long long>(ledger.packetsSent.at(kTagFirst)),
      static_cast<long long>(ledger.packetsSent.at(kTagSecond)),
      static_cast<long long>(ledger.dropped), static_cast<long long>(ledger.displaced),
      static_cast<long long>(ledger.copies), static_cast<long long>(ledger.csrcGrown),
      static_cast<long long>(ledger.malformed), static_cast<long long>(ledger.otherSsrc),
      static_cast<long long>(ledger.foreign), static_cast<long long>(ledger.stray),
      static_cast<long long>(s.lost), static_cast<long long>(s.reordered),
      static_cast<long long>(s.late), static_cast<long long>(s.duplicates),
      static_cast<long long>(s.invalidPackets), static_cast<long long>(s.foreignSenderPackets),
      static_cast<long long>(s.probationDiscards), static_cast<long long>(s.sequenceJumps),
      static_cast<long long>(s.sourceChanges), same ? "output == expected" : "OUTPUT DIFFERS");

  EXPECT_EQ(readFailure, "") << "seed " << sweep.seed;
  EXPECT_TRUE(same) << "seed " << sweep.seed << ": " << describeDifference(output, ledger);
  EXPECT_EQ(length, static_cast<long long>(ledger.expected.size())) << "seed " << sweep.seed;

  // The counters against the sender's ledger.
  EXPECT_EQ(s.lost, ledger.dropped) << "seed " << sweep.seed;
  EXPECT_EQ(s.duplicates, ledger.copies) << "seed " << sweep.seed;
  EXPECT_EQ(s.late, 0) << "seed " << sweep.seed << ": every delay is within the reorder queue";
  EXPECT_GT(s.reordered, 0) << "seed " << sweep.seed;
  EXPECT_LE(s.reordered, ledger.displaced) << "seed " << sweep.seed;
  EXPECT_EQ(s.sourceChanges, 1) << "seed " << sweep.seed;
  EXPECT_EQ(s.probationDiscards, ledger.stray) << "seed " << sweep.seed;
  EXPECT_EQ(s.sequenceJumps, 0) << "seed " << sweep.seed;
  EXPECT_EQ(s.foreignSenderPackets, ledger.foreign) << "seed " << sweep.seed;
  EXPECT_EQ(s.invalidPackets, ledger.malformed + ledger.otherSsrc) << "seed " << sweep.seed;
  EXPECT_EQ(s.overwriteDiscards, 0) << "seed " << sweep.seed;
  EXPECT_EQ(s.queuedPackets, 0) << "seed " << sweep.seed;

  // No read found its bytes overwritten, and the log names the senders the receiver dealt with.
  EXPECT_EQ(log.countPrefix("Data at requested offset"), 0u) << "seed " << sweep.seed;
  if (HasFailure()) {
    const std::string ports[] = {
        std::to_string(stray.localPort()), std::to_string(first.localPort()),
        std::to_string(second.localPort()), std::to_string(foreign.localPort())};
    std::printf(
        "seed %llu: senders stray %s, first %s, second %s, foreign %s; log lines naming "
        "them:\n",
        static_cast<unsigned long long>(sweep.seed), ports[0].c_str(), ports[1].c_str(),
        ports[2].c_str(), ports[3].c_str());
    int shown = 0;
    for (const std::string& text : log.texts()) {
      for (const std::string& p : ports) {
        if (shown < 12 && text.find("127.0.0.1:" + p) != std::string::npos) {
          std::printf("  %s\n", text.c_str());
          ++shown;
          break;
        }
      }
    }
  }
}

std::vector<SweepCase> sweepCases() {
  std::vector<SweepCase> cases;
  for (int scale : {50, 100, 200}) {
    for (uint64_t seed = 1; seed <= 12; ++seed)
      cases.push_back({seed, scale});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Seeds,
                         ImpairedStreamTest,
                         ::testing::ValuesIn(sweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase>& param) {
                           return "seed" + std::to_string(param.param.seed) + "_rate" +
                                  std::to_string(param.param.scalePercent);
                         });

}  // namespace
