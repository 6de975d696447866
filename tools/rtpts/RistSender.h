// The sender's side of RIST (TR-06-1, the Simple Profile): an even port pair, a ring of recent
// packets, retransmissions for the receiver's NACKs and sender reports on the RTCP port.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace rtpts {

struct RistSendOptions {
  bool enabled = false;
  unsigned bufferMs = 1000;  // how long a packet is kept for retransmission
  // Losses put on the wire by the sender itself: this share of first sendings is held but not
  // sent, while retransmissions always go out, so the receiver can recover every one of them.
  double firstSendingLossPercent = 0;
  uint64_t seed = 1;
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
};

// A fixed ring of recent packets addressed by sequence number. Its size is a power of two up
// to half the sequence space, so one slot never stands for two live sequence numbers.
class RetransmitRing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxPackets = 32768;

  explicit RetransmitRing(size_t packets);
  size_t capacity() const { return slots_.size(); }
  void store(uint16_t sequence, const uint8_t* packet, size_t length, Clock::time_point sent);
  // The packet of `sequence` if it is held and was sent no earlier than `oldest`; *length 0
  // otherwise.
  const uint8_t* find(uint16_t sequence, Clock::time_point oldest, size_t* length) const;

 private:
  struct Slot {
    bool used = false;
    uint16_t sequence = 0;
    uint16_t length = 0;
    Clock::time_point sent;
    uint8_t bytes[1328];
  };
  std::vector<Slot> slots_;
  size_t mask_;
};

// The packets a NACK asks for, decoded from an RTCP compound packet.
struct FeedbackRequests {
  std::vector<uint16_t> sequences;
  size_t rangeNacks = 0;
  size_t genericNacks = 0;
  bool receiverReport = false;
  uint32_t lastSR = 0;        // LSR of the report block about us (middle 32 bits of NTP)
  uint32_t delaySinceSR = 0;  // DLSR, in 1/65536 s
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
  std::vector<uint8_t> retransmit_;  // preallocated: no allocation per request
  std::atomic<bool> ending_{false};
  std::thread server_;
};

}  // namespace rtpts
