// A two-way loopback relay between a sender and a receiver that loses, delays and records
// datagrams by a seeded model, so a test over a lossy link knows the exact stream it should get.
//
// The sender sends to the relay's even port pair (RTP on P, RTCP on P+1, and with FEC ports
// also P+2 and P+4); the relay sends on to the receiver's ports Q, Q+1 (Q+2, Q+4) from a pair
// of its own, and what the receiver sends back to that pair goes to where the sender sent from.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

// Independent loss plus Gilbert-Elliott bursts: a datagram is lost with probability `rate`,
// or, while the channel is in its bad state, with probability `badLoss`. The state moves from
// good to bad with probability `goodToBad` and back with `badToGood`, once per datagram.
struct LossModel {
  double rate = 0;
  double goodToBad = 0;
  double badToGood = 1;
  double badLoss = 1;
};

// The decisions of one channel, from its own generator: the same seed and model give the same
// drops on every run and platform, whatever the other channels carry.
class LossDecider {
 public:
  LossDecider(const LossModel& model, uint64_t seed);
  bool drop();
  bool bad() const { return bad_; }

 private:
  bool chance(double probability);

  LossModel model_;
  std::mt19937_64 rng_;
  bool bad_ = false;
};

enum class RelayDirection { ToReceiver = 0, ToSender = 1 };

// Where a datagram went: its stream by port offset (0 RTP, 1 RTCP, 2 and 4 FEC).
struct RelayChannel {
  RelayDirection direction;
  int portOffset;
};

struct LinkProfile {
  LossModel loss;
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};  // uniform in [0, jitter) on top of the delay
  bool keepOrder = true;                // false: jitter may reorder datagrams
  // Datagrams it returns true for are never dropped and draw nothing from the model (for
  // example retransmissions, so that the drops of first sendings are fixed by the seed).
  std::function<bool(const std::vector<uint8_t>&)> spare;
  // Datagrams it returns true for are dropped whatever the model says (a path cut for a while,
  // or losses chosen by sequence number); they draw nothing from the model either.
  std::function<bool(const std::vector<uint8_t>&)> cut;
};

struct LossyRelayOptions {
  uint64_t seed = 1;
  LinkProfile toReceiver;  // every stream towards the receiver, unless overridden below
  LinkProfile toSender;
  // Overrides for one channel.
  std::vector<std::pair<RelayChannel, LinkProfile>> channels;
  bool fecPorts = false;  // also relay P+2 and P+4 (SMPTE 2022-1 column and row FEC)
  // Bounds: the relay stops by itself after this many datagrams or this long.
  size_t maxDatagrams = 1000000;
  std::chrono::milliseconds maxDuration{60000};
};

struct RelayRecord {
  std::vector<uint8_t> bytes;
  RelayChannel channel;
  std::chrono::steady_clock::time_point arrival;
  bool dropped = false;
  bool spared = false;     // exempt from the loss model
  bool delivered = false;  // sent on (false while it waits out its delay, or when dropped)
  std::chrono::steady_clock::time_point delivery;
};

class LossyRelay {
 public:
  explicit LossyRelay(LossyRelayOptions options);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // Binds the relay's two even port pairs on 127.0.0.1 and starts; receiverPort is the even
  // port Q the receiver takes RTP on.
  bool open(int receiverPort);
  // The even port the sender should send RTP to.
  int port() const { return senderPorts_[0]; }
  // The even port the receiver sees the datagrams come from.
  int receiverFacingPort() const { return receiverPorts_[0]; }
  // The port the sender sent this stream from, 0 before it has.
  int senderSourcePort(int portOffset) const;

  // Waits until `done` holds for the records so far, the relay stops, or the timeout passes.
  // Woken by every datagram, so it waits for an event, not for a time.
  bool waitFor(const std::function<bool(const std::vector<RelayRecord>&)>& done,
               std::chrono::milliseconds timeout) const;
  // Waits until a datagram towards the receiver has arrived, then none for `quiet`.
  bool waitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;
  // Stops relaying (what still waits out its delay is not sent); the records stay.
  void stop();

  std::vector<RelayRecord> records() const;
  std::vector<RelayRecord> records(RelayDirection direction, int portOffset) const;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    uint64_t order;  // ties keep arrival order
    size_t record;
    bool operator>(const Pending& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  struct Channel {
    LinkProfile link;
    LossDecider decider;
    std::mt19937_64 jitterRng;
    std::chrono::steady_clock::time_point lastDue;
  };

  void loop();
  void receive(size_t socketIndex, std::chrono::steady_clock::time_point now);
  void deliver(const Pending& pending);
  Channel& channel(RelayDirection direction, size_t stream);

  LossyRelayOptions options_;
  std::vector<int> offsets_;
  std::vector<int> senderFds_;    // sockets the sender talks to, one per offset
  std::vector<int> receiverFds_;  // sockets that talk to the receiver
  std::vector<int> senderPorts_{0};
  std::vector<int> receiverPorts_{0};
  int receiverPort_ = 0;
  std::vector<Channel> channels_;  // [direction * streams + stream]
  // Where the sender sent each stream from (learned from its datagrams), in network order.
  std::vector<uint32_t> senderHosts_;
  std::vector<uint16_t> senderSourcePorts_;
  std::vector<Pending> queue_;  // a min-heap on `due`
  uint64_t order_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RelayRecord> records_;
  bool finished_ = false;
};
