// Sending a transport stream as RTP: packetising, seeded impairments, pacing.
#include "TSSender.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "NetworkUrl.h"
#include "PathFanOut.h"
#include "mm_socket.h"

namespace rtpts {

size_t buildRTPPacket(const uint8_t* payload, size_t length, uint16_t sequence, uint32_t timestamp,
                      uint32_t ssrc, uint8_t* out) {
  out[0] = 0x80;  // version 2
  out[1] = android::RTP_PAYLOAD_MPEG2TS;
  out[2] = static_cast<uint8_t>(sequence >> 8);
  out[3] = static_cast<uint8_t>(sequence);
  out[4] = static_cast<uint8_t>(timestamp >> 24);
  out[5] = static_cast<uint8_t>(timestamp >> 16);
  out[6] = static_cast<uint8_t>(timestamp >> 8);
  out[7] = static_cast<uint8_t>(timestamp);
  out[8] = static_cast<uint8_t>(ssrc >> 24);
  out[9] = static_cast<uint8_t>(ssrc >> 16);
  out[10] = static_cast<uint8_t>(ssrc >> 8);
  out[11] = static_cast<uint8_t>(ssrc);
  std::memcpy(out + RTP_HEADER_SIZE, payload, length);
  return RTP_HEADER_SIZE + length;
}

namespace {

// mt19937_64's output is fixed by the standard, unlike the distributions: draw from it directly.
bool draw(std::mt19937_64& rng, double percent) {
  if (percent <= 0) return false;
  return static_cast<double>(rng() % 1000000) < percent * 10000.0;
}

}  // namespace

// The order is defined in three passes over the whole stream, each drawing from one generator
// in turn: drops over the indices, then swaps over the positions left, then copies. The drops
// are decided here; the generator's state where the swaps and the copies begin is found by
// repeating their draws, which do not depend on what the spacing rule then allows.
ImpairmentSchedule::ImpairmentSchedule(size_t count, const ImpairmentOptions& options)
    : options_(options), count_(count), window_(std::max<size_t>(1, options.reorderWindow)) {
  std::mt19937_64 rng(options.seed);
  std::vector<size_t>& dropped = plan_.droppedIndices;
  if (options.lossPercent > 0) {
    for (size_t i = 0; i < count; i++) {
      // Only earlier drops are marked yet: the nearest one decides the spacing rule.
      bool spaced = dropped.empty() || dropped.back() + options.spacing < i;
      // The first and the last are drawn for too, so that other drops keep their places.
      bool inner = i != 0 && i + 1 != count;
      if (draw(rng, options.lossPercent) && spaced && inner)
        dropped.push_back(i);
    }
  }
  plan_.dropped = dropped.size();
  kept_ = count - dropped.size();
  plain_ = kept_ < 3 || (options.reorderPercent <= 0 && options.duplicatePercent <= 0);
  if (plain_) return;
  swapRng_ = rng;
  if (options.reorderPercent > 0) {
    for (size_t p = 1; p + 2 < kept_; p++) {
      if (draw(rng, options.reorderPercent)) rng();
    }
  } else {
    nextSwap_ = kept_;
  }
  copyRng_ = rng;
  ImpairmentSchedule whole(*this);
  size_t index = 0;
  bool copy = false;
  while (whole.next(&index, &copy)) {
  }
  plan_.reordered = whole.reordered_;
  plan_.duplicated = whole.duplicated_;
  plan_.swapped = whole.swaps_;
}

size_t ImpairmentSchedule::nextKept() {
  const std::vector<size_t>& dropped = plan_.droppedIndices;
  while (dropCursor_ < dropped.size() && dropped[dropCursor_] == nextIndex_) {
    dropCursor_++;
    nextIndex_++;
  }
  return nextIndex_++;
}

ImpairmentSchedule::Slot& ImpairmentSchedule::slot(size_t position) {
  while (slotsFrom_ + slots_.size() <= position) {
    size_t index = nextKept();
    slots_.push_back({index, index, false});
  }
  return slots_[position - slotsFrom_];
}

// No impairment within `spacing` of the index: drops, swaps, and with `withCopies` copies.
bool ImpairmentSchedule::isFree(size_t index, bool withCopies) const {
  size_t from = index >= options_.spacing ? index - options_.spacing : 0;
  size_t to = std::min(count_ - 1, index + options_.spacing);
  const std::vector<size_t>& dropped = plan_.droppedIndices;
  auto drop = std::lower_bound(dropped.begin(), dropped.end(), from);
  if (drop != dropped.end() && *drop <= to) return false;
  auto swap = swapped_.lower_bound(from);
  if (swap != swapped_.end() && *swap <= to) return false;
  if (!withCopies) return true;
  auto copy = copied_.lower_bound(from);
  return copy == copied_.end() || *copy > to;
}

// Positions 1 .. n-2 may move; a packet that has moved is not moved again, so none goes out
// more than `window` places late.
void ImpairmentSchedule::decideSwap() {
  size_t p = nextSwap_++;
  if (!draw(swapRng_, options_.reorderPercent)) return;
  size_t q = std::min(kept_ - 2, p + 1 + static_cast<size_t>(swapRng_() % window_));
  Slot& b = slot(q);
  Slot& a = slot(p);
  if (a.moved || b.moved || !isFree(a.current, false) || !isFree(b.current, false)) return;
  swapped_.insert(a.current);
  swapped_.insert(b.current);
  movedBack_.insert(std::min(a.current, b.current));
  std::swap(a.current, b.current);
  a.moved = b.moved = true;
}

// The smallest index at a position not yet sent. Each index moves at most `window` places, so
// it is among the next 2 * window + 2 positions, or not yet looked at.
size_t ImpairmentSchedule::lowestAhead() const {
  size_t lowest = nextIndex_;
  size_t from = nextPosition_ - slotsFrom_;
  for (size_t k = from; k < slots_.size() && k < from + 2 * window_ + 2; k++) {
    lowest = std::min(lowest, slots_[k].current);
  }
  return lowest;
}

void ImpairmentSchedule::emitPosition() {
  size_t p = nextPosition_;
  // Its index is final once the swap decided at p is; its copy is decided against every swap
  // within the spacing, so the swaps run ahead until past the index plus the spacing. A later
  // swap only moves indices that no swap has touched yet, whose positions are further on.
  while (!swapsDone() && nextSwap_ <= p) decideSwap();
  size_t index = slot(p).current;
  if (options_.duplicatePercent > 0) {
    while (!swapsDone() && slot(nextSwap_).original <= index + options_.spacing) decideSwap();
  }
  for (size_t k = 0; k < pending_.size();) {
    if (pending_[k].first == p) {
      out_.emplace_back(pending_[k].second, true);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      k++;
    }
  }
  out_.emplace_back(index, false);
  bool inner = p > 0 && p + 1 < kept_;
  if (options_.duplicatePercent > 0 && draw(copyRng_, options_.duplicatePercent) && inner &&
      isFree(index, true)) {
    copied_.insert(index);
    size_t at = std::min(kept_ - 1, p + 1 + static_cast<size_t>(copyRng_() % window_));
    pending_.emplace_back(at, index);
    duplicated_++;
  }
  nextPosition_++;
  while (!slots_.empty() && slotsFrom_ < nextPosition_) {
    slots_.pop_front();
    slotsFrom_++;
  }
  // What is left is looked up only from the lowest index still to go, less the spacing.
  size_t lowest = lowestAhead();
  size_t keep = lowest >= options_.spacing ? lowest - options_.spacing : 0;
  while (!swapped_.empty() && *swapped_.begin() < keep) swapped_.erase(swapped_.begin());
  while (!copied_.empty() && *copied_.begin() < keep) copied_.erase(copied_.begin());
}

bool ImpairmentSchedule::next(size_t* index, bool* copy) {
  if (plain_) {
    if (emittedPlain_ >= kept_) return false;
    emittedPlain_++;
    *index = nextKept();
    *copy = false;
    return true;
  }
  while (out_.empty()) {
    if (nextPosition_ >= kept_) return false;
    emitPosition();
  }
  *index = out_.front().first;
  *copy = out_.front().second;
  out_.pop_front();
  lastMovedBack_ = !*copy && movedBack_.erase(*index) != 0;
  if (lastMovedBack_)
    swaps_++;
  if (!*copy) {
    if (anyOut_ && *index < highestOut_)
      reordered_++;
    highestOut_ = anyOut_ ? std::max(highestOut_, *index) : *index;
    anyOut_ = true;
  }
  return true;
}

size_t ImpairmentSchedule::floor() const {
  if (plain_) return nextIndex_;
  size_t lowest = lowestAhead();
  for (const auto& waiting : out_) lowest = std::min(lowest, waiting.first);
  for (const auto& waiting : pending_) lowest = std::min(lowest, waiting.second);
  return lowest;
}

std::vector<size_t> impairSendOrder(size_t count, const ImpairmentOptions& options,
                                    ImpairmentReport* report) {
  ImpairmentSchedule schedule(count, options);
  std::vector<size_t> order;
  size_t index = 0;
  bool copy = false;
  while (schedule.next(&index, &copy)) order.push_back(index);
  *report = schedule.plan();
  return order;
}

// host:port, with an IPv6 address in brackets.
std::string destination(const SendOptions& options) {
  bool v6 = options.host.find(':') != std::string::npos;
  return (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
}

namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

bool resolve(const SendOptions& options, addrinfo** result, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = options.tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string service = std::to_string(options.port);
  int rc = getaddrinfo(options.host.c_str(), service.c_str(), &hints, result);
  if (rc != 0) {
    *error = "cannot resolve " + options.host + ": " + gai_strerror(rc);
    return false;
  }
  return true;
}

bool isMulticast(const sockaddr* address) {
  if (address->sa_family == AF_INET6)
    return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
}

}  // namespace

bool setUdpSendOptions(int fd, const sockaddr* to, const std::string& interfaceName, int ttl,
                       std::string* error) {
  const bool v6 = to->sa_family == AF_INET6;
  const bool group = isMulticast(to);
  if (!interfaceName.empty()) {
    const std::string& name = interfaceName;
    unsigned int index = 0;
    if (!interfaceIndexText(name, &index))
      index = if_nametoindex(name.c_str());
    if (index == 0) {
      *error = "no interface named " + name;
      return false;
    }
    int rc;
    if (v6) {
      int ifindex = static_cast<int>(index);
      rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex);
    } else {
      ip_mreqn request{};
      request.imr_ifindex = static_cast<int>(index);
      rc = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request);
    }
    if (rc != 0) {
      *error = "cannot send on interface " + name + ": " + std::strerror(errno);
      return false;
    }
  }
  int hops = ttl >= 0 ? ttl : (group ? 1 : -1);
  if (hops < 0)
    return true;
  int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int name = v6 ? (group ? IPV6_MULTICAST_HOPS : IPV6_UNICAST_HOPS)
                : (group ? IP_MULTICAST_TTL : IP_TTL);
  if (::setsockopt(fd, level, name, &hops, sizeof hops) != 0) {
    *error = "cannot set the TTL to " + std::to_string(hops) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

// The interface and hop limit of a UDP socket. A group left to the routing default goes out by
// the default route, which is rarely the link the receivers are on; hence --iface.
bool setMulticastOptions(const SendOptions& options, int fd, const sockaddr* to,
                         std::string* error) {
  if (!options.interfaceName.empty() && !isMulticast(to)) {
    *error = "--iface is for a multicast destination; " + destination(options) + " is not one";
    return false;
  }
  return setUdpSendOptions(fd, to, options.interfaceName, options.ttl, error);
}

// *interrupted: a stop request ended a connect that was still waiting for the receiver.
bool openSocket(const SendOptions& options, Socket* sock, sockaddr_storage* to, socklen_t* toLen,
                bool* interrupted, std::string* error) {
  addrinfo* found = nullptr;
  if (!resolve(options, &found, error)) return false;
  int lastErrno = 0;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    // Before the connect, so that the handshake is marked too.
    if (options.dscp >= 0 && MM_Socket_SetDscp(fd, options.dscp) != 0) {
      *error = "cannot set DSCP " + std::to_string(options.dscp) + ": " + std::strerror(errno);
      ::close(fd);
      freeaddrinfo(found);
      return false;
    }
    if (options.tcp && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErrno = errno;
      ::close(fd);
      if (lastErrno == EINTR && options.stop != nullptr && options.stop->load()) {
        *interrupted = true;
        break;
      }
      continue;
    }
    std::memcpy(to, ai->ai_addr, ai->ai_addrlen);
    *toLen = ai->ai_addrlen;
    sock->fd = fd;
    break;
  }
  freeaddrinfo(found);
  if (sock->fd < 0) {
    *error = std::string(options.tcp ? "cannot connect to " : "cannot open a socket for ") +
             destination(options) + ": " + std::strerror(lastErrno);
    return false;
  }
  if (options.tcp) {
    int one = 1;
    ::setsockopt(sock->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  return setMulticastOptions(options, sock->fd, reinterpret_cast<const sockaddr*>(to), error);
}

enum class Write { Done, Stopped, Failed };

// Writes in short waits for room, so that a stop request is seen while a receiver that does
// not read keeps the socket buffer full; the stop handler does not restart a blocked call.
Write writeAll(int fd, const uint8_t* bytes, size_t length, const std::atomic<bool>* stop,
               std::string* error) {
  constexpr int SLICE_MS = 20;
  while (length > 0) {
    if (stop && stop->load(std::memory_order_relaxed)) return Write::Stopped;
    ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, SLICE_MS) >= 0 || errno == EINTR) continue;
    } else if (errno == EINTR) {
      continue;
    }
    *error = std::string("send failed: ") + std::strerror(errno);
    return Write::Failed;
  }
  return Write::Done;
}

