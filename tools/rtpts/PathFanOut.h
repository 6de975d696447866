// Sending one stream to several UDP destinations: each path its own socket, seeded loss and
// delay queue, so that a delayed path never holds up the others.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "TSSender.h"

namespace rtpts {

class PathFanOut {
 public:
  using Clock = std::chrono::steady_clock;

  PathFanOut() = default;
  ~PathFanOut();
  PathFanOut(const PathFanOut&) = delete;
  PathFanOut& operator=(const PathFanOut&) = delete;

  // Opens a socket per path of options.paths. Each delay queue holds 1.5 times the packets
  // `packetsPerS` sends in its delay (at most PATH_QUEUE_MAX_PACKETS); a datagram that finds it
  // full goes out early rather than stall the sender. False with *error set on a failure.
  bool open(const SendOptions& options, double packetsPerS, std::string* error);

  // Hands one datagram (packet `index` of the stream) to every path: dropped by that path's
  // loss unless !mayDrop, sent now, or queued until its delay is up. False on a failed send.
  bool send(const uint8_t* bytes,
            size_t length,
            size_t index,
            bool mayDrop,
            Clock::time_point now,
            std::string* error);

  // Sends every queued datagram due by `now`.
  bool sendDue(Clock::time_point now, std::string* error);

  // When the next queued datagram is due; Clock::time_point::max() when none waits.
  Clock::time_point nextDue() const;

  // A stop: what still waits is counted as unsent and let go.
  void discardQueued();

  const std::vector<SendPathReport>& report() const { return reports_; }

  static constexpr size_t PATH_QUEUE_MAX_PACKETS = 32768;

 private:
  struct Queued {
    Clock::time_point due;
    size_t length = 0;
    uint8_t bytes[RTP_PACKET_SIZE];
  };
  struct Path {
    int fd = -1;
    sockaddr_storage to{};
    socklen_t toLen = 0;
    Clock::duration delay{};
    double lossPercent = 0;
    std::mt19937_64 rng;
    std::vector<Queued> ring;  // allocated once at open: nothing is allocated per datagram
    size_t head = 0;
    size_t queued = 0;
  };
  bool sendOldest(Path& path, SendPathReport& report, std::string* error);

  std::vector<Path> paths_;
  std::vector<SendPathReport> reports_;
};

}  // namespace rtpts
