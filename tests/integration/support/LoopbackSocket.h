// Loopback socket helpers shared by the test relays: an address on 127.0.0.1, a bound UDP
// socket with a receive buffer large enough for an unpaced sender, and the port it got.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace loopback {

sockaddr_in address(int port);
// A UDP socket bound to 127.0.0.1:port (0: any free port), or -1.
int bindUdp(int port);
// The local port of a bound socket, 0 when unknown.
int boundPort(int fd);

// Waits until `recorded` (guarded by `mutex`, entries with an `arrival`) holds something and
// nothing has come for `quiet`, at most `timeout`.
template <typename Entry>
bool waitUntilQuiet(std::mutex& mutex,
                    const std::vector<Entry>& recorded,
                    std::chrono::milliseconds quiet,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!recorded.empty() && now - recorded.back().arrival >= quiet)
        return true;
    }
    if (now >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace loopback