// A full socket buffer is a moment's congestion, not a failure: wait briefly and retry, boundedly.
bool sendDatagram(int fd, const uint8_t* bytes, size_t length, const sockaddr_storage& to,
                  socklen_t toLen, std::string* error) {
  for (int attempt = 0; attempt < 1000; attempt++) {
    ssize_t n = ::sendto(fd, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), toLen);
    if (n == static_cast<ssize_t>(length)) return true;
    int sendErrno = n < 0 ? errno : 0;
    if (sendErrno == ECONNREFUSED) return true;  // an earlier datagram found nobody: UDP goes on
    if (sendErrno == EINTR) continue;
    if (sendErrno == ENOBUFS || sendErrno == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    *error = std::string("send failed: ") + (n < 0 ? std::strerror(sendErrno) : "short datagram");
    return false;
  }
  *error = "send failed: socket buffer stayed full";
  return false;
}

void lingerUntilPeerCloses(int fd, const SendOptions& options) {
  Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(options.tcpLingerS));
  while (Clock::now() < until && !(options.stop && options.stop->load(std::memory_order_relaxed))) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) < 0 && errno != EINTR) return;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char discard[256];
    ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // closed by the receiver
  }
}

// Waits until `due` in short slices, so that a stop request is seen within one of them even
// when a slow rate leaves seconds between packets; false when stopped.
bool sleepUntilDue(Clock::time_point due, const std::atomic<bool>* stop) {
  constexpr auto SLICE = std::chrono::milliseconds(20);
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) return false;
    Clock::time_point now = Clock::now();
    if (now >= due) return true;
    std::this_thread::sleep_until(std::min<Clock::time_point>(due, now + SLICE));
  }
}

