// Loopback receivers for sender tests: a UDP socket of the test's own, and a TCP receiver that
// never reads.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

// A UDP socket on a free loopback port; what arrives waits there until the test reads it.
class UDPSink {
 public:
  UDPSink() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~UDPSink() { ::close(fd); }
  UDPSink(const UDPSink&) = delete;
  UDPSink& operator=(const UDPSink&) = delete;
  std::string to() const { return "127.0.0.1:" + std::to_string(port); }

  int fd;
  uint16_t port = 0;
};

// A TCP receiver that accepts one connection and never reads from it, so that a sender ends up
// blocked with its socket buffer full.
class StalledReceiver {
 public:
  StalledReceiver() : listener(::socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 16 * 1024;  // inherited by the accepted socket: the sender soon has to wait
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~StalledReceiver() {
    if (connection >= 0)
      ::close(connection);
    ::close(listener);
  }
  StalledReceiver(const StalledReceiver&) = delete;
  StalledReceiver& operator=(const StalledReceiver&) = delete;

  // Accepts, then waits until what is queued unread has stopped growing (unchanged over 20
  // looks 5 ms apart): the sender can write no more. False when that did not happen in `cap`.
  bool waitUntilFull(std::chrono::milliseconds cap = std::chrono::milliseconds(10000)) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + cap;
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(cap.count())) != 1)
      return false;
    connection = ::accept(listener, nullptr, nullptr);
    int last = -1;
    for (int unchanged = 0; unchanged < 20;) {
      if (Clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      int queued = 0;
      ::ioctl(connection, FIONREAD, &queued);
      unchanged = queued == last && queued > 0 ? unchanged + 1 : 0;
      last = queued;
    }
    return true;
  }

  // Resets the connection: a sender that would never notice a stop request fails its write.
  void reset() {
    if (connection < 0)
      return;
    linger hard{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(connection);
    connection = -1;
  }

  int listener;
  int connection = -1;
  uint16_t port = 0;
};
