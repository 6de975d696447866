// The sender's side of RIST: the retransmission ring, the RTCP port and its serving thread.
#include "RistSender.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "RistFeedback.h"
#include "mm_socket.h"
#include "rtp_packet.h"

namespace rtpts {

namespace {

// Frequent reports give the receiver a fresh round-trip time to space its retries by.
constexpr auto kReportInterval = std::chrono::milliseconds(100);
constexpr int kMaxPollMs = 20;
constexpr int kHandshakeGapMs = 10;
constexpr int kBindAttempts = 200;
constexpr size_t kMinRingPackets = 256;
constexpr size_t kMaxDatagram = kMaxFeedbackDatagram;
// Without a known stream rate (an unpaced send) the retransmissions still have a bound.
constexpr double kUnpacedRetransmitPerS = 10000;
// The budget's burst: a quarter second of retransmissions, or a burst loss of 64 packets.
constexpr double kBurstS = 0.25;
constexpr double kMinBurst = 64;
// A receiver that answers sends its first report within this time.
constexpr auto kRtcpSilence = std::chrono::seconds(1);

double retransmitPerS(const RistSendOptions& options, double packetsPerS) {
  const double media = packetsPerS > 0 ? packetsPerS : kUnpacedRetransmitPerS;
  return media * options.retransmitLimitPercent / 100.0;
}

size_t ringPackets(unsigned bufferMs, double packetsPerS) {
  // A quarter more than the buffer at the stream's average rate: its bursts run above it.
  double wanted = packetsPerS * bufferMs / 1000.0 * 1.25;
  size_t packets = kMinRingPackets;
  while (packets < RetransmitRing::kMaxPackets && static_cast<double>(packets) < wanted) {
    packets *= 2;
  }
  return packets;
}

int port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

void setPort(sockaddr_storage* address, int value) {
  uint16_t net = htons(static_cast<uint16_t>(value));
  if (address->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = net;
  } else {
    reinterpret_cast<sockaddr_in*>(address)->sin_port = net;
  }
}

int bindLocal(int family, int portNumber) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(family);
  socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  setPort(&local, portNumber);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int localPort(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return 0;
  return port(local);
}

// Seconds since 1900 in 32.32 fixed point, from the wall clock: what SRs carry and LSR echoes.
uint64_t ntpNow() {
  using namespace std::chrono;
  constexpr uint64_t kUnixToNtpS = 2208988800ull;
  auto sinceEpoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  uint64_t seconds = static_cast<uint64_t>(sinceEpoch / 1000000000) + kUnixToNtpS;
  uint64_t fraction = (static_cast<uint64_t>(sinceEpoch % 1000000000) << 32) / 1000000000;
  return (seconds << 32) | fraction;
}

bool draw(std::mt19937_64& rng, double percent) {
  if (percent <= 0)
    return false;
  return static_cast<double>(rng() % 1000000) < percent * 10000.0;
}

}  // namespace

RistSender::RistSender(const RistSendOptions& options, double packetsPerS)
    : options_(options),
      ring_(ringPackets(options.bufferMs, packetsPerS)),
      lossRng_(options.seed),
      budget_(retransmitPerS(options, packetsPerS),
              std::max(kMinBurst, retransmitPerS(options, packetsPerS) * kBurstS)),
      answer_(kMaxFeedbackRanges),
      batch_(std::make_unique<NackAnswer::Batch>()) {
  requests_.ranges.reserve(kMaxFeedbackRanges);
  report_.bufferPackets = ring_.capacity();
  report_.retransmitLimitPerS = budget_.perS();
}

RistSender::~RistSender() {
  ending_.store(true);
  if (server_.joinable())
    server_.join();
  if (rtpFd_ >= 0)
    ::close(rtpFd_);
  if (rtcpFd_ >= 0)
    ::close(rtcpFd_);
}

bool RistSender::open(const sockaddr_storage& to,
                      socklen_t toLength,
                      uint32_t ssrc,
                      uint32_t firstTimestamp,
                      std::string* error) {
  const int destinationPort = port(to);
  if (destinationPort % 2 != 0 || destinationPort >= 65535) {
    *error = "--rist needs an even destination port (RTP on P, RTCP on P+1), not " +
             std::to_string(destinationPort);
    return false;
  }
  // An even local port with its successor free: the receiver answers to our RTP port + 1.
  for (int attempt = 0; attempt < kBindAttempts && rtcpFd_ < 0; ++attempt) {
    int fd = bindLocal(to.ss_family, 0);
    if (fd < 0)
      break;
    int even = localPort(fd);
    int next = even % 2 == 0 && even < 65535 ? bindLocal(to.ss_family, even + 1) : -1;
    if (next < 0) {
      ::close(fd);
      continue;
    }
    rtpFd_ = fd;
    rtcpFd_ = next;
    report_.localPort = even;
  }
  if (rtcpFd_ >= 0 && options_.dscp >= 0 &&
      (MM_Socket_SetDscp(rtpFd_, options_.dscp) != 0 ||
       MM_Socket_SetDscp(rtcpFd_, options_.dscp) != 0)) {
    *error = "--dscp " + std::to_string(options_.dscp) + ": " + std::strerror(errno);
    return false;
  }
  if (rtcpFd_ < 0) {
    *error = std::string("--rist: cannot bind an even local port pair: ") + std::strerror(errno);
    return false;
  }
  to_ = to;
  rtcpTo_ = to;
  toLength_ = toLength;
  setPort(&rtcpTo_, destinationPort + 1);
  ssrc_ = ssrc;
  lastTimestamp_ = firstTimestamp;
  lastSent_ = Clock::now();
  openedAt_ = lastSent_;
  // A receiver takes no media before it has had an RTCP compound with SDES from a peer it
  // already knows, so two go ahead of the first packet (a lone first one only makes it known).
  sendReport(Clock::now());
  pollfd none{-1, 0, 0};
  ::poll(&none, 0, kHandshakeGapMs);
  sendReport(Clock::now());
  server_ = std::thread(&RistSender::serve, this);
  return true;
}

bool RistSender::keep(const uint8_t* packet, size_t length, uint16_t sequence, uint32_t timestamp,
                      bool spare) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  ring_.store(sequence, packet, length, now);
  lastTimestamp_ = timestamp;
  lastSent_ = now;
  bool lost = draw(lossRng_, options_.firstSendingLossPercent) && !spare;
  if (lost) {
    report_.firstSendingsDropped++;
  } else {
    packetCount_++;
    octetCount_ += static_cast<uint32_t>(length - android::RTP_HEADER_SIZE);
  }
  return !lost;
}