// sleepUntilDue, sending a path's delayed datagrams as they fall due on the way; false when
// stopped or a send failed (*error then says why).
bool waitSendingDue(Clock::time_point due,
                    PathFanOut* paths,
                    const std::atomic<bool>* stop,
                    std::string* error) {
  for (;;) {
    if (!paths->sendDue(Clock::now(), error))
      return false;
    Clock::time_point wake = std::min(due, paths->nextDue());
    if (!sleepUntilDue(wake, stop))
      return false;
    if (wake == due)
      return paths->sendDue(Clock::now(), error);
  }
}

uint64_t splitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

bool openUdpSendSocket(const SendOptions& options,
                       int* fd,
                       sockaddr_storage* to,
                       socklen_t* toLen,
                       std::string* error) {
  SendOptions udp = options;
  udp.tcp = false;
  Socket sock;
  bool interrupted = false;
  if (!openSocket(udp, &sock, to, toLen, &interrupted, error))
    return false;
  *fd = sock.fd;
  sock.fd = -1;
  return true;
}

bool sendUdpDatagram(int fd,
                     const uint8_t* bytes,
                     size_t length,
                     const sockaddr_storage& to,
                     socklen_t toLen,
                     std::string* error) {
  return sendDatagram(fd, bytes, length, to, toLen, error);
}

