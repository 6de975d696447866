// The pieces the loopback relays share: a UDP socket bound on 127.0.0.1 with a large receive
// buffer, its port, and the wait until a recording has gone quiet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace loopback_udp {

inline sockaddr_in address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Bursts from a sender that does not pace must not be lost before the relay reads them.
constexpr int kRelayReceiveBuffer = 8 << 20;

// -1 when the port is taken.
inline int bind(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return -1;
  int size = kRelayReceiveBuffer;
  // As root the forced size passes rmem_max; otherwise take what the kernel allows.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in addr = address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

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

}  // namespace loopback_udp
