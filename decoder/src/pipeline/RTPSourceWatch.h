// What source selection knows of the locked source beyond its numbering: its pace (a restart is
// told from a pause by a few of its own intervals of silence), the packets it delivered (a
// replay of them from elsewhere is never a new source), and the other sources heard while it
// was still live (they wait out the whole source timeout).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "rtp_packet.h"

namespace android {

class RTPSourceWatch {
 public:
  // Silence that makes a restart clear: this many of the source's mean intervals, at least
  // MIN_RESTART_HOLD_US.
  static constexpr uint32_t RESTART_HOLD_INTERVALS = 10;
  static constexpr uint32_t MIN_RESTART_HOLD_US = 100000;
  // Other sources remembered as having sent while the locked one was live; the oldest gives way.
  static constexpr unsigned int CONTENDERS = 4;

  RTPSourceWatch();
  ~RTPSourceWatch();
  RTPSourceWatch(const RTPSourceWatch&) = delete;
  RTPSourceWatch& operator=(const RTPSourceWatch&) = delete;

  // The memory for what the source delivered (128 KiB); without it no replay is recognised.
  void init();

  // A source is locked (the first or a new one): nothing known of the one before counts.
  void onLock();
  // A packet of the locked source that came this long after its previous one.
  void heard(const rtp_packet& pkt, int64_t sinceLastUs) {
    const uint32_t gap = sinceLastUs <= 0            ? 0u
                         : sinceLastUs >= MAX_GAP_US ? MAX_GAP_US
                                                     : static_cast<uint32_t>(sinceLastUs);
    // An exponential mean by shifts (weight 1/16), kept times 16: no division per packet.
    meanGapX16_ = meanGapX16_ == UNKNOWN ? gap << 4 : meanGapX16_ + gap - (meanGapX16_ >> 4);
    delivered(pkt);
  }
  // A packet the locked source delivered without an interval to measure (those that locked it).
  void delivered(const rtp_packet& pkt) {
    if (stamps_ != nullptr) {
      stamps_[pkt.seqNum] = stampOf(pkt);
      stampsWritten_ = true;
    }
  }

  // How long the locked source must be silent before a new source that did not send while it
  // was live takes over: RESTART_HOLD_INTERVALS mean intervals, at least MIN_RESTART_HOLD_US,
  // at most timeoutUs (which is also the answer while no interval has been measured).
  int64_t restartHoldUs(int64_t timeoutUs) const;
  // The mean interval in us, -1 while none has been measured.
  int64_t meanIntervalUs() const;

  // A packet under the locked SSRC that the locked source delivered: its number, with the same
  // timestamp and payload (as far as the stamp tells).
  bool isReplay(const rtp_packet& pkt) const {
    return stamps_ != nullptr && stamps_[pkt.seqNum] == stampOf(pkt);
  }

  // Another source sent while the locked one was live. It is a contender once the locked one
  // is heard again after it (both sending: no restart); until then it may be the restart.
  void markSecondSender(const sockaddr_storage* from, uint32_t ssrc);
  bool isContender(const sockaddr_storage* from, uint32_t ssrc) const;
  // The locked source was heard: the second senders waiting for that become contenders.
  void confirmContenders() {
    if (pending_ != 0)
      promotePending();
  }

 private:
  static constexpr uint32_t UNKNOWN = 0xFFFFFFFFu;
  // An interval longer than this counts as this long: one pause must not stand for the pace.
  static constexpr uint32_t MAX_GAP_US = 1000000;

  void promotePending();

  struct Contender {
    bool used;
    bool confirmed;
    bool hasOrigin;
    sockaddr_storage origin;
    uint32_t ssrc;
  };
  const Contender* find(const sockaddr_storage* from, uint32_t ssrc) const;

  // 16 bits of a packet: its timestamp, length and two words of its payload folded, never 0
  // (the stamp of a number not delivered), so that a new source on the same numbers and
  // timestamps but its own content is no replay.
  static uint16_t stampOf(const rtp_packet& pkt) {
    uint32_t h = pkt.timestamp ^ (pkt.payloadLen << 7);
    if (pkt.payload != nullptr && pkt.payloadLen >= 8) {
      uint32_t head = 0;
      uint32_t tail = 0;
      memcpy(&head, pkt.payload + 4, sizeof head);
      memcpy(&tail, pkt.payload + pkt.payloadLen - 4, sizeof tail);
      h ^= head ^ ((tail << 11) | (tail >> 21));
    }
    return static_cast<uint16_t>(h ^ (h >> 16)) | 1u;
  }

  uint32_t meanGapX16_;
  // Indexed by sequence number: the low 16 bits of the timestamp it was delivered with.
  uint16_t* stamps_;
  bool stampsWritten_ = false;  // false: every stamp is 0 (none to clear at the next lock)
  Contender contenders_[CONTENDERS];
  unsigned int nextContender_;
  unsigned int pending_;  // second senders not confirmed yet
};

}  // namespace android