bool sendTransportStream(TSInput& input, const SendOptions& options, SendReport* report,
                         std::string* error) {
  *report = SendReport{};
  const ImpairmentOptions& impairments = options.impairments;
  bool impaired = impairments.lossPercent > 0 || impairments.reorderPercent > 0 ||
                  impairments.duplicatePercent > 0;
  // The order of a pipe's packets is its own: there is no count to plan impairments over.
  if (impaired && !input.regularFile()) {
    *error = "--loss, --reorder and --duplicate need a regular file, to plan over its packets: " +
             input.path() + " is not one";
    return false;
  }
  const bool fanOut = !options.paths.empty();
  if (fanOut && (options.tcp || options.rist.enabled || options.fec.columns > 0)) {
    *error = "several destinations go with plain UDP only: not with TCP, RIST or FEC";
    return false;
  }
  double rateBps = options.rateMbitPerS * 1e6;
  report->pacedByPCR = options.realtime && input.hasPCR();
  input.setFallbackRate(report->pacedByPCR ? input.averageBytesPerS() : rateBps / 8.0);
  input.setStop(options.stop);
  size_t count = input.regularFile() ? static_cast<size_t>(input.scan().rtpPackets()) : SIZE_MAX;

  uint64_t start;
  if (options.randomStart) {
    std::random_device device;
    start = (uint64_t{device()} << 32) ^ device();
  } else {
    start = impairments.seed;
  }
  uint64_t state = start;
  uint16_t firstSequence = static_cast<uint16_t>(splitMix(&state));
  uint32_t firstTimestamp = static_cast<uint32_t>(splitMix(&state));
  uint32_t ssrc = options.ssrcGiven ? options.ssrc : static_cast<uint32_t>(splitMix(&state));
  if (options.rist.enabled) ssrc &= ~1u;  // even: SSRC | 1 marks the retransmissions
  report->firstSequence = firstSequence;
  report->ssrc = ssrc;

  ImpairmentSchedule schedule(count, impairments);
  // What went out so far: an interrupted send reports the impairments it applied.
  ImpairmentReport& applied = report->impairments;
  size_t highestOut = 0;
  bool anyOut = false;
  auto settleDrops = [&] {
    const std::vector<size_t>& planned = schedule.plan().droppedIndices;
    uint64_t streamBytes = input.scan().streamBytes();
    // A drop is applied once a later packet has gone out: the receiver sees it missing.
    for (size_t dropped : planned) {
      if (!anyOut || dropped > highestOut)
        break;
      applied.droppedIndices.push_back(dropped);
      uint64_t at = static_cast<uint64_t>(dropped) * RTP_PAYLOAD_SIZE;
      report->droppedBytes += std::min<uint64_t>(RTP_PAYLOAD_SIZE, streamBytes - at);
    }
    applied.dropped = applied.droppedIndices.size();
  };

  Socket sock;
  sockaddr_storage to{};
  socklen_t toLen = 0;
  bool interrupted = false;
  PathFanOut paths;
  if (fanOut) {
    double bytesPerS = report->pacedByPCR ? input.averageBytesPerS() : rateBps / 8.0;
    if (!paths.open(options, bytesPerS / RTP_PAYLOAD_SIZE, error))
      return false;
  } else if (!openSocket(options, &sock, &to, &toLen, &interrupted, error)) {
    // Ctrl-C while a slow receiver had not yet answered the connect: a stop, not a failure.
    report->stopped = interrupted;
    report->input = input.scan();
    report->packets = input.regularFile() ? count : static_cast<size_t>(report->input.rtpPackets());
    return interrupted;
  }
  std::unique_ptr<RistSender> rist;
  if (options.rist.enabled) {
    double bytesPerS = report->pacedByPCR ? input.averageBytesPerS() : rateBps / 8.0;
    RistSendOptions ristOptions = options.rist;
    ristOptions.dscp = options.dscp;
    rist = std::make_unique<RistSender>(ristOptions, bytesPerS / RTP_PAYLOAD_SIZE);
    if (!rist->open(to, toLen, ssrc, firstTimestamp, error)) return false;
  }
  const int fd = rist ? rist->rtpSocket() : sock.fd;

  FecSender fec;
  if (options.fec.columns > 0 && options.tcp) {
    *error = "FEC goes with UDP only";
    return false;
  }
  FecSendOptions fecOptions = options.fec;
  fecOptions.dscp = options.dscp;
  if (options.fec.columns > 0 && !fec.open(options.host, options.port, fecOptions, error))
    return false;
  // FEC covers every packet of the stream, dropped ones too: fetched again for it.
  auto rebuildForFec = [&](size_t at, uint8_t* out) -> size_t {
    Payload p{};
    std::string ignored;
    if (!input.fetch(at, &p, &ignored)) return 0;
    uint32_t ts = firstTimestamp + static_cast<uint32_t>(std::llround(p.mediaTimeS * RTP_CLOCK_RATE));
    return buildRTPPacket(p.bytes, p.length, static_cast<uint16_t>(firstSequence + at), ts, ssrc, out);
  };

  Clock::time_point begin = Clock::now();
  uint8_t packet[2 + RTP_PACKET_SIZE];
  uint64_t paced = 0;  // payload bytes already put on the wire, for --rate pacing
  size_t index = 0;
  bool copy = false;
  while (schedule.next(&index, &copy)) {
    if (options.stop && options.stop->load(std::memory_order_relaxed)) {
      report->stopped = true;
      break;
    }
    Payload payload{};
    if (!input.fetch(index, &payload, error)) {
      if (!error->empty()) return false;
      if (input.stopped()) {
        report->stopped = true;
      } else if (input.regularFile()) {
        *error = input.path() + " changed while it was sent: it ends before packet " +
                 std::to_string(index) + " of " + std::to_string(count);
        return false;
      }
      break;  // the end of a pipe
    }
    double dueS = 0;
    if (report->pacedByPCR) {
      dueS = payload.mediaTimeS;
    } else if (rateBps > 0) {
      dueS = static_cast<double>(paced) * 8.0 / rateBps;
    }
    const Clock::time_point due =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dueS));
    if (fanOut && !waitSendingDue(due, &paths, options.stop, error)) {
      if (!error->empty())
        return false;
      report->stopped = true;
      break;
    }
    if (!fanOut && dueS > 0 && !sleepUntilDue(due, options.stop)) {
      report->stopped = true;
      break;
    }
    uint16_t sequence = static_cast<uint16_t>(firstSequence + index);
    uint32_t timestamp =
        firstTimestamp + static_cast<uint32_t>(std::llround(payload.mediaTimeS * RTP_CLOCK_RATE));
    size_t length = payload.length;
    if (options.rawTs)
      std::memcpy(packet + 2, payload.bytes, length);
    else
      length = buildRTPPacket(payload.bytes, payload.length, sequence, timestamp, ssrc, packet + 2);
    Write written = Write::Done;
    const bool onWire =
        !rist || rist->keep(packet + 2, length, sequence, timestamp,
                              index == 0 || index + 1 == count);
    if (!options.tcp && !onWire) {
      // Held for a retransmission, lost on its first way.
    } else if (fanOut) {
      // Each path may drop it or hold it back; before the split it went out.
      const bool mayDrop = index != 0 && index + 1 != count;
      written = paths.send(packet + 2, length, index, mayDrop, Clock::now(), error) ? Write::Done
                                                                                    : Write::Failed;
    } else if (!options.tcp) {
      written = sendDatagram(fd, packet + 2, length, to, toLen, error) ? Write::Done
                                                                        : Write::Failed;
    } else if (options.framing == TCPFraming::RFC4571) {
      packet[0] = static_cast<uint8_t>(length >> 8);
      packet[1] = static_cast<uint8_t>(length);
      length += 2;
      written = writeAll(sock.fd, packet, length, options.stop, error);
    } else {
      written = writeAll(sock.fd, packet + 2, length, options.stop, error);
    }
    if (written == Write::Failed) return false;
    if (written == Write::Stopped) {
      report->stopped = true;
      break;
    }
    paced += payload.length;
    if (onWire && copy) {
      applied.duplicated++;
    } else if (onWire) {
      applied.swapped += schedule.lastMovedBack();
      if (anyOut && index < highestOut)
        applied.reordered++;
      highestOut = anyOut ? std::max(highestOut, index) : index;
      anyOut = true;
    }
    report->datagrams += onWire;
    report->wireBytes += onWire ? length : 0;
    if (!copy) {
      report->sent++;
      report->bytes += payload.length;
    }
    if (fec.active() && !copy && !fec.protectUpTo(index, packet + 2, length, rebuildForFec, error))
      return false;
    input.release(fec.active() ? std::min(schedule.floor(), fec.nextIndex()) : schedule.floor());
  }
  settleDrops();
  report->input = input.scan();
  report->packets = input.regularFile() ? count : static_cast<size_t>(report->input.rtpPackets());
  report->peakBufferBytes = input.peakBufferBytes();
  report->fecColumnPackets = fec.columnPackets();
  report->fecRowPackets = fec.rowPackets();
  if (options.tcp) {
    ::shutdown(sock.fd, SHUT_WR);  // the end of the stream: completes a short last record
    lingerUntilPeerCloses(sock.fd, options);
  }
  report->durationS = std::chrono::duration<double>(Clock::now() - begin).count();
  // The delayed paths' tail, after the duration: the stream itself has been sent.
  if (fanOut) {
    while (!report->stopped && paths.nextDue() != Clock::time_point::max()) {
      if (!waitSendingDue(paths.nextDue(), &paths, options.stop, error)) {
        if (!error->empty())
          return false;
        report->stopped = true;
      }
    }
    paths.discardQueued();
    report->paths = paths.report();
  }
  // Answering NACKs for the tail is not sending: it is left out of the duration.
  if (rist) {
    rist->finish(options.stop);
    report->rist = rist->report();
  }
  return true;
}

}  // namespace rtpts
