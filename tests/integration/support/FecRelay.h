// A loopback relay for SMPTE 2022-1 streams: media on port P, column FEC on P+2, row FEC on
// P+4. It records every datagram a sender puts on the wire, in arrival order across the three,
// and forwards what a seeded rule keeps to the same three ports of a receiver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

enum FecStream { FEC_MEDIA = 0, FEC_COLUMN = 1, FEC_ROW = 2 };

struct FecDatagram {
  FecStream stream;
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point arrival;
  bool dropped;  // recorded but not forwarded
};

class FecRelay {
 public:
  // (stream, index of the datagram within its stream) -> drop it.
  using DropRule = std::function<bool(FecStream, size_t)>;

  FecRelay() = default;
  ~FecRelay();
  FecRelay(const FecRelay&) = delete;
  FecRelay& operator=(const FecRelay&) = delete;

  // Binds 127.0.0.1 on P, P+2 and P+4 for some free P and starts. forwardBase 0 only records.
  bool open(int forwardBase, DropRule drop = nullptr);
  int port() const { return port_; }

  // Waits until a datagram has arrived and then none for `quiet`, at most `timeout`.
  bool waitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;
  void stop();
  std::vector<FecDatagram> datagrams() const;

 private:
  void relayLoop();

  int fds_[3] = {-1, -1, -1};
  int port_ = 0;
  int forwardBase_ = 0;
  DropRule drop_;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
  mutable std::mutex mutex_;
  std::vector<FecDatagram> recorded_;
};

// Seeded drops for a relay: each media packet from the second on alone with `mediaRate`, and a
// burst of `burst` every `every` packets from every/2; each FEC packet with `fecRate`. The
// first media packet always passes: a receiver locks onto the stream with it.
struct FecDropPlan {
  std::vector<bool> media, fec;
  bool operator()(FecStream stream, size_t index) const {
    const std::vector<bool>& drops = stream == FEC_MEDIA ? media : fec;
    return index < drops.size() && drops[index];
  }
};
FecDropPlan seededFecDrops(uint32_t seed, size_t mediaCount, size_t fecCount, double mediaRate,
                           size_t every, size_t burst, double fecRate);

// Whether something has bound UDP `port` on this host (from /proc/net/udp), polled until
// `timeout`: a receiving peer is ready once its socket exists.
bool waitUntilUdpPortBound(int port, std::chrono::milliseconds timeout);

// A port P with P, P+2 and P+4 free on 127.0.0.1 just now, for a peer that binds them itself.
int freeFecPortBase();
