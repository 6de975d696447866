// The sender's side of RIST (TR-06-1, the Simple Profile): an even port pair, a ring of recent
// packets, retransmissions for the receiver's NACKs and sender reports on the RTCP port.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RistRetransmit.h"

namespace rtpts {

struct RistSendOptions {
  bool enabled = false;
  unsigned bufferMs = 1000;  // how long a packet is kept for retransmission
  // Losses put on the wire by the sender itself: this share of first sendings is held but not
  // sent, while retransmissions always go out, so the receiver can recover every one of them.
  double firstSendingLossPercent = 0;
  uint64_t seed = 1;
  // Retransmissions a second, at most this share of the stream's packet rate.
  double retransmitLimitPercent = 100;
  FILE* warnings = nullptr;  // where the serving thread's warnings go; none when null
  int dscp = -1;             // >= 0: the DSCP of the RTP and RTCP sockets
};

struct RistSendReport {
  size_t rtcpReceived = 0;  // RTCP datagrams from the receiver, taken
  size_t rtcpRefused = 0;   // from another host, or not RTCP
  size_t nacks = 0;         // NACK messages (range and generic)
  size_t rangeNacks = 0;
  size_t genericNacks = 0;
  size_t requested = 0;      // sequence numbers asked for
  size_t retransmitted = 0;  // packets sent again
  size_t notHeld = 0;        // asked for but no longer (or never) held
  size_t reportsSent = 0;    // sender reports
  size_t firstSendingsDropped = 0;
  size_t bufferPackets = 0;  // the ring's size
  int localPort = 0;         // the even port RTP goes out from
  double rttMs = -1;         // from the receiver's reports (LSR/DLSR), -1 without one
  // Asked for again in the same datagram, or within the hold-off after a retransmission.
  size_t repeatsIgnored = 0;
  size_t rateRefused = 0;          // held and due, refused by the retransmission rate bound
  double retransmitLimitPerS = 0;  // that bound
  // The most work one datagram made: ring lookups and packets sent again.
  size_t maxLookupsPerDatagram = 0;
  size_t maxAnswersPerDatagram = 0;
  bool noRtcpWarned = false;  // the receiver sent no RTCP in its first second
};

class RistSender {
 public:
  using Clock = std::chrono::steady_clock;

  RistSender(const RistSendOptions& options, double packetsPerS);
  ~RistSender();
  RistSender(const RistSender&) = delete;
  RistSender& operator=(const RistSender&) = delete;

  // Binds a local even port pair of the destination's family and starts answering on the
  // RTCP port. The destination's port must be even: its RTCP port is the next one.
  bool open(const sockaddr_storage& to,
            socklen_t toLength,
            uint32_t ssrc,
            uint32_t firstTimestamp,
            std::string* error);
  int rtpSocket() const { return rtpFd_; }

  // Keeps a packet just built. False: the sender's own loss takes this first sending, so it
  // is held but not to be sent.
  // `spare`: never lost on its first way, as the stream's first and last packets: no packet
  // before or after them would show the receiver that they are missing.
  bool keep(const uint8_t* packet, size_t length, uint16_t sequence, uint32_t timestamp, bool spare);
  // After the last packet: answers NACKs for the buffer time (or until *stop), then ends.
  void finish(const std::atomic<bool>* stop);
  RistSendReport report() const;

 private:
  void serve();
  void answer(const uint8_t* datagram, size_t length, Clock::time_point now);
  void sendReport(Clock::time_point now);
  bool fromDestination(const sockaddr_storage& from) const;
  void warnSilence();

  RistSendOptions options_;
  RetransmitRing ring_;
  std::mt19937_64 lossRng_;
  int rtpFd_ = -1;
  int rtcpFd_ = -1;
  sockaddr_storage to_{};      // the receiver's RTP port
  sockaddr_storage rtcpTo_{};  // and its RTCP port
  socklen_t toLength_ = 0;
  uint32_t ssrc_ = 0;
  // Shared with the serving thread under the mutex.
  mutable std::mutex mutex_;
  RistSendReport report_;
  uint32_t lastTimestamp_ = 0;
  Clock::time_point lastSent_{};
  uint32_t packetCount_ = 0;
  uint32_t octetCount_ = 0;
  RetransmitBudget budget_;
  // The serving thread's own, preallocated: no allocation per request.
  FeedbackRequests requests_;
  NackAnswer answer_;
  std::unique_ptr<NackAnswer::Batch> batch_;
  Clock::time_point openedAt_{};
  std::atomic<bool> ending_{false};
  std::thread server_;
};

}  // namespace rtpts
