// FEC and retransmission together: rtpts send --fec 10,10 --rist through a seeded relay (media,
// both FEC streams and RTCP both ways, recorded) into rtpts recv --fec --rist, against the same
// drop plan with FEC alone and with retransmission alone. Judged from the relay's record: the
// output is the sent stream less what no copy and no FEC that got through can bring back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "ChildProcess.h"
#include "FecOracle.h"
#include "FecRelay.h"
#include "LoopbackSocket.h"
#include "LossyRelay.h"
#include "PeerMedia.h"
#include "RistWire.h"
#include "WireAnalysis.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

enum class Mode { Fec, Rist, Both };

const char* modeName(Mode m) {
  return m == Mode::Fec ? "FEC alone" : m == Mode::Rist ? "retransmission alone" : "both";
}

struct PlanCase {
  const char* name;
  double rate;  // random loss of first sendings, on top of the bursts
  uint64_t seed;
  bool shortBurstResendsLost;  // the link loses every retransmission of the bursts of 12 too
};

void PrintTo(const PlanCase& c, std::ostream* out) {
  *out << c.name;
}

// What the relay does to the packet at each place in the stream.
enum Fate : uint8_t { PASS, DROP_FIRST, DROP_EVERY_COPY };

// The first 50 and the last 100 of the `count` packets pass: a receiver locks onto the head,
// and the tail has no later packet to show a gap by. Random loss takes first sendings alone,
// up to 250 before the end. Bursts of 12 from a row's start lose that row and two more, which
// 2-D FEC rebuilds but for the two by two square they leave (with `resendsLost` every
// retransmission of them is lost too). The last burst of 12 takes the last row of a matrix and
// two of the next, which FEC rebuilds whole; it loses every retransmission, so retransmission
// alone cannot make it good, and no gap comes after it while it waits. Bursts of 25
// lose two and a half rows, two or three packets in every column, which no FEC of the matrix
// rebuilds but a retransmission does.
std::vector<Fate> dropPlan(size_t count, double rate, uint64_t seed, bool resendsLost) {
  LossDecider random(LossModel{rate, 0, 1, 1}, seed);
  const Fate shortBurst = resendsLost ? DROP_EVERY_COPY : DROP_FIRST;
  std::vector<Fate> plan(count, PASS);
  for (size_t i = 0; i < count; ++i) {
    if (random.drop() && i >= 50 && i + 250 < count)
      plan[i] = DROP_FIRST;
  }
  const struct {
    size_t at, length;
    Fate fate;
  } bursts[] = {{250, 12, shortBurst},
                {480, 25, DROP_FIRST},
                {730, 12, shortBurst},
                {1010, 25, DROP_FIRST},
                {(count - 170) / 100 * 100 + 90, 12, DROP_EVERY_COPY}};
  for (const auto& b : bursts) {
    for (size_t k = b.at; k < b.at + b.length && k + 100 < count; ++k)
      plan[k] = b.fate;
  }
  return plan;
}

// How many RTP packets rtpts send makes of a file: seven TS packets each, the last one short.
size_t packetsOf(const std::string& file) {
  const size_t tsPackets = peers::readBinaryFile(file).size() / 188;
  return (tsPackets + 6) / 7;
}

uint16_t sequenceOf(const Bytes& p) {
  return static_cast<uint16_t>((p[2] << 8) | p[3]);
}

// An even port Q with Q+1, Q+2 and Q+4 free just now, for the receiver to bind.
int freeReceiverPort() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int first = loopback::bindUdp(0);
    int port = loopback::boundPort(first);
    std::vector<int> fds{first};
    if (port % 2 == 0 && port > 0 && port < 65531) {
      for (int offset : {1, 2, 4})
        fds.push_back(loopback::bindUdp(port + offset));
    }
    const bool free =
        fds.size() == 4 && std::none_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; });
    for (int fd : fds) {
      if (fd >= 0)
        close(fd);
    }
    if (free)
      return port;
  }
  return 0;
}

