// The path stage of seamless protection (SMPTE 2022-7): up to RTP_MAX_PATHS copies of one stream
// arrive on their own sockets; this stage, in front of source selection, keeps each path to its
// own sender, takes the first copy of each sequence number and drops the later ones as path
// duplicates, keeps a path whose numbering disagrees out, and measures each path's share.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "RTPReceiverSettings.h"
#include "RTPStatistics.h"
#include "repair/RTPNackScheduler.h"

namespace android {

// With retransmission, a missing number is not asked for before the other paths have had the
// window to bring it.
class RTPPathNackHold final : public RTPNackHold {
 public:
  void setWindowUs(int64_t us) { windowUs_ = us; }
  int64_t firstRequestUs(uint16_t, int64_t foundUs) const override { return foundUs + windowUs_; }

 private:
  int64_t windowUs_ = 0;
};

class RTPPathMerge {
 public:
  enum Verdict {
    TAKE,               // the first copy (or a repeat on its own path): on into selection
    PATH_DUPLICATE,     // another path delivered this number first
    FOREIGN,            // not the path's locked sender
    NUMBERING_REFUSED,  // far from the stream's numbering while another path agrees with it
  };
  // Numbers remembered, by sequence number modulo this; a copy later than this many numbers
  // behind the newest goes to selection as any late packet would.
  static constexpr uint32_t TABLE_SIZE = 16384;
  // A number this far from the newest taken (either way) disagrees with the stream.
  static constexpr uint16_t NUMBERING_REACH = 4096;

  RTPPathMerge() = default;
  ~RTPPathMerge();
  RTPPathMerge(const RTPPathMerge&) = delete;
  RTPPathMerge& operator=(const RTPPathMerge&) = delete;

  // paths 2..RTP_MAX_PATHS; a path's sender gives way to another after takeoverMs of its
  // silence (0: never). False without memory for the table.
  bool init(unsigned int paths, uint32_t windowMs, uint32_t takeoverMs);
  // The last TAKE was a number behind the newest, which another path had taken: this path
  // filled a gap of the other's, which the stream's figures do not count as reordering.
  bool filledForAnotherPath() const { return lastFilledForAnother_; }
  unsigned int paths() const { return paths_; }

  // A datagram of the stream's payload type on `path`, with sequence number `seq`. `ofStream`:
  // under the stream's SSRC (or its retransmission SSRC, or before any lock); any other passes
  // the sender check only and is left to selection, so that a packet selection refuses never
  // counts as a number delivered.
  Verdict offer(unsigned int path,
                const sockaddr_storage* from,
                uint16_t seq,
                int64_t nowUs,
                bool ofStream = true);
  // The sender selection sees for every path: the first sender any path locked.
  const sockaddr_storage* streamOrigin() const { return &origin_; }
  // The primary path's sender (for the hosts RTCP and FEC are taken from); false before it has
  // one.
  bool primarySender(sockaddr_storage* out) const;
  // The end of the stream: every number still within the window is settled now.
  void finish();
  const RTPNackHold* nackHold() const { return &nackHold_; }
  // Any thread: the per-path figures.
  void fill(RTPStatistics* stats, int64_t nowUs) const;

 private:
  struct Entry {
    uint16_t seq;
    uint8_t firstPath;
    uint8_t flags;       // VALID, and bit p: path p delivered it
    uint32_t arrivalUs;  // low 32 bits of the platform clock (differences wrap correctly)
  };
  static constexpr uint8_t VALID = 0x80;
  struct Path {
    bool locked = false;
    bool started = false;
    sockaddr_storage sender{};
    int64_t lastUs = 0;
    uint16_t firstSeq = 0;
    int64_t agreedUs = -1;  // its last packet within the stream's numbering
    std::atomic<int64_t> packets{0};
    std::atomic<int64_t> firstArrivals{0};
    std::atomic<int64_t> pathDuplicates{0};
    std::atomic<int64_t> lostOnPath{0};
    std::atomic<int64_t> skewUs{0};
    std::atomic<int64_t> lastHeardUs{-1};
    std::atomic<int64_t> numberingRefused{0};
  };

  bool acceptSender(Path& p, const sockaddr_storage* from, int64_t nowUs);
  // Numbers newly passed by the newest: found missing at nowUs, for the window's count.
  void markMissing(uint16_t from, uint16_t to, uint32_t now32);
  // Settles numbers whose window has passed (all with `all`): each path that was receiving and
  // never delivered one counts it lost.
  void sweep(uint32_t now32, bool all);
  void settle(const Entry& e);
  void reuse(const Entry& e);
  // How long a path that agreed with the stream keeps a disagreeing one out.
  int64_t agreementHoldUs() const { return static_cast<int64_t>(windowUs_) + 100000; }
  void restartNumbering(uint16_t seq, uint32_t now32);
  static void smooth(std::atomic<int64_t>& value, int64_t sample);

  RTPPathNackHold nackHold_;
  unsigned int paths_ = 0;
  uint32_t windowUs_ = 0;
  int64_t takeoverUs_ = 0;
  Entry* table_ = nullptr;
  Path path_[RTP_MAX_PATHS];
  bool haveOrigin_ = false;
  sockaddr_storage origin_{};
  bool haveNewest_ = false;
  uint16_t newest_ = 0;
  unsigned int newestPath_ = 0;        // the path that took the newest
  bool lastFilledForAnother_ = false;  // see filledForAnotherPath
  uint16_t sweep_ = 0;                 // the next number to settle
};

}  // namespace android
