// recv's gateway output: the stream read from the ring, sent on in datagrams of 7 TS packets.
#include "GatewayOutput.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "TSSender.h"

namespace rtpts {

namespace {

constexpr unsigned char SYNC_BYTE = 0x47;
constexpr uint64_t SECOND_US = 1000000;
// The shortest time the average rate is taken over, so the first reads do not make it endless.
constexpr uint64_t MIN_SPAN_US = 100000;
// How often a run of refused datagrams is said again.
constexpr uint64_t MESSAGE_INTERVAL_US = SECOND_US;
// A wait for the pacer looks at the stop request this often.
constexpr uint64_t WAIT_SLICE_US = 10000;

uint64_t nowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

bool isGatewayOutput(const std::string& text) {
  return looksLikeUrl(text);
}

std::string parseGatewayUrl(const std::string& text, NetworkUrl* url) {
  // "@" is the receiving form (rtp://@GROUP:PORT, rtp://SOURCE@GROUP:PORT) in every tool that
  // reads these URLs: for an output it would mean the user swapped -o and the input.
  if (text.find('@') != std::string::npos)
    return "an output is a destination, rtp://HOST:PORT or udp://HOST:PORT; '@' is for receiving";
  NetworkUrl parsed;
  std::string problem = parseNetworkUrl(text, &parsed);
  if (!problem.empty())
    return problem;
  if (parsed.address.empty())
    return "an output needs the address to send to, as in rtp://127.0.0.1:5006";
  *url = parsed;
  return "";
}

std::string gatewayUsageProblem(const std::string& output,
                                int ttl,
                                const std::string& iface,
                                GatewayOptions* options) {
  if (!isGatewayOutput(output)) {
    if (ttl >= 0 || !iface.empty())
      return "--ttl and --out-iface are for an output that sends on: -o rtp://HOST:PORT or "
             "udp://HOST:PORT";
    return "";
  }
  std::string problem = parseGatewayUrl(output, &options->url);
  if (!problem.empty())
    return "-o " + output + ": " + problem;
  if (!iface.empty() && !options->url.multicast)
    return "--out-iface is for a multicast output; " + options->url.address + " is not a group";
  options->ttl = ttl;
  options->iface = iface;
  return "";
}

void GatewayPacer::offered(double datagrams, uint64_t nowUs) {
  if (!started_) {
    started_ = true;
    firstUs_ = lastUs_ = windowStartUs_ = nowUs;
  }
  if (nowUs - windowStartUs_ >= SECOND_US) {
    previousWindow_ = nowUs - windowStartUs_ < 2 * SECOND_US ? window_ : 0;
    window_ = 0;
    windowStartUs_ = nowUs;
  }
  window_ += datagrams;
  total_ += datagrams;
}

// Not the bytes of the second in progress: a backlog released at once would count as a rate.
double GatewayPacer::ratePerUs(uint64_t nowUs) const {
  const double elapsed = static_cast<double>(std::max<uint64_t>(nowUs - firstUs_, MIN_SPAN_US));
  const double average = total_ / elapsed;
  const double recent = previousWindow_ / static_cast<double>(SECOND_US);
  return 2.0 * std::max(average, recent);
}

void GatewayPacer::refill(uint64_t nowUs) {
  if (nowUs <= lastUs_)
    return;
  tokens_ =
      std::min<double>(BURST, tokens_ + static_cast<double>(nowUs - lastUs_) * ratePerUs(nowUs));
  lastUs_ = nowUs;
}

uint64_t GatewayPacer::dueUs(uint64_t nowUs) {
  refill(nowUs);
  if (tokens_ >= 1.0)
    return nowUs;
  waited_ = true;
  const double rate = ratePerUs(nowUs);
  if (rate <= 0)
    return nowUs;  // nothing was offered: not a datagram of the stream's
  return nowUs + static_cast<uint64_t>(std::ceil((1.0 - tokens_) / rate));
}

void GatewayPacer::sent(uint64_t atUs) {
  refill(atUs);
  tokens_ -= 1.0;
  if (waited_)
    heldBack_++;
  waited_ = false;
}

GatewayOutput::~GatewayOutput() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool GatewayOutput::open(const std::string& text,
                         const GatewayOptions& options,
                         std::string* error) {
  options_ = options;
  const NetworkUrl& url = options.url;
  sockaddr_storage to{};
  socklen_t toLength = 0;
  if (url.ipv6) {
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(url.port));
    inet_pton(AF_INET6, url.address.c_str(), &v6->sin6_addr);
    toLength = sizeof *v6;
  } else {
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(url.port));
    inet_pton(AF_INET, url.address.c_str(), &v4->sin_addr);
    toLength = sizeof *v4;
  }
  fd_ = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("cannot open a socket for ") + text + ": " + std::strerror(errno);
    return false;
  }
  const sockaddr* address = reinterpret_cast<const sockaddr*>(&to);
  if (!setUdpSendOptions(fd_, address, options.iface, options.ttl, error))
    return false;
  // Connected: an ICMP refusal of one datagram is reported by a later send, so it is counted.
  if (::connect(fd_, address, toLength) != 0) {
    *error = "cannot send to " + text + ": " + std::strerror(errno);
    return false;
  }
  std::random_device device;
  figures_ = GatewayFigures{};
  figures_.destination = text;
  figures_.rtp = !url.rawTs;
  figures_.ssrc = static_cast<uint32_t>(device());
  sequence_ = static_cast<uint16_t>(device());
  figures_.firstSequence = sequence_;
  figures_.lastSequence = static_cast<uint16_t>(sequence_ - 1);
  firstTimestamp_ = static_cast<uint32_t>(device());
  openedUs_ = nowUs();
  return true;
}

