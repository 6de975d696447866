// A loopback TCP relay: accepts one sender, connects on to the receiver under test, forwards
// and records every byte, so a test knows exactly what the sender wrote.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class StreamRelay {
 public:
  StreamRelay() = default;
  ~StreamRelay();
  StreamRelay(const StreamRelay&) = delete;
  StreamRelay& operator=(const StreamRelay&) = delete;

  // Listens on 127.0.0.1 (any free port) and relays the first connection to forwardPort.
  // With holdOpen the connection to the receiver stays open after the sender has closed its
  // own, until stop(): a receiver stops serving reads once its peer has gone.
  bool open(int forwardPort, bool holdOpen);
  int port() const { return port_; }

  // Waits until the sender has closed its side and everything was forwarded, at most `timeout`.
  bool waitUntilClosed(std::chrono::milliseconds timeout) const;
  void stop();

  std::vector<uint8_t> bytes() const;
  bool forwardFailed() const { return forwardFailed_.load(); }

 private:
  void relayLoop();

  int listenFd_ = -1;
  int port_ = 0;
  int forwardPort_ = 0;
  bool holdOpen_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> forwardFailed_{false};
  std::thread worker_;
  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
};
