// Recording and forwarding of a sender's datagrams on loopback.
#include "DatagramRelay.h"

#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Far above any test stream (a few seconds of media are a few thousand datagrams).
constexpr size_t kMaxDatagrams = 200000;
// Also bounds how long stop waits for an idle worker, which looks at stopping_ between polls.
constexpr int kPollMs = 20;
constexpr int kBindAttempts = 50;

using loopback::bindUdp;
using loopback::boundPort;

}  // namespace

DatagramRelay::~DatagramRelay() {
  // The worker must be joined before the descriptors close, or it could poll numbers already
  // reused elsewhere.
  stop();
  if (rtpFd_ >= 0) close(rtpFd_);
  if (rtcpFd_ >= 0) close(rtcpFd_);
}

bool DatagramRelay::open(int forwardPort) {
  if (rtpFd_ >= 0) return false;
  forwardPort_ = forwardPort;
  // An ephemeral port whose successor is free: senders put RTCP on port+1.
  for (int attempt = 0; attempt < kBindAttempts && rtcpFd_ < 0; ++attempt) {
    int fd = bindUdp(0);
    if (fd < 0) return false;
    int port = boundPort(fd);
    // 65535 has no successor, so it counts as a failed attempt like a busy neighbour.
    int next = (port > 0 && port < 65535) ? bindUdp(port + 1) : -1;
    if (next < 0) {
      close(fd);
      continue;
    }
    // The members are set only once both sockets are bound, so a failed attempt leaves nothing to
    // clean up.
    rtpFd_ = fd;
    rtcpFd_ = next;
    port_ = port;
  }
  if (rtpFd_ < 0) return false;
  worker_ = std::thread(&DatagramRelay::relayLoop, this);
  return true;
}

void DatagramRelay::relayLoop() {
  const sockaddr_in target = loopback::address(forwardPort_);
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv cannot cut a datagram
  // short.
  std::vector<uint8_t> buffer(65536);
  pollfd fds[2] = {{rtpFd_, POLLIN, 0}, {rtcpFd_, POLLIN, 0}};
  size_t total = 0;
  while (!stopping_.load() && total < kMaxDatagrams) {
    if (poll(fds, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      // Readiness from poll is no guarantee that a datagram can be read; without MSG_DONTWAIT the
      // worker could block here and stop would hang in join.
      ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) continue;
      CapturedDatagram d{std::vector<uint8_t>(buffer.begin(), buffer.begin() + n),
                         std::chrono::steady_clock::now()};
      // RTCP is recorded but not forwarded.
      if (i == 0 && forwardPort_ != 0) {
        sendto(rtpFd_, buffer.data(), static_cast<size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&target), sizeof target);
      }
      // The lock covers only the recording, so a caller copying the lists does not hold up the
      // forwarding.
      std::lock_guard<std::mutex> lock(mutex_);
      (i == 0 ? rtp_ : rtcp_).push_back(std::move(d));
      ++total;
    }
  }
}

bool DatagramRelay::waitUntilQuiet(std::chrono::milliseconds quiet,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // With quiet at 100 ms and the last RTP datagram 60 ms old, this keeps waiting; with nothing
      // received yet it is not quiet at all. A timeout of 0 makes it a single check.
      if (!rtp_.empty() && now - rtp_.back().arrival >= quiet) return true;
    }
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void DatagramRelay::stop() {
  // The flag is not cleared again, so a stopped relay stays stopped; a second call finds no thread
  // to join and does nothing.
  stopping_.store(true);
  if (worker_.joinable()) worker_.join();
}

std::vector<CapturedDatagram> DatagramRelay::datagrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtp_;
}

std::vector<CapturedDatagram> DatagramRelay::rtcpDatagrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtcp_;
}