void GatewayOutput::noteFailure(int error) {
  figures_.failedDatagrams++;
  figures_.lastFailure = std::strerror(error);
  unsaid_++;
  const uint64_t now = nowUs();
  if (said_ && now - lastMessageUs_ < MESSAGE_INTERVAL_US)
    return;
  if (!said_) {
    std::fprintf(stderr, "rtpts recv: cannot send on to %s: %s\n", figures_.destination.c_str(),
                 figures_.lastFailure.c_str());
  } else {
    std::fprintf(stderr, "rtpts recv: %lld more datagrams could not be sent on to %s: %s\n",
                 unsaid_, figures_.destination.c_str(), figures_.lastFailure.c_str());
  }
  said_ = true;
  unsaid_ = 0;
  lastMessageUs_ = now;
}

WriteOutcome GatewayOutput::emit(bool wait) {
  if (packets_ == 0)
    return WriteOutcome::Written;
  if (wait) {
    for (;;) {
      const uint64_t now = nowUs();
      const uint64_t due = pacer_.dueUs(now);
      if (due <= now)
        break;
      if (options_.signal != nullptr && options_.signal->load(std::memory_order_relaxed) != 0)
        return WriteOutcome::Interrupted;
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(due - now, WAIT_SLICE_US)));
    }
  }
  pacer_.sent(nowUs());
  const size_t payload = packets_ * TS;
  const unsigned char* bytes = datagram_ + HEADER;
  size_t length = payload;
  if (figures_.rtp) {
    buildRTPPacket(datagram_ + HEADER, 0, sequence_, timestamp_, figures_.ssrc, datagram_);
    bytes = datagram_;
    length += HEADER;
  }
  // A datagram the kernel refuses keeps its number: the receivers further on see it lost.
  figures_.lastSequence = sequence_++;
  packets_ = 0;
  for (;;) {
    ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(length)) {
      figures_.datagrams++;
      figures_.bytes += static_cast<long long>(payload);
      break;
    }
    if (n < 0 && errno == EINTR)
      continue;
    noteFailure(n < 0 ? errno : EMSGSIZE);
    break;
  }
  figures_.heldBack = pacer_.heldBack();
  return WriteOutcome::Written;
}

void GatewayOutput::takePacket(const unsigned char* packet) {
  if (packets_ == 0)
    heldSinceUs_ = nowUs();
  std::memcpy(datagram_ + HEADER + packets_ * TS, packet, TS);
  packets_++;
}

WriteOutcome GatewayOutput::write(const unsigned char* data, size_t size, long long* written) {
  const uint64_t now = nowUs();
  // 90 kHz from the microseconds since the start: one 64-bit division per read, not per packet.
  timestamp_ = firstTimestamp_ + static_cast<uint32_t>((now - openedUs_) * 9 / 100);
  pacer_.offered(static_cast<double>(size) / static_cast<double>(TS * PER_DATAGRAM), now);
  while (size > 0) {
    size_t taken = 0;
    if (partialLength_ > 0) {
      taken = std::min(size, TS - partialLength_);
      std::memcpy(partial_ + partialLength_, data, taken);
      partialLength_ += taken;
      if (partialLength_ == TS) {
        takePacket(partial_);
        partialLength_ = 0;
      }
    } else if (data[0] != SYNC_BYTE) {
      const void* sync = std::memchr(data, SYNC_BYTE, size);
      taken = sync != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(sync) - data)
                              : size;
      figures_.unalignedBytes += static_cast<long long>(taken);
    } else if (size >= TS) {
      takePacket(data);
      taken = TS;
    } else {
      std::memcpy(partial_, data, size);
      partialLength_ = size;
      taken = size;
    }
    data += taken;
    size -= taken;
    *written += static_cast<long long>(taken);
    if (packets_ == PER_DATAGRAM) {
      WriteOutcome outcome = emit(true);
      if (outcome != WriteOutcome::Written)
        return outcome;
    }
  }
  return WriteOutcome::Written;
}

void GatewayOutput::discontinuity() {
  // The part of a TS packet held would be finished with bytes from elsewhere in the stream.
  figures_.unalignedBytes += static_cast<long long>(partialLength_);
  partialLength_ = 0;
}

void GatewayOutput::idle() {
  if (packets_ > 0 && nowUs() - heldSinceUs_ >= HOLD_US)
    emit(false);
}

void GatewayOutput::finish() {
  discontinuity();
  emit(false);
}

}  // namespace rtpts
