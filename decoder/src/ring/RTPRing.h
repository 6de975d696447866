// The payload ring: the stream's newest bytes, addressed by 64-bit stream offset, written by one
// worker (appends and direct receive) and read by any thread. Methods in ring/RTPRing.cpp;
// the overwrite guard (once per packet) and the index of an offset (once per piece read) are
// inline here.
#pragma once

#include <atomic>
#include <cstdint>

#include "mm_clock.h"
#include "mm_osal.h"

namespace android {

class RTPParserTestPeer;
struct RTPStatistics;

class RTPRing {
 public:
  RTPRing() = default;
  ~RTPRing();
  RTPRing(const RTPRing&) = delete;
  RTPRing& operator=(const RTPRing&) = delete;

  // Forgets the stream and the storage, then makes the signal queue and the broadcast
  // data-available signal, whose user value is signalValue (their failures are logged).
  void init(const void* signalValue);
  // The storage, once: RTP_OK, RTP_ERROR (0 bytes, or already allocated) or RTP_NO_MEMORY.
  int allocate(uint32_t size);
  bool hasStorage() const { return storage_ != nullptr; }

  // True when appending `bytes` more would overwrite a byte not yet read (or the last one
  // read). After them the ring holds (tail + bytes - N, tail + bytes]; a distance, not indices:
  // no remainder, and right however far the append reaches. Worker only.
  bool wouldOverwriteUnread(uint64_t bytes) const {
    // Pairs with the release CAS in raiseMaxReadOffset: the reader's copies are complete before
    // the writer may overwrite the bytes they read.
    const int64_t maxRead = maxReadOffset_.load(std::memory_order_acquire);
    const int64_t tail = tailOffset_.load(std::memory_order_relaxed);
    if (maxRead < 0 || tail < 0 || maxRead >= tail) return false;
    return tail + static_cast<int64_t>(bytes) - maxRead >= static_cast<int64_t>(capacity_);
  }
  // Whether bytes not yet read (beyond the last one read) are held: what an empty payload
  // counts as overwriting, the end index of an empty payload being the newest byte itself.
  bool holdsUnread() const;
  // Appends len bytes as the stream's next ones and wakes readers (unless held). Worker only.
  void append(const unsigned char* bytes, uint32_t len);
  // Copies size bytes from stream offset `offset`, waiting up to 15 s for bytes not yet
  // received; the number of bytes copied. Any thread.
  int read(int64_t offset, void* buffer, uint32_t size);
  // The stream's length so far.
  int64_t bytesAvailable() const { return tailOffset_.load(std::memory_order_acquire) + 1; }
  bool waitForLength(int64_t length, int timeoutMs);

  void wakeReaders();
  void holdReaderWakeups() { wakeupsHeld_ = true; }
  void releaseReaderWakeups();

  // Direct receive (see RTPParser.h). A commit fills *taken with the spans it took, whole as
  // they were handed out (nothing when it refuses or len is 0), for the parser's dump.
  struct Spans {
    const unsigned char* first;
    uint32_t firstLength;
    const unsigned char* second;
    uint32_t secondLength;
  };
  int getRecvDataPositions(unsigned char** pos1, long* len1, unsigned char** pos2, long* len2);
  int processRecvDataVector(uint32_t len, Spans* taken);

  // The held bytes from `offset` on, up to size, in place: up to two spans (the second where
  // the ring wraps), none when nothing from there is held. No waiting. The bytes before offset
  // count as read from here, so the overwrite guard keeps the writer off the spans once a
  // first byte has been read; a writer already past the guard is caught by peekIntact. The
  // number of bytes in the spans. Any thread.
  uint32_t peek(int64_t offset, uint32_t size, Spans* spans);
  // After the bytes of a peek were used: whether none of [offset, offset + size) was
  // overwritten meanwhile. Intact, they count as read, as after read(). Any thread.
  bool peekIntact(int64_t offset, uint32_t size);