void RistSender::finish(const std::atomic<bool>* stop) {
  // The tail's losses are asked for up to a buffer time after it went out.
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(options_.bufferMs);
  while (Clock::now() < until && !(stop && stop->load(std::memory_order_relaxed))) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, kMaxPollMs);
  }
  ending_.store(true);
  if (server_.joinable())
    server_.join();
}

RistSendReport RistSender::report() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_;
}

// The receiver's address and its RTCP port: a RIST receiver sends its RTCP from P+1, where our
// reports go. Another port of its host is another program, which has no say in our stream.
bool RistSender::fromDestination(const sockaddr_storage& from) const {
  if (from.ss_family != rtcpTo_.ss_family || port(from) != port(rtcpTo_))
    return false;
  if (from.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(rtcpTo_).sin6_addr,
                       sizeof(in6_addr)) == 0;
  }
  return reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in&>(rtcpTo_).sin_addr.s_addr;
}

void RistSender::serve() {
  uint8_t datagram[kMaxDatagram];
  Clock::time_point nextReport = Clock::now() + kReportInterval;
  bool heard = false;
  while (!ending_.load()) {
    Clock::time_point now = Clock::now();
    if (now >= nextReport) {
      sendReport(now);
      nextReport = now + kReportInterval;
    }
    if (!heard && now - openedAt_ >= kRtcpSilence) {
      warnSilence();
      heard = true;
    }
    pollfd p{rtcpFd_, POLLIN, 0};
    if (::poll(&p, 1, kMaxPollMs) <= 0)
      continue;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(rtcpFd_, datagram, sizeof datagram, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0)
      continue;
    // Only the receiver we send to may ask for packets: anyone else could make us send
    // our stream again at them or flood the link.
    if (!fromDestination(from)) {
      std::lock_guard<std::mutex> lock(mutex_);
      report_.rtcpRefused++;
      continue;
    }
    heard = true;
    answer(datagram, static_cast<size_t>(n), Clock::now());
  }
}

