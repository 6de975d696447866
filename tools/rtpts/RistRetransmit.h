// Which held packets one NACK datagram gets again: each at most once, none again soon after its
// last retransmission, within a rate budget, with work bounded by the packets held.
//
// Pure objects: no sockets, threads or clock of their own (times are passed in), so the sender,
// its tests and the fuzz target drive the same code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtpts {

// Sequence numbers start .. start + extra (modulo 2^16), as a range NACK carries them.
struct SequenceRange {
  uint16_t start;
  uint16_t extra;
};

// The packets a NACK asks for, decoded from an RTCP compound packet, kept as ranges: a
// datagram of ranges covering everything many times over stays a few hundred entries.
struct FeedbackRequests {
  std::vector<SequenceRange> ranges;
  size_t rangeNacks = 0;
  size_t genericNacks = 0;
  bool receiverReport = false;
  uint32_t lastSR = 0;        // LSR of the report block about us (middle 32 bits of NTP)
  uint32_t delaySinceSR = 0;  // DLSR, in 1/65536 s
  void clear();
  // Sequence numbers asked for, a number asked twice counted twice.
  uint64_t requested() const;
};

// A fixed ring of recent packets addressed by sequence number. Its size is a power of two up
// to half the sequence space, so one slot never stands for two live sequence numbers.
class RetransmitRing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxPackets = 32768;
  static constexpr size_t kMaxPacketBytes = 1328;

  explicit RetransmitRing(size_t packets);
  size_t capacity() const { return slots_.size(); }
  void store(uint16_t sequence, const uint8_t* packet, size_t length, Clock::time_point sent);
  // The packet of `sequence` if it is held and was sent no earlier than `oldest`; *length 0
  // otherwise.
  const uint8_t* find(uint16_t sequence, Clock::time_point oldest, size_t* length) const;
  // The sequence numbers a NACK can be answered from: span() of them up to newest(). Nothing
  // outside them is looked up, so a datagram's lookups never exceed span().
  uint16_t newest() const { return newest_; }
  size_t span() const { return span_; }
  // When the packet of `sequence` (held) last went out again; the epoch when never.
  Clock::time_point lastResent(uint16_t sequence) const;
  void markResent(uint16_t sequence, Clock::time_point when);

 private:
  struct Slot {
    bool used = false;
    uint16_t sequence = 0;
    uint16_t length = 0;
    Clock::time_point sent;
    Clock::time_point resent;
    uint8_t bytes[kMaxPacketBytes];
  };
  std::vector<Slot> slots_;
  size_t mask_;
  uint16_t newest_ = 0;
  size_t span_ = 0;
};

// A token bucket of retransmissions: `perS` a second, at most `burst` at once.
class RetransmitBudget {
 public:
  using Clock = std::chrono::steady_clock;
  RetransmitBudget(double perS, double burst);
  bool take(Clock::time_point now);
  double perS() const { return perS_; }

 private:
  double perS_;
  double burst_;
  double tokens_;
  Clock::time_point last_{};
  bool started_ = false;
};

// What answering one datagram did, added to the sender's report.
struct AnswerCounts {
  uint64_t requested = 0;    // sequence numbers asked for
  uint64_t lookups = 0;      // ring lookups made
  uint64_t answered = 0;     // packets chosen to go out again
  uint64_t notHeld = 0;      // asked for but not (or no longer) held
  uint64_t repeated = 0;     // asked again in this datagram or within the hold-off
  uint64_t rateRefused = 0;  // held and due, refused by the rate bound
};

// One datagram's answer, walked in batches so that the caller can send each batch without the
// lock that keeps the ring: begin() and next() under the lock, the sending after it.
class NackAnswer {
 public:
  static constexpr size_t kBatch = 32;
  struct Batch {
    size_t count = 0;
    size_t lengths[kBatch];
    uint8_t packets[kBatch][RetransmitRing::kMaxPacketBytes];
  };

  explicit NackAnswer(size_t maxRanges);
  // Turns the requests into sorted, disjoint stretches of the ring's span, counting what falls
  // outside it and what is asked twice.
  void begin(const FeedbackRequests& requests, const RetransmitRing& ring, AnswerCounts* counts);
  // Copies up to kBatch packets to send again into *out and marks them resent; false (with an
  // empty batch) once the datagram is answered. A packet resent within `holdOff` is not sent
  // again; `oldest`: packets sent before it are no longer held.
  bool next(RetransmitRing* ring,
            RetransmitRing::Clock::time_point now,
            RetransmitRing::Clock::time_point oldest,
            RetransmitRing::Clock::duration holdOff,
            RetransmitBudget* budget,
            Batch* out,
            AnswerCounts* counts);

 private:
  struct Stretch {
    uint32_t from;  // offsets from the span's first sequence number, from <= to < span
    uint32_t to;
  };
  void addStretch(uint32_t from, uint32_t to);

  std::vector<Stretch> stretches_;  // preallocated: no allocation per datagram
  size_t maxStretches_;
  uint16_t first_ = 0;
  size_t at_ = 0;        // the stretch being walked
  uint32_t offset_ = 0;  // and the next offset in it
};

// How long a packet is not resent again after a retransmission: half the round trip, as a
// receiver that lost the retransmission asks again no sooner than a round trip later.
RetransmitRing::Clock::duration resendHoldOff(double rttMs);

}  // namespace rtpts
