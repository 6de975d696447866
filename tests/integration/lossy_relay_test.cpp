// The lossy relay used by the recovery tests: its seeded loss model against the figures the
// parameters stand for, and its two-way forwarding over loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "LossyRelay.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<bool> drawDrops(const LossModel& model, uint64_t seed, size_t count) {
  LossDecider decider(model, seed);
  std::vector<bool> drops(count);
  for (size_t i = 0; i < count; ++i)
    drops[i] = decider.drop();
  return drops;
}

TEST(LossModel, SameSeedSameDropsOtherSeedOthers) {
  const LossModel model{0.05, 0.01, 0.3, 0.8};
  EXPECT_EQ(drawDrops(model, 7, 20000), drawDrops(model, 7, 20000));
  EXPECT_NE(drawDrops(model, 7, 20000), drawDrops(model, 8, 20000));
}

struct ModelCase {
  const char* name;
  LossModel model;
};

// The figures of the parameters, from the theory of the two-state chain, not from the code:
// the bad state's share is p / (p + r), a bad run lasts 1 / r datagrams on average.
TEST(LossModel, MeasuredRatesAndBurstsMatchTheParameters) {
  const ModelCase cases[] = {
      {"random 1%", {0.01, 0, 1, 1}},
      {"random 5%", {0.05, 0, 1, 1}},
      {"random 20%", {0.20, 0, 1, 1}},
      {"bursts of 4", {0, 0.01, 0.25, 1}},
      {"bursts of 10, half lost", {0, 0.005, 0.1, 0.5}},
      {"random 2% and bursts of 2", {0.02, 0.02, 0.5, 1}},
  };
  constexpr size_t kCount = 400000;
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LossModel& m = c.model;
    const double badShare = m.goodToBad > 0 ? m.goodToBad / (m.goodToBad + m.badToGood) : 0;
    const double expected = m.rate + (1 - m.rate) * badShare * m.badLoss;
    const std::vector<bool> drops = drawDrops(m, 42, kCount);
    size_t lost = 0;
    size_t runs = 0;
    for (size_t i = 0; i < kCount; ++i) {
      lost += drops[i];
      runs += drops[i] && (i == 0 || !drops[i - 1]);
    }
    const double measured = static_cast<double>(lost) / kCount;
    // Bursts correlate the draws: allow for far fewer independent samples than draws.
    const double sigma = std::sqrt(expected * (1 - expected) / (kCount / 50.0));
    EXPECT_NEAR(measured, expected, 4 * sigma + 1e-4);
    if (m.rate == 0 && m.badLoss == 1) {
      const double meanRun = static_cast<double>(lost) / static_cast<double>(runs);
      EXPECT_NEAR(meanRun, 1 / m.badToGood, 0.1 / m.badToGood);
    }
  }
}

// A plain UDP socket on 127.0.0.1 standing for a sender's or a receiver's.
struct Endpoint {
  int fd = -1;
  int port = 0;
  explicit Endpoint(int wanted = 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(wanted));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~Endpoint() {
    if (fd >= 0)
      close(fd);
  }
  void sendTo(int toPort, const std::string& text) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(toPort));
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Reads until `count` datagrams have come or none for `quiet`; the source port of each.
  std::vector<std::pair<std::string, int>> receive(size_t count,
                                                   std::chrono::milliseconds quiet) const {
    std::vector<std::pair<std::string, int>> got;
    char buffer[2048];
    while (got.size() < count) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
        break;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0)
        got.emplace_back(std::string(buffer, static_cast<size_t>(n)), ntohs(from.sin_port));
    }
    return got;
  }
};

// An even port whose successor is free too, as a receiver binds them.
bool evenPair(std::unique_ptr<Endpoint>* rtp, std::unique_ptr<Endpoint>* rtcp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto first = std::make_unique<Endpoint>();
    if (first->fd < 0 || first->port % 2 != 0)
      continue;
    auto second = std::make_unique<Endpoint>(first->port + 1);
    if (second->fd < 0)
      continue;
    *rtp = std::move(first);
    *rtcp = std::move(second);
    return true;
  }
  return false;
}

size_t countIf(const std::vector<RelayRecord>& records, RelayDirection direction, int offset) {
  size_t n = 0;
  for (const RelayRecord& r : records)
    n += r.channel.direction == direction && r.channel.portOffset == offset;
  return n;
}

bool settled(const std::vector<RelayRecord>& records) {
  for (const RelayRecord& r : records) {
    if (!r.dropped && !r.delivered)
      return false;
  }
  return true;
}

struct RunResult {
  std::set<std::string> droppedToReceiver;
  std::vector<std::string> receivedOrder;
};