// One run, read off the relay's record.
struct Outcome {
  std::vector<uint16_t> order;  // first sendings, in sending order
  std::map<uint16_t, Bytes> originals;
  std::map<uint16_t, Clock::time_point> sentAt;
  std::set<uint16_t> droppedFirst;  // first sendings the relay dropped
  std::set<uint16_t> missing;       // numbers no copy of reached the receiver
  std::set<uint16_t> lostForGood;   // missing, and no FEC that got through rebuilds them
  // FEC that reached the receiver, and when the relay sent it on.
  std::vector<std::pair<Clock::time_point, std::vector<uint16_t>>> fec;
  std::map<uint16_t, Clock::time_point> firstAsked;  // the receiver's NACKs, as recorded
  size_t retransmissionsDelivered = 0;
  Bytes got;
  nlohmann::json figures;
};

// The groups of the FEC the relay had sent on to the receiver before `before`.
std::vector<std::vector<uint16_t>> groupsOf(const Outcome& o, Clock::time_point before) {
  std::vector<std::vector<uint16_t>> groups;
  for (const auto& f : o.fec) {
    if (f.first < before)
      groups.push_back(f.second);
  }
  return groups;
}

void runMode(Mode mode, const PlanCase& c, const std::string& media, Outcome* o) {
  const std::string dir = peers::testWorkDir();
  const std::string tag = mode == Mode::Fec ? "fec" : mode == Mode::Rist ? "rist" : "both";
  const bool fec = mode != Mode::Rist, rist = mode != Mode::Fec;
  const int port = freeReceiverPort();
  ASSERT_NE(port, 0);
  const std::string out = dir + "/" + tag + ".ts";
  const std::string json = dir + "/" + tag + "-recv.json";
  const std::string log = dir + "/" + tag + "-recv.err";
  std::vector<std::string> recv = {
      RTPTS_TOOL, "recv",         "-p", std::to_string(port), "-o",  out,
      "-y",       "--rcvbuf",     "8M", "--idle-timeout",     "1.5", "--duration",
      "60",       "--stats-json", json};
  if (fec)
    recv.push_back("--fec");
  if (rist)
    recv.push_back("--rist");
  ChildProcess receiver;
  ASSERT_TRUE(receiver.start(recv, dir + "/" + tag + "-recv.out", log));
  std::vector<int> offsets{0};
  if (rist)
    offsets.push_back(1);
  if (fec)
    offsets.insert(offsets.end(), {2, 4});
  for (int offset : offsets) {
    ASSERT_TRUE(waitUntilUdpPortBound(port + offset, 20s)) << readTextFile(log);
  }

  // Media by the plan, indexed from the first number seen; FEC loses 2 % by its own seeded
  // channels (the same FEC datagrams in every run); RTCP passes both ways. 5 ms each way.
  struct PlanState {
    std::vector<Fate> plan;
    bool started = false;
    uint16_t first = 0;
  };
  auto state = std::make_shared<PlanState>();
  state->plan = dropPlan(packetsOf(media), c.rate, c.seed, c.shortBurstResendsLost);
  LossyRelayOptions link;
  link.seed = c.seed;
  link.fecPorts = true;
  link.maxDuration = 60s;
  link.toReceiver.delay = 5ms;
  link.toSender.delay = 5ms;
  LinkProfile firsts = link.toReceiver;
  firsts.loss.rate = 1;  // what the plan does not spare
  firsts.spare = [state](const Bytes& d) {
    if (d.size() < 12)
      return true;
    if (!state->started) {
      state->started = true;
      state->first = sequenceOf(d);
    }
    const size_t index = static_cast<uint16_t>(sequenceOf(d) - state->first);
    const Fate fate = index < state->plan.size() ? state->plan[index] : PASS;
    return fate == PASS || (fate == DROP_FIRST && rist::isRetransmission(d));
  };
  LinkProfile fecLink = link.toReceiver;
  fecLink.loss.rate = 0.02;
  link.channels.push_back({RelayChannel{RelayDirection::ToReceiver, 0}, firsts});
  link.channels.push_back({RelayChannel{RelayDirection::ToReceiver, 2}, fecLink});
  link.channels.push_back({RelayChannel{RelayDirection::ToReceiver, 4}, fecLink});
  LossyRelay relay(link);
  ASSERT_TRUE(relay.open(port));

  // --seed and an even --ssrc: the same packets in every run (so the same FEC), none of them
  // under an odd SSRC, which marks retransmissions.
  std::vector<std::string> send = {
      RTPTS_TOOL,   "send", media,    "--to", "127.0.0.1:" + std::to_string(relay.port()),
      "--rate",     "8",    "--seed", "3",    "--ssrc",
      "0x52545054", "-q"};
  if (fec)
    send.insert(send.end(), {"--fec", "10,10"});
  if (rist)
    send.push_back("--rist");
  ASSERT_EQ(peers::runToCompletion(send, dir, tag + "-send", 60s), 0)
      << readTextFile(dir + "/" + tag + "-send.err");
  ASSERT_TRUE(receiver.waitFor(60s)) << "rtpts recv did not end: " << readTextFile(log);
  relay.stop();
  ASSERT_EQ(receiver.exitCode(), 0) << readTextFile(log);

  std::set<uint16_t> delivered;
  for (const RelayRecord& r : relay.records(RelayDirection::ToReceiver, 0)) {
    peers::RtpView rtp;
    std::string why;
    ASSERT_TRUE(peers::parseRtp(r.bytes, &rtp, &why)) << why;
    if (r.delivered)
      delivered.insert(rtp.sequence);
    if (rist::isRetransmission(r.bytes)) {
      o->retransmissionsDelivered += r.delivered;
      continue;
    }
    ASSERT_EQ(o->originals.count(rtp.sequence), 0u) << "sent twice: " << rtp.sequence;
    o->order.push_back(rtp.sequence);
    o->originals[rtp.sequence] = r.bytes;
    o->sentAt[rtp.sequence] = r.arrival;
    if (r.dropped)
      o->droppedFirst.insert(rtp.sequence);
  }
  for (int offset : {2, 4}) {
    for (const RelayRecord& r : relay.records(RelayDirection::ToReceiver, offset)) {
      if (r.delivered)
        o->fec.push_back({r.delivery, fec_oracle::protectedBy(r.bytes)});
    }
  }
  for (const RelayRecord& r : relay.records(RelayDirection::ToSender, 1)) {
    for (uint16_t q : rist::askedFor(r.bytes))
      o->firstAsked.emplace(q, r.arrival);  // keeps the first
  }
  for (uint16_t q : o->order) {
    if (delivered.count(q) == 0)
      o->missing.insert(q);
  }
  const std::set<uint16_t> rebuilt =
      fec_oracle::recoverable(groupsOf(*o, Clock::time_point::max()), o->missing);
  for (uint16_t q : o->missing) {
    if (rebuilt.count(q) == 0)
      o->lostForGood.insert(q);
  }
  o->got = peers::readBinaryFile(out);
  o->figures = nlohmann::json::parse(readTextFile(json), nullptr, false);
  ASSERT_TRUE(o->figures.is_object()) << readTextFile(json);

  // The output: every first sending in order, less exactly what was lost for good.
  Bytes want;
  for (uint16_t q : o->order) {
    if (o->lostForGood.count(q) == 0)
      want.insert(want.end(), o->originals[q].begin() + 12, o->originals[q].end());
  }
  if (want != o->got) {
    size_t at = 0;
    for (uint16_t q : o->order) {
      const Bytes& p = o->originals[q];
      if (!peers::takeIfNext(o->got, &at, p.begin() + 12, p.end()))
        std::cout << "[ combo    ] not in the output: " << q
                  << (o->lostForGood.count(q) ? " (lost for good)"
                      : o->missing.count(q)   ? " (FEC rebuilds it)"
                                              : " (a copy came)")
                  << std::endl;
    }
  }
  EXPECT_EQ(peers::firstDifference(want, o->got), "")
      << modeName(mode) << ": " << o->droppedFirst.size() << " first sendings dropped, "
      << o->missing.size() << " never reached the receiver, " << o->lostForGood.size()
      << " lost for good; " << readTextFile(log);
  EXPECT_EQ(o->figures["lost"].get<size_t>(), o->lostForGood.size()) << o->figures.dump();
  std::cout << "[ combo    ] " << c.name << ", " << modeName(mode) << ": " << o->order.size()
            << " sent, " << o->droppedFirst.size() << " first sendings dropped, "
            << o->retransmissionsDelivered << " retransmissions, " << o->firstAsked.size()
            << " numbers asked for, " << o->lostForGood.size() << " lost for good; receiver: lost "
            << o->figures["lost"] << ", residual " << o->figures["residual_lost"] << ", rebuilt "
            << o->figures["fec_recovered_column"].get<long long>() +
                   o->figures["fec_recovered_row"].get<long long>()
            << ", recovered " << o->figures["recovered_packets"] << std::endl;
}

