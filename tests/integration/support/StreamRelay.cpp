// Recording and forwarding of one TCP sender on loopback.
#include "StreamRelay.h"

#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One worker thread accepts a single sender, records each chunk and passes it to the receiver,
// while the test's thread waits, reads the copy or stops it. The recorded bytes are guarded by a
// mutex and the state flags are atomic. Waits on the listening and sending sockets are short
// polls, so a stop request is noticed without closing a socket under the worker. An object serves
// one run: neither the listening socket nor the stop flag is reset for another open().
constexpr int kPollMs = 20;
// Far above any test stream; the relay stops recording past it.
constexpr size_t kMaxBytes = 64u << 20;

// send() may accept only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
// closed peer into an error return, where SIGPIPE would end the test process.
bool sendAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

StreamRelay::~StreamRelay() {
  // The worker must be joined before its listening socket is closed, and a std::thread that is
  // still joinable when destroyed ends the program.
  stop();
  if (listenFd_ >= 0) close(listenFd_);
}

bool StreamRelay::open(int forwardPort, bool holdOpen) {
  if (listenFd_ >= 0) return false;
  forwardPort_ = forwardPort;
  holdOpen_ = holdOpen;
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) return false;
  // Port 0 lets the kernel choose, and getsockname() then reads the choice back into addr.
  sockaddr_in addr = loopback::address(0);
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 1) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, so the ports and holdOpen_ are set before the worker reads them and need no
  // lock.
  worker_ = std::thread(&StreamRelay::relayLoop, this);
  return true;
}

void StreamRelay::relayLoop() {
  int in = -1;
  while (!stopping_.load() && in < 0) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) > 0) in = accept(listenFd_, nullptr, nullptr);
  }
  // Stopped before any sender came: closed_ stays false, so waitUntilClosed() does not report a
  // finished transfer.
  if (in < 0) return;
  int out = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in target = loopback::address(forwardPort_);
  // A receiver that can't be reached doesn't end the run; the sender's bytes are still drained and
  // recorded, and forwardFailed() tells the test.
  if (out < 0 || connect(out, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    forwardFailed_.store(true);
  }
  std::vector<uint8_t> buffer(65536);
  size_t total = 0;
  // The limit is tested before a read, so the recording can pass it by up to one buffer.
  while (!stopping_.load() && total < kMaxBytes) {
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = recv(in, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;  // the sender closed its side
    total += static_cast<size_t>(n);
    {
      // The lock covers only the append, so bytes() never waits for a slow receiver.
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_.insert(bytes_.end(), buffer.begin(), buffer.begin() + n);
    }
    if (!forwardFailed_.load() && !sendAll(out, buffer.data(), static_cast<size_t>(n))) {
      forwardFailed_.store(true);
    }
  }
  close(in);
  // Set after the last chunk was recorded and offered to the receiver, so a waiter that sees it
  // can read the complete recording. It is also set when the loop ends through stop() or the size
  // limit.
  closed_.store(true);
  while (holdOpen_ && !stopping_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  if (out >= 0) close(out);
}

// The flag is tested before the deadline, so a zero timeout still succeeds if the sender has
// already closed.
bool StreamRelay::waitUntilClosed(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Can be called repeatedly, as the destructor does after a test's own call: once joined, the
// thread is no longer joinable.
void StreamRelay::stop() {
  stopping_.store(true);
  if (worker_.joinable()) worker_.join();
}

// Returns a copy, which during a transfer holds what has been recorded so far.
std::vector<uint8_t> StreamRelay::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}
