// The SMPTE 2022-1 decoder: holds the media packets of the recent matrices and the FEC packets
// that still lack data, and rebuilds lost packets, whole, as soon as a row or a column allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "RTPLogLimiter.h"
#include "repair/RTPFec.h"

namespace android {

struct RTPFecStatistics {
  uint64_t columnFecReceived = 0;
  uint64_t rowFecReceived = 0;
  uint64_t fecInvalid = 0;  // refused: a failed check, a matrix it disagrees with, bad parity
  uint64_t fecLate = 0;     // valid, but its packets had already left the window
  uint64_t recoveredByColumn = 0;
  uint64_t recoveredByRow = 0;
  // Media packets that left the decoder lost, once FEC was seen: pushed out of the window, or
  // still missing at a new source or numbering (reset) or at the end of the stream (finish).
  uint64_t unrecoverable = 0;
  uint8_t columns = 0;  // the matrix seen: L (0 before any FEC)
  uint8_t rows = 0;     // D (0 while only row FEC has been seen)
};

// Where rebuilt packets go: a whole RTP packet, valid only during the call.
class RTPFecRecoveredOutput {
 public:
  virtual ~RTPFecRecoveredOutput() = default;
  virtual void onRecovered(const uint8_t* packet, size_t length, RTPFecDirection by) = 0;
};

// One thread only (the receiver's worker). All storage is made by the constructor.
class RTPFecDecoder {
 public:
  // Media packets held. A sender's FEC may trail its media by far more than a matrix: one that
  // sends FEC from a thread of its own, in a burst, was seen 700 packets behind the last one
  // it protects. About 1.5 MB of packets.
  static constexpr unsigned WINDOW = 1024;
  // FEC packets waiting for more media: as many as a window of the matrix with the most FEC
  // per packet can have (L 1, D 4: a row FEC for each packet and a column FEC for every 4).
  static constexpr unsigned MAX_PENDING = WINDOW + WINDOW / 4;
  // A different matrix is believed after this many FEC packets in a row agree on it.
  static constexpr unsigned MATRIX_CHANGE_AFTER = 8;
  // The least cap on the wait, whatever the rate: the rate seen over a burst says nothing of
  // how far a sender's FEC trails its media (tens of ms). Above some 2.5 Mbit/s with 10 x 10
  // the derived cap is below it, so there the wait is what it always was.
  static constexpr uint64_t LEAST_WAIT_CAP_US = 500000;
  static constexpr uint64_t DEFAULT_MAX_WAIT_US = 5000000;

  RTPFecDecoder();
  // False when its storage could not be had: it then takes nothing.
  bool ok() const { return storage_ != nullptr; }

  void setOutput(RTPFecRecoveredOutput* output) { output_ = output; }
  // The host's bound on how long a missing packet waits for FEC (default 5 s). The wait itself
  // is capped lower by the matrix and the packet rate: see waitCapUs.
  void setMaxWaitUs(uint64_t us);
  // The longest a missing packet may wait for its FEC now: twice two matrix spans and a row
  // (the time a column's FEC may take, spread over the next matrix) at the packet rate seen,
  // at least LEAST_WAIT_CAP_US, at most the host's bound. Before any FEC, for the largest
  // matrix SMPTE 2022-1 allows. Kept up to date as the rate or the matrix changes.
  uint64_t waitCapUs() const { return capUs_; }
  // Forgets every packet held; the statistics stay (what was still missing is counted).
  void reset();
  // The end of the stream: what is still missing in the window is lost for good.
  void finish();
  // A packet the decoder holds (received or rebuilt), or nullptr; valid until the next call.
  const uint8_t* heldPacket(uint16_t sequence, size_t* length) const;

  // A media packet as received (whole RTP packet). Packets rebuilt with its help are given to
  // the output before this returns.
  void addMedia(const uint8_t* packet, size_t length, uint64_t arrivalUs);
  // A FEC packet from the column (P+2) or row (P+4) port. False when it was refused.
  bool addFec(const uint8_t* packet, size_t length, uint64_t arrivalUs, RTPFecDirection port);