// Sends `count` numbered datagrams on RTP and a few on RTCP through the relay; the receiver
// answers each RTCP datagram. Checks what every side got against the relay's records.
RunResult runThrough(LossyRelayOptions options, size_t count) {
  RunResult result;
  std::unique_ptr<Endpoint> rxRtp, rxRtcp, txRtp, txRtcp;
  EXPECT_TRUE(evenPair(&rxRtp, &rxRtcp));
  EXPECT_TRUE(evenPair(&txRtp, &txRtcp));
  if (!rxRtp || !txRtp)
    return result;
  const auto delayOut = options.toReceiver.delay;
  const auto delayBack = options.toSender.delay;
  LossyRelay relay(std::move(options));
  EXPECT_TRUE(relay.open(rxRtp->port));
  EXPECT_EQ(relay.port() % 2, 0);
  constexpr size_t kRtcp = 40;
  for (size_t i = 0; i < count; ++i)
    txRtp->sendTo(relay.port(), "rtp " + std::to_string(i));
  const Clock::time_point reportsSent = Clock::now();
  for (size_t i = 0; i < kRtcp; ++i)
    txRtcp->sendTo(relay.port() + 1, "sr " + std::to_string(i));
  EXPECT_TRUE(relay.waitFor(
      [&](const std::vector<RelayRecord>& r) {
        return countIf(r, RelayDirection::ToReceiver, 0) == count &&
               countIf(r, RelayDirection::ToReceiver, 1) == kRtcp && settled(r);
      },
      10s));
  const auto records = relay.records();
  size_t forwarded = 0;
  size_t forwardedRtcp = 0;
  for (const RelayRecord& r : records) {
    std::string text(r.bytes.begin(), r.bytes.end());
    bool rtp = r.channel.portOffset == 0;
    if (r.dropped && rtp)
      result.droppedToReceiver.insert(text);
    if (!r.dropped)
      (rtp ? forwarded : forwardedRtcp)++;
    if (r.delivered) {
      EXPECT_GE(r.delivery - r.arrival, delayOut);
    }
  }
  const auto got = rxRtp->receive(forwarded, 500ms);
  EXPECT_EQ(got.size(), forwarded);
  for (const auto& g : got) {
    EXPECT_EQ(g.second, relay.receiverFacingPort());
    EXPECT_EQ(result.droppedToReceiver.count(g.first), 0u) << g.first << " was dropped yet came";
    result.receivedOrder.push_back(g.first);
  }
  // The receiver answers its RTCP from the port it got it on; the answers reach the sender's
  // RTCP socket, delayed both ways.
  const auto reports = rxRtcp->receive(forwardedRtcp, 500ms);
  EXPECT_EQ(reports.size(), forwardedRtcp);
  for (const auto& report : reports) {
    EXPECT_EQ(report.second, relay.receiverFacingPort() + 1);
    rxRtcp->sendTo(report.second, "rr " + report.first);
  }
  EXPECT_TRUE(relay.waitFor(
      [&](const std::vector<RelayRecord>& r) {
        return countIf(r, RelayDirection::ToSender, 1) == forwardedRtcp && settled(r);
      },
      10s));
  size_t answersDelivered = 0;
  for (const RelayRecord& r : relay.records(RelayDirection::ToSender, 1))
    answersDelivered += r.delivered;
  const auto answers = txRtcp->receive(answersDelivered, 500ms);
  EXPECT_EQ(answers.size(), answersDelivered);
  // The round trip is real: both delays have passed before the first answer is back.
  if (!answers.empty()) {
    EXPECT_GE(Clock::now() - reportsSent, delayOut + delayBack);
  }
  for (const auto& a : answers) {
    EXPECT_EQ(a.first.rfind("rr sr ", 0), 0u);
    EXPECT_EQ(a.second, relay.port() + 1);
  }
  return result;
}

TEST(LossyRelay, ForwardsBothWaysDropsOnlyWhatItRecordsAndRepeatsBySeed) {
  LossyRelayOptions options;
  options.seed = 99;
  options.toReceiver.loss = LossModel{0.10, 0.01, 0.3, 1};
  options.toReceiver.delay = 2ms;
  options.toSender.loss = LossModel{0.2, 0, 1, 1};
  options.toSender.delay = 3ms;
  const RunResult first = runThrough(options, 3000);
  const RunResult second = runThrough(options, 3000);
  EXPECT_GT(first.droppedToReceiver.size(), 200u);
  EXPECT_LT(first.droppedToReceiver.size(), 600u);
  EXPECT_EQ(first.droppedToReceiver, second.droppedToReceiver);
  // Kept in order: the datagrams come in the order they were sent.
  std::vector<std::string> sorted = first.receivedOrder;
  std::vector<std::string> sent;
  for (size_t i = 0; i < 3000; ++i) {
    std::string text = "rtp " + std::to_string(i);
    if (first.droppedToReceiver.count(text) == 0)
      sent.push_back(text);
  }
  EXPECT_EQ(first.receivedOrder, sent);
}

TEST(LossyRelay, JitterReordersOnlyWhenAskedAndSparedDatagramsAreNeverDropped) {
  LossyRelayOptions options;
  options.toReceiver.loss = LossModel{0.5, 0, 1, 1};
  options.toReceiver.delay = 1ms;
  options.toReceiver.jitter = 5ms;
  options.toReceiver.keepOrder = false;
  // Every datagram whose number ends in 7 is spared.
  options.toReceiver.spare = [](const std::vector<uint8_t>& bytes) { return bytes.back() == '7'; };
  const RunResult run = runThrough(options, 1000);
  for (const std::string& dropped : run.droppedToReceiver)
    EXPECT_NE(dropped.back(), '7') << dropped;
  size_t spared = 0;
  bool reordered = false;
  long last = -1;
  for (const std::string& got : run.receivedOrder) {
    spared += got.back() == '7';
    long number = std::stol(got.substr(4));
    reordered |= number < last;
    last = number;
  }
  EXPECT_EQ(spared, 100u);
  EXPECT_TRUE(reordered);
}

TEST(LossyRelay, StopsByItselfAtItsDatagramBound) {
  LossyRelayOptions options;
  options.maxDatagrams = 5;
  std::unique_ptr<Endpoint> rxRtp, rxRtcp;
  ASSERT_TRUE(evenPair(&rxRtp, &rxRtcp));
  LossyRelay relay(options);
  ASSERT_TRUE(relay.open(rxRtp->port));
  Endpoint tx;
  for (int i = 0; i < 10; ++i)
    tx.sendTo(relay.port(), "d" + std::to_string(i));
  // The wait ends when the relay does, without the condition ever holding.
  EXPECT_FALSE(
      relay.waitFor([](const std::vector<RelayRecord>& r) { return r.size() >= 10; }, 10s));
  EXPECT_EQ(relay.records().size(), 5u);
}

}  // namespace