void RistSender::warnSilence() {
  size_t refused = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.noRtcpWarned = true;
    refused = report_.rtcpRefused;
  }
  if (options_.warnings == nullptr)
    return;
  char refusedText[96] = "";
  if (refused > 0) {
    std::snprintf(refusedText, sizeof refusedText,
                  " (%zu RTCP datagrams came from another address or port and were refused)",
                  refused);
  }
  std::fprintf(options_.warnings,
               "rtpts send: no RTCP from the receiver in 1 s: it may not be a RIST receiver, or "
               "RTCP on port %d (P+1) may be blocked between it and port %d here%s; without its "
               "NACKs nothing can be retransmitted\n",
               port(rtcpTo_), report_.localPort + 1, refusedText);
  std::fflush(options_.warnings);
}

void RistSender::answer(const uint8_t* datagram, size_t length, Clock::time_point now) {
  requests_.clear();
  if (!decodeFeedback(datagram, length, ssrc_, &requests_)) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.rtcpRefused++;
    return;
  }
  AnswerCounts counts;
  Clock::duration holdOff{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.rtcpReceived++;
    report_.rangeNacks += requests_.rangeNacks;
    report_.genericNacks += requests_.genericNacks;
    report_.nacks += requests_.rangeNacks + requests_.genericNacks;
    if (requests_.receiverReport && requests_.lastSR != 0) {
      // RFC 3550 6.4.1: round trip = arrival - LSR - DLSR, in the middle 32 bits of NTP time.
      uint32_t arrival = static_cast<uint32_t>(ntpNow() >> 16);
      uint32_t rtt = arrival - requests_.lastSR - requests_.delaySinceSR;
      if (rtt < 0x80000000u)
        report_.rttMs = rtt * 1000.0 / 65536.0;
    }
    holdOff = resendHoldOff(report_.rttMs);
    answer_.begin(requests_, ring_, &counts);
  }
  const Clock::time_point oldest = now - std::chrono::milliseconds(options_.bufferMs);
  NackAnswer::Batch& batch = *batch_;
  // The lock is held while a batch is chosen and copied, not while it is sent: the stream's
  // own packets wait for it in keep().
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!answer_.next(&ring_, now, oldest, holdOff, &budget_, &batch, &counts))
        break;
    }
    for (size_t k = 0; k < batch.count; ++k) {
      // The same bytes and sequence number; the SSRC's lowest bit marks a retransmission.
      batch.packets[k][11] |= 1;
      ::sendto(rtpFd_, batch.packets[k], batch.lengths[k], MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to_), toLength_);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  report_.requested += counts.requested;
  report_.retransmitted += counts.answered;
  report_.notHeld += counts.notHeld;
  report_.repeatsIgnored += counts.repeated;
  report_.rateRefused += counts.rateRefused;
  report_.maxLookupsPerDatagram =
      std::max(report_.maxLookupsPerDatagram, static_cast<size_t>(counts.lookups));
  report_.maxAnswersPerDatagram =
      std::max(report_.maxAnswersPerDatagram, static_cast<size_t>(counts.answered));
}

void RistSender::sendReport(Clock::time_point now) {
  uint8_t compound[kMaxDatagram];
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The RTP time now, carried on from the last packet at 90 kHz.
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - lastSent_).count();
    uint32_t rtpNow = lastTimestamp_ + static_cast<uint32_t>(since * 9 / 100);
    length = encodeSenderReport(ssrc_, ntpNow(), rtpNow, packetCount_, octetCount_, compound,
                                sizeof compound);
    report_.reportsSent++;
  }
  if (length == 0)
    return;
  ::sendto(rtcpFd_, compound, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&rtcpTo_),
           toLength_);
}

}  // namespace rtpts