// Runs the plan in the three modes and judges them against each other.
void checkCombination(const PlanCase& c) {
  if (!isExecutable(RTPTS_TOOL))
    GTEST_SKIP() << "the rtpts tool is not built here";
  const std::string media = RTPTS_SAMPLE_PATH;

  Outcome fec, rist, both;
  ASSERT_NO_FATAL_FAILURE(runMode(Mode::Fec, c, media, &fec));
  ASSERT_NO_FATAL_FAILURE(runMode(Mode::Rist, c, media, &rist));
  ASSERT_NO_FATAL_FAILURE(runMode(Mode::Both, c, media, &both));

  // The same plan hit the same numbers each time, and neither mode alone can make it good.
  EXPECT_EQ(fec.droppedFirst, rist.droppedFirst);
  EXPECT_EQ(fec.droppedFirst, both.droppedFirst);
  EXPECT_TRUE(fec.firstAsked.empty());
  ASSERT_EQ(fec.order.size(), packetsOf(media));
  EXPECT_GE(fec.lostForGood.size(), 58u);  // the bursts of 25 and the two squares, at least
  // The bursts of 12 whose retransmissions are lost.
  EXPECT_GE(rist.lostForGood.size(), c.shortBurstResendsLost ? 36u : 12u);
  EXPECT_LE(both.lostForGood.size(), std::min(fec.lostForGood.size(), rist.lostForGood.size()));
  EXPECT_LT(both.lostForGood.size(), rist.lostForGood.size());  // FEC rebuilt some of those

  // With both, a number is asked for only when the FEC that got through cannot rebuild it from
  // what came of the first sendings. One exception: FEC the relay took in behind later media
  // (it reads its sockets in turn, so a FEC datagram can overtake media queued before it, or
  // trail media sent after it) may reach the receiver after it has given up waiting and asked.
  // That is allowed only when the FEC which had reached the receiver by the time the NACK came
  // back through the relay could not rebuild the number, and the receiver had waited at least
  // the shortest FEC wait (50 ms) since the number was sent.
  const std::set<uint16_t> fecRebuilds =
      fec_oracle::recoverable(groupsOf(both, Clock::time_point::max()), both.droppedFirst);
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  size_t askedEarly = 0;
  for (const auto& asked : both.firstAsked) {
    const uint16_t q = asked.first;
    EXPECT_EQ(both.droppedFirst.count(q), 1u) << q << " was not lost";
    if (fecRebuilds.count(q) == 0)
      continue;
    const bool couldThen =
        fec_oracle::recoverable(groupsOf(both, asked.second), both.droppedFirst).count(q) != 0;
    const auto waited = asked.second - both.sentAt[q];
    EXPECT_FALSE(couldThen) << q << " was asked for though the FEC already there rebuilds it";
    EXPECT_GE(ms(waited), 50) << q << " was asked for " << ms(waited)
                              << " ms after it was sent, without waiting for its FEC";
    askedEarly += !couldThen;
  }
  std::cout << "[ combo    ] asked for before the FEC that rebuilds them came: " << askedEarly
            << std::endl;
  EXPECT_LT(both.firstAsked.size(), rist.firstAsked.size());
}

class FecWithRetransmission : public testing::TestWithParam<PlanCase> {};

TEST_P(FecWithRetransmission, RepairsAtLeastAsMuchAsEitherAloneAndAsksOnlyForWhatFecCannot) {
  checkCombination(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Plans,
                         FecWithRetransmission,
                         testing::Values(PlanCase{"Random2pctAndBursts", 0.02, 11, false},
                                         PlanCase{"Random5pctAndBursts", 0.05, 23, false}),
                         [](const testing::TestParamInfo<PlanCase>& p) {
                           return std::string(p.param.name);
                         });

// Fault guarded: while the front gap waited for a retransmission that did not come, every later
// gap was asked for as soon as it was seen, without its own FEC wait.
TEST(FecWithRetransmissionFault, later_gaps_wait_for_their_fec_behind_an_unanswered_one) {
  checkCombination(PlanCase{"ShortBurstResendsLost2pct", 0.02, 11, true});
}

}  // namespace