  // Until when (µs, the arrival clock) FEC that could rebuild `sequence` may still come.
  // Once FEC for packets a matrix beyond its own has come, what could rebuild it has come
  // too: the time it was due. While the FEC is behind it and still coming, the maximum wait.
  // Otherwise (the FEC has stopped) the time it was due plus the time its column (or, with
  // rows only, its row) takes to complete at the packet rate seen, at most the maximum.
  // 0 when no FEC is known. `seenUs`, when known, is when its loss was seen (the packet after
  // it came): the packet was due no earlier, however the rate seen since would place it.
  uint64_t waitDeadlineUs(uint16_t sequence, uint64_t seenUs = 0) const;

  const RTPFecStatistics& statistics() const { return stats_; }

 private:
  enum class SlotState : uint8_t { UNKNOWN, MISSING, HELD };
  struct Slot {
    uint16_t sequence = 0;
    uint16_t length = 0;
    SlotState state = SlotState::UNKNOWN;
    uint8_t* bytes = nullptr;  // RTP_FEC_MAX_MEDIA_PACKET bytes in storage_
  };
  struct Pending {
    bool used = false;
    RTPFecPacket fec;          // parity points into `bytes`
    uint8_t* bytes = nullptr;  // RTP_FEC_MAX_PARITY bytes in storage_
  };

  Slot& slot(uint16_t sequence) { return slots_[sequence & (WINDOW - 1)]; }
  const Slot& slot(uint16_t sequence) const { return slots_[sequence & (WINDOW - 1)]; }
  bool held(uint16_t sequence) const;
  bool inWindow(uint16_t sequence) const;
  void advanceTo(uint16_t sequence);
  bool acceptMatrix(const RTPFecPacket& fec);
  // Whether the FEC packet's SNBase falls where the matrix of earlier ones puts it.
  bool alignedWithEarlier(const RTPFecPacket& fec) const;
  enum class Outcome : uint8_t {
    WAIT,       // two or more of its packets are missing: keep it
    RECOVERED,  // rebuilt its one missing packet (*rebuilt)
    DONE,       // nothing left for it to do
    BAD,        // it disagrees with the packets held: refused and counted
  };
  Outcome tryRecover(const RTPFecPacket& fec, uint16_t* rebuilt);
  void recoverFrom(uint16_t sequence);
  void refuse(const char* why, uint16_t snBase);
  // Whether the FEC received has gone a matrix past `sequence` in every direction in use.
  bool fecPassed(uint16_t sequence) const;
  // Counts the missing packets in the window as unrecoverable (once FEC was seen), forgets them.
  void countMissing();
  // Recomputes capUs_ from the interval and the matrix: multiplications only.
  void updateCap();

  std::unique_ptr<uint8_t[]> storage_;
  Slot slots_[WINDOW];
  Pending pending_[MAX_PENDING];
  unsigned pendingTop_ = 0;  // no place at or above it is in use
  uint16_t worklist_[WINDOW];
  RTPFecParity scratch_;

  RTPFecRecoveredOutput* output_ = nullptr;
  RTPLogLimiter logLimiter_;
  RTPFecStatistics stats_;
  uint64_t maxWaitUs_ = DEFAULT_MAX_WAIT_US;
  uint64_t capUs_ = LEAST_WAIT_CAP_US;  // waitCapUs

  bool haveMedia_ = false;
  uint16_t highest_ = 0;
  uint32_t ssrc_ = 0;
  // The highest packet received (not rebuilt) and its arrival.
  uint64_t lastArrivalUs_ = 0;
  uint16_t lastArrivalSequence_ = 0;
  uint32_t intervalUs_ = 0;  // average gap between consecutive packets
  // Per direction (column, row): the latest packet the FEC received so far protects. A sender
  // that sends its FEC from a thread of its own lets it fall behind the media in a burst.
  bool haveFront_[2] = {false, false};
  uint16_t front_[2] = {0, 0};
  uint64_t lastFecUs_ = 0;  // arrival of the latest FEC packet taken

  bool columnsSeen_ = false;  // a column FEC fixed L and D
  bool rowsSeen_ = false;
  uint8_t candidateColumns_ = 0;  // a matrix other FEC packets keep asking for
  uint8_t candidateRows_ = 0;
  unsigned candidateVotes_ = 0;
  // Per direction (column, row): the last SNBase believed, and how many in a row did not fit it.
  bool haveBase_[2] = {false, false};
  uint16_t lastBase_[2] = {0, 0};
  unsigned misaligned_[2] = {0, 0};
};

}  // namespace android