  // The offsets and the capacity of the statistics. Any thread.
  void fillStatistics(RTPStatistics* stats) const;
  int64_t head() const { return headOffset_.load(std::memory_order_acquire); }
  int64_t tail() const { return tailOffset_.load(std::memory_order_acquire); }
  // The parser's admission loads these two for its overwrite report (see RTPParser.h).
  const std::atomic<int64_t>& sharedTail() const { return tailOffset_; }
  const std::atomic<int64_t>& sharedMaxRead() const { return maxReadOffset_; }

 private:
  friend class RTPParserTestPeer;

  // offset mod capacity for offset >= 0, without a 64-bit division (a library call on 32-bit
  // ARM). q = floor(x * R / 2^64) with R = floor((2^64 - 1) / N): R falls short of 2^64 / N by
  // more than 0 and at most 1, so x * R / 2^64 lies in (x / N - 1, x / N] for any x < 2^64, and
  // q is the quotient or one less. The remainder left is below 2N: one subtraction finishes it.
  uint32_t indexOf(int64_t offset) const {
    const uint64_t x = static_cast<uint64_t>(offset);
    uint64_t r = x - mulHigh(x, reciprocal_) * capacity_;
    if (r >= capacity_) r -= capacity_;
    return static_cast<uint32_t>(r);
  }
  // The high 64 bits of a * b: one multiply where the compiler has a 128-bit product, the
  // platform clock's four 32-bit ones (one umull each on ARM) elsewhere.
  static uint64_t mulHigh(uint64_t a, uint64_t b) {
#ifdef __SIZEOF_INT128__
    __extension__ typedef unsigned __int128 Wide;
    return static_cast<uint64_t>((static_cast<Wide>(a) * b) >> 64);
#else
    return mm_clock::mulHigh64(a, b);
#endif
  }
  // The one copy out of the ring that a writer may overtake; read() re-checks the head after it.
  static void copyRingPiece(void* out, const unsigned char* in, size_t len);
  // Raises maxReadOffset to end unless it is already higher.
  void raiseMaxReadOffset(int64_t end);
  // Direct receive's writer side: the spans that follow the tail, and the head moved up to
  // oldestKept (announced before the outside receiver overwrites what it leaves).
  void planRecvSpans(int64_t tail);
  void excludeFromHeld(int64_t oldestKept);

  static_assert(std::atomic<int64_t>::is_always_lock_free,
                "stream offsets are shared with readers and must never be seen torn");

  unsigned char* storage_ = nullptr;
  uint32_t capacity_ = 0;
  // floor((2^64 - 1) / capacity): indexOf's reciprocal, set with the storage.
  uint64_t reciprocal_ = 0;
  // Shared with reader threads: written by the one writer, loaded whole by readers.
  std::atomic<int64_t> headOffset_{-1};
  std::atomic<int64_t> tailOffset_{-1};
  // Written by readers (raised with an atomic maximum), read by the writer's overwrite test.
  std::atomic<int64_t> maxReadOffset_{-1};
  // Writer-only: (tailOffset + 1) mod capacity, where the next byte goes, kept in step by both
  // writers so that the per-packet path takes no 64-bit remainder (a library call on 32-bit
  // ARM). The head needs no index: it follows from the offsets alone. Readers never look at it.
  uint32_t tailIndex_ = 0;

  MM_HANDLE signalQueue_ = 0;
  MM_HANDLE dataAvailableSignal_ = 0;
  // Worker only (see holdReaderWakeups).
  bool wakeupsHeld_ = false;
  bool wakeupPending_ = false;

  // The spans last handed out (recvPos1 -1: none yet), and the tail they follow: an append
  // since then has filled them, so their commit is refused.
  int64_t recvPos1_ = -1;
  int64_t recvPos2_ = -1;
  uint32_t recvLen1_ = 0;
  uint32_t recvLen2_ = 0;
  int64_t recvPlanTail_ = -1;

#ifdef RTPTS_TEST_SEAMS
  // Test seam (test variant only): called by read() between copying a piece and re-checking
  // the head, so a test can move the writer exactly there.
  void (*readPieceHook_)(void* context) = nullptr;
  void* readPieceHookContext_ = nullptr;
#endif
};

}  // namespace android
