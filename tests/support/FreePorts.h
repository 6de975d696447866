// Free UDP ports for tests that need a port and its repair siblings (RTCP on P+1, FEC on P+2
// and P+4): free when asked, closed again for the receiver under test to bind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// Whether a UDP port on the wildcard can be bound now.
inline bool udpPortFree(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// An even port whose siblings (RTCP on P+1, FEC on P+2 and P+4) are free as well, just now.
inline int freeEvenPort() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    const int port = ntohs(a.sin_port);
    close(fd);
    if (port % 2 == 0 && port <= 65535 - 4 && udpPortFree(port + 1) && udpPortFree(port + 2) &&
        udpPortFree(port + 4)) {
      return port;
    }
  }
  return 0;
}
