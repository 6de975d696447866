// The least many receivers in one process can do, two ways: a thread per socket blocked in
// recvmmsg (as every stream port has its own worker), or one thread over all sockets with
// epoll. Their CPU ratio bounds what one shared worker could save the library's receivers.
//
//   rtpts_e2e_minmany --port BASE --ports N [--epoll 1] [--rcvbuf BYTES] [--max-seconds S]
//
// Ports BASE, BASE+4, ...; each payload is copied into a 1 MiB ring of its socket. Runs until
// SIGINT/SIGTERM or the time limit, then prints one JSON object.
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "e2e_common.h"

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) {
  gStop = 1;
}

struct Stream {
  int fd = -1;
  std::vector<uint8_t> ring = std::vector<uint8_t>(1u << 20);
  size_t ringPos = 0;
  long long packets = 0, gaps = 0;
  bool haveSeq = false;
  uint16_t expected = 0;
  e2e::MessageBatch messages{64};

  // Takes what the socket holds (waiting for the first as long as its timeout allows).
  void drain(int flags) {
    for (;;) {
      const int n = recvmmsg(fd, messages.msgs.data(), 64, flags, nullptr);
      if (n <= 0)
        return;
      for (int m = 0; m < n; ++m) {
        const uint8_t* d = messages.datagram(static_cast<size_t>(m));
        const unsigned got = messages.msgs[static_cast<size_t>(m)].msg_len;
        if (got < e2e::kRtpHeader)
          continue;
        const uint16_t seq = static_cast<uint16_t>(e2e::readBE16(d + 2));
        if (haveSeq && static_cast<uint16_t>(seq - expected) < 0x8000) {
          gaps += static_cast<uint16_t>(seq - expected);
        }
        haveSeq = true;
        expected = static_cast<uint16_t>(seq + 1);
        const size_t payload = got - e2e::kRtpHeader;
        const size_t first = std::min(payload, ring.size() - ringPos);
        memcpy(&ring[ringPos], d + e2e::kRtpHeader, first);
        memcpy(&ring[0], d + e2e::kRtpHeader + first, payload - first);
        ringPos = (ringPos + payload) % ring.size();
        ++packets;
      }
      if (n < 64)
        return;
      flags = MSG_DONTWAIT;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  e2e::Options opt(argc, argv);
  const int base = static_cast<int>(opt.num("port", 0));
  const int count = static_cast<int>(opt.num("ports", 0));
  const bool useEpoll = opt.num("epoll", 0) != 0;
  const int rcvbuf = static_cast<int>(opt.num("rcvbuf", 0));
  const double maxSeconds = opt.real("max-seconds", 120);
  if (base <= 0 || count <= 0 || count > 1024) {
    fprintf(stderr, "usage: %s --port BASE --ports N [--epoll 1] [--rcvbuf B]\n", argv[0]);
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;  // no SA_RESTART: blocked receives and waits return at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::vector<Stream> streams(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Stream& s = streams[static_cast<size_t>(i)];
    s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0)
      setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{0, 100000};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local = e2e::loopbackAddress(base + 4 * i);
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      perror("bind");
      return 1;
    }
  }
  const int64_t deadline = e2e::nowNs() + static_cast<int64_t>(maxSeconds * 1e9);
  if (useEpoll) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, streams[static_cast<size_t>(i)].fd, &e);
    }
    std::vector<epoll_event> ready(static_cast<size_t>(count));
    while (!gStop && e2e::nowNs() < deadline) {
      const int n = epoll_wait(ep, ready.data(), count, 100);
      for (int k = 0; k < n; ++k)
        streams[ready[static_cast<size_t>(k)].data.u32].drain(MSG_DONTWAIT);
    }
    close(ep);
  } else {
    std::vector<std::thread> threads;
    for (Stream& s : streams) {
      threads.emplace_back([&s, deadline] {
        while (!gStop && e2e::nowNs() < deadline)
          s.drain(MSG_WAITFORONE);
      });
    }
    for (std::thread& t : threads)
      t.join();
  }
  long long packets = 0, gaps = 0;
  for (Stream& s : streams) {
    packets += s.packets;
    gaps += s.gaps;
    close(s.fd);
  }
  printf("{\"ports\": %d, \"epoll\": %s, \"packets\": %lld, \"gaps\": %lld}\n", count,
         useEpoll ? "true" : "false", packets, gaps);
  return 0;
}
