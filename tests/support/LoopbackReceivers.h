// Loopback receivers for sender tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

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
