// Recording, dropping and forwarding of SMPTE 2022-1 media and FEC datagrams on loopback.
#include "FecRelay.h"

#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace {

// Stands between a sender and a receiver of media, column FEC and row FEC, which travel on UDP
// ports P, P+2 and P+4. One worker thread takes the datagrams in the order the kernel received
// them, asks the drop rule about each, forwards the survivors and records dropped ones too, marked
// as such. The recording is shared with callers under mutex_, while the sockets, target and drop
// rule are set before the worker starts. Separate helpers make a repeatable loss plan, wait for a
// receiver to bind and find a free port triple.
constexpr size_t kMaxDatagrams = 300000;
constexpr int kPollMs = 20;
constexpr int kBindAttempts = 50;
// Indexed like fds_: media, column FEC, row FEC.
constexpr int kOffsets[3] = {0, 2, 4};

// The kernel's arrival time (ns) of the datagram at the head of a socket's queue, without
// taking it; -1 when it gives none.
int64_t headArrivalNs(int fd) {
  // One byte is enough, since only the attached timestamp is wanted; the peek leaves the whole
  // datagram queued for relayLoop.
  uint8_t probe;
  iovec piece{&probe, sizeof probe};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC) < 0)
    return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec at;
      // Copied rather than cast, because CMSG_DATA need not be aligned for a timespec.
      memcpy(&at, CMSG_DATA(c), sizeof at);
      return static_cast<int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
    }
  }
  return -1;
}

}  // namespace

FecRelay::~FecRelay() {
  // Joining first keeps the worker from using descriptors that are already closed.
  stop();
  for (int fd : fds_) {
    if (fd >= 0)
      close(fd);
  }
}

bool FecRelay::open(int forwardBase, DropRule drop) {
  if (fds_[0] >= 0)
    return false;
  forwardBase_ = forwardBase;
  drop_ = std::move(drop);
  for (int attempt = 0; attempt < kBindAttempts && fds_[0] < 0; ++attempt) {
    int media = loopback::bindUdp(0);
    if (media < 0)
      return false;
    int port = loopback::boundPort(media);
    // The highest media port accepted is 65530, which keeps port + 4 within range at 65534.
    int column = port > 0 && port < 65531 ? loopback::bindUdp(port + 2) : -1;
    int row = column >= 0 ? loopback::bindUdp(port + 4) : -1;
    // A negative row covers a failure of either neighbour, because row is not tried without
    // column. The next attempt asks for a new ephemeral port.
    if (row < 0) {
      close(media);
      if (column >= 0)
        close(column);
      continue;
    }
    fds_[0] = media;
    fds_[1] = column;
    fds_[2] = row;
    port_ = port;
    // Stamped on arrival, so that the three streams are forwarded in the order they came.
    const int on = 1;
    for (int fd : fds_)
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  if (fds_[0] < 0)
    return false;
  // Started last: the worker reads the sockets, target and drop rule without a lock.
  worker_ = std::thread(&FecRelay::relayLoop, this);
  return true;
}

void FecRelay::relayLoop() {
  std::vector<uint8_t> buffer(65536);
  pollfd fds[3];
  for (int i = 0; i < 3; ++i)
    fds[i] = {fds_[i], POLLIN, 0};
  size_t counts[3] = {0, 0, 0};
  size_t total = 0;
  while (!stopping_.load() && total < kMaxDatagrams) {
    if (poll(fds, 3, kPollMs) <= 0)
      continue;
    // The earliest head of the three goes first (in turn where the kernel gives no times): a
    // receiver sees the streams as the sender interleaved them.
    int first = -1;
    int64_t firstAt = 0;
    for (int i = 0; i < 3; ++i) {
      if ((fds[i].revents & POLLIN) == 0)
        continue;
      const int64_t at = headArrivalNs(fds[i].fd);
      // Heads stamped 500, 300 and 400 select index 1. If the first readable socket has no time,
      // firstAt becomes -1 and stays there, which makes the loop below serve every readable socket
      // in turn.
      if (first < 0 || (at >= 0 && at < firstAt)) {
        first = i;
        firstAt = at;
      }
    }
    for (int i = 0; i < 3; ++i) {
      // With times known, one datagram goes per pass, and the next poll compares the new heads.
      if ((fds[i].revents & POLLIN) == 0 || (firstAt >= 0 && i != first))
        continue;
      ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0)
        continue;
      FecStream stream = static_cast<FecStream>(i);
      // The rule gets a zero-based index within the stream. Dropped datagrams count too, so the
      // index is the arrival position and not the forwarded position.
      bool dropped = drop_ && drop_(stream, counts[i]);
      ++counts[i];
      if (!dropped && forwardBase_ != 0) {
        // A base of 5000 sends to 5000, 5002 and 5004.
        sockaddr_in to = loopback::address(forwardBase_ + kOffsets[i]);
        sendto(fds_[i], buffer.data(), static_cast<size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      recorded_.push_back(FecDatagram{stream,
                                      std::vector<uint8_t>(buffer.begin(), buffer.begin() + n),
                                      std::chrono::steady_clock::now(), dropped});
      ++total;
    }
  }
}

bool FecRelay::waitUntilQuiet(std::chrono::milliseconds quiet,
                              std::chrono::milliseconds timeout) const {
  return loopback::waitUntilQuiet(mutex_, recorded_, quiet, timeout);
}

void FecRelay::stop() {
  stopping_.store(true);
  if (worker_.joinable())
    worker_.join();
}

std::vector<FecDatagram> FecRelay::datagrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recorded_;
}

FecDropPlan seededFecDrops(uint32_t seed, size_t mediaCount, size_t fecCount, double mediaRate,
                           size_t every, size_t burst, double fecRate) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> chance(0, 1);
  FecDropPlan plan;
  plan.media.assign(mediaCount, false);
  plan.fec.assign(fecCount, false);
  // Starts at 1, so the first media packet is always kept. One random number is drawn per packet
  // whatever the bursts do, so changing every or burst leaves the random losses of a seed as they
  // were.
  for (size_t i = 1; i < mediaCount; ++i) {
    if (chance(rng) < mediaRate)
      plan.media[i] = true;
    // With every at 100 and burst at 5, packets 50 to 54, 150 to 154 and so on are lost. every
    // must not be 0.
    if (i % every == every / 2) {
      for (size_t k = i; k < i + burst && k < mediaCount; ++k)
        plan.media[k] = true;
    }
  }
  for (size_t i = 0; i < fecCount; ++i)
    plan.fec[i] = chance(rng) < fecRate;
  return plan;
}

bool waitUntilUdpPortBound(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char wanted[8];
  // The kernel lists ports as four upper-case hex digits: 5004 becomes ":138C".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (;;) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
      // "  sl  local_address rem_address ...": the local address is the second field.
      size_t at = line.find(':');
      // The first colon ends the slot number and a space follows it, so the search from at + 2
      // starts inside the address and finds its end. The five characters before that end are the
      // colon and the port.
      size_t local = at == std::string::npos ? std::string::npos : line.find(' ', at + 2);
      if (local != std::string::npos && line.compare(local - 5, 5, wanted) == 0)
        return true;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Opens a record-only relay just to find a port whose +2 and +4 neighbours are free as well; 0
// means none was found. The ports are not held after the return, so the caller has to bind them
// itself.
int freeFecPortBase() {
  FecRelay probe;
  if (!probe.open(0)) return 0;
  int port = probe.port();
  return port;  // the probe's sockets close with it
}
