// The least a receiver can do, as the benchmark's limit: recvmmsg, copy each payload into a
// 10 MiB ring, count sequence gaps. No parsing beyond the sequence number, no reader.
//
//   rtpts_e2e_minrecv --port P [--rcvbuf BYTES] [--batch 1..64] [--max-seconds S] [--output FILE]
//                     [--wait-us US]
//
// With --wait-us, a receive that empties the socket is followed by a sleep of US before the
// next: the wait policy of rtpts recv's coalescing (500 us by default), at its least cost.
//
// With --output, the payload bytes also go to FILE (created or truncated), in writes of what
// the ring holds unwritten, up to 1 MiB, whenever a receive finds the socket empty or 1 MiB
// has gathered: the least a receiver that writes the stream to a file can do.
//
// Runs until SIGINT/SIGTERM or the time limit, then prints one JSON object.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <vector>

#include "e2e_common.h"

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char** argv) {
  e2e::Options opt(argc, argv);
  const int port = static_cast<int>(opt.num("port", 0));
  const int rcvbuf = static_cast<int>(opt.num("rcvbuf", 0));
  const unsigned batch = static_cast<unsigned>(std::min<long long>(64, std::max<long long>(1, opt.num("batch", 64))));
  const double maxSeconds = opt.real("max-seconds", 120);
  const std::string output = opt.str("output", "");
  const long long waitUs = opt.num("wait-us", 0);
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "usage: %s --port P [--rcvbuf B] [--batch N] [--max-seconds S]\n", argv[0]);
    return 2;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;  // no SA_RESTART: the blocked receive returns at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("socket");
    return 1;
  }
  if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    perror("SO_RCVBUF");
  }
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local = e2e::loopbackAddress(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    perror("bind");
    return 1;
  }
  int granted = 0;
  socklen_t len = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);

  constexpr size_t kRing = 10u << 20;
  constexpr size_t kWriteMax = 1u << 20;
  std::vector<uint8_t> ring(kRing);
  size_t ringPos = 0;
  const int out = output.empty() ? -1 : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!output.empty() && out < 0) {
    perror("open output");
    return 1;
  }
  size_t writePos = 0, unwritten = 0;
  long long writes = 0;
  auto flush = [&](size_t least) {
    while (out >= 0 && unwritten >= least && unwritten > 0) {
      const size_t piece = std::min({unwritten, kRing - writePos, kWriteMax});
      const ssize_t w = write(out, &ring[writePos], piece);
      if (w <= 0) return;
      ++writes;
      writePos = (writePos + static_cast<size_t>(w)) % kRing;
      unwritten -= static_cast<size_t>(w);
    }
  };
  e2e::MessageBatch messages(batch);
  std::vector<mmsghdr>& msgs = messages.msgs;

  long long packets = 0, bytes = 0, gaps = 0, late = 0, calls = 0;
  bool haveSeq = false;
  uint16_t expected = 0;
  const int64_t deadline = e2e::nowNs() + static_cast<int64_t>(maxSeconds * 1e9);
  while (!gStop && e2e::nowNs() < deadline) {
    // MSG_WAITFORONE: block (up to the socket timeout) for the first, take what else is there.
    const int n = recvmmsg(fd, msgs.data(), batch, MSG_WAITFORONE, nullptr);
    ++calls;
    if (n < static_cast<int>(batch)) flush(1);  // the socket is empty: write what gathered
    if (n > 0 && n < static_cast<int>(batch) && waitUs > 0) {
      const timespec pause{0, static_cast<long>(waitUs) * 1000};
      nanosleep(&pause, nullptr);
    }
    if (n <= 0) continue;
    for (int m = 0; m < n; ++m) {
      const uint8_t* d = messages.datagram(static_cast<size_t>(m));
      const unsigned got = msgs[m].msg_len;
      if (got < e2e::kRtpHeader) continue;
      const uint16_t seq = static_cast<uint16_t>(e2e::readBE16(d + 2));
      if (haveSeq) {
        const uint16_t ahead = static_cast<uint16_t>(seq - expected);
        if (ahead < 0x8000) {
          gaps += ahead;
          expected = static_cast<uint16_t>(seq + 1);
        } else {
          ++late;
        }
      } else {
        haveSeq = true;
        expected = static_cast<uint16_t>(seq + 1);
      }
      const size_t payload = got - e2e::kRtpHeader;
      const size_t first = std::min(payload, kRing - ringPos);
      memcpy(&ring[ringPos], d + e2e::kRtpHeader, first);
      memcpy(&ring[0], d + e2e::kRtpHeader + first, payload - first);
      ringPos = (ringPos + payload) % kRing;
      ++packets;
      bytes += static_cast<long long>(payload);
      unwritten += payload;
    }
    flush(kWriteMax);
  }
  flush(1);
  if (out >= 0) close(out);
  close(fd);
  printf(
      "{\"packets\": %lld, \"bytes\": %lld, \"gaps\": %lld, \"late\": %lld, "
      "\"recvmmsg_calls\": %lld, \"rcvbuf_granted\": %d, \"writes\": %lld, \"ring_checksum\": %u}\n",
      packets, bytes, gaps, late, calls, granted, writes, ring[ringPos / 2]);
  return 0;
}
