// The payload ring: storage, the shared offsets, appends, the blocking read, the reader
// wake-ups and direct receive's spans.
#include "ring/RTPRing.h"

#include <cstdint>
#include <cstring>

#include "RTPStatistics.h"
#include "mm_clock.h"
#include "mm_log.h"
#include "rtp_packet.h"

namespace android {

namespace {

constexpr int64_t kReadDeadlineUs = 15000000;

// The platform clock in microseconds, at its millisecond resolution (the parser's
// getCurrentSystemTimeMicroS reads the same).
int64_t clockUs() {
  uint64_t nowMs = 0;
  MM_Time_GetTimeEx(&nowMs);
  return static_cast<int64_t>(nowMs) * 1000;
}

// (index + by) mod capacity for by <= capacity: one compare instead of a division, and no sum
// that could overflow 32 bits.
uint32_t advanceRingIndex(uint32_t index, uint32_t by, uint32_t capacity) {
  const uint32_t room = capacity - index;
  return by < room ? index + by : by - room;
}

const char* directReceiveRefusal(const unsigned char* storage, uint32_t capacity) {
  if (storage == nullptr) return "the ring has no storage yet";
  if (capacity < RTP_PAYLOAD_SIZE) return "the ring is smaller than one 1316-byte datagram";
  return nullptr;
}

}  // namespace

RTPRing::~RTPRing() {
  if (storage_ != nullptr) MM_Free(storage_);
  if (signalQueue_ != 0) MM_SignalQ_Release(signalQueue_);
  if (dataAvailableSignal_ != 0) MM_Signal_Release(dataAvailableSignal_);
}

void RTPRing::init(const void* signalValue) {
  headOffset_.store(-1, std::memory_order_relaxed);
  tailOffset_.store(-1, std::memory_order_relaxed);
  maxReadOffset_.store(-1, std::memory_order_relaxed);
  tailIndex_ = 0;
  recvPos1_ = -1;
  recvPos2_ = -1;
  recvPlanTail_ = -1;
  recvLen1_ = 0;
  recvLen2_ = 0;
  capacity_ = 0;
  storage_ = nullptr;
  if (MM_SignalQ_Create(&signalQueue_) != 0) {
    MM_LOG_ERROR("RTPParser:error in creating signal queue");
    return;
  }
  // Broadcast: every reader waiting for bytes is woken by the append that brings them.
  if (MM_Signal_Create(signalQueue_, signalValue, MM_SIGNAL_BROADCAST, &dataAvailableSignal_) !=
      0) {
    MM_LOG_ERROR("RTPParser:error in creating signal queue");
  }
}

int RTPRing::allocate(uint32_t size) {
  if (storage_ != nullptr) {
    // Readers may be copying out of the storage in use: it is never swapped or freed early.
    MM_LOG_ERROR("RTPParser:payload buffer of %u bytes is already allocated; keeping it",
                 static_cast<unsigned>(capacity_));
    return RTP_ERROR;
  }
  capacity_ = size;
  MM_LOG_TRACE("RTPParser:allocating payload buffer of size %d bytes", static_cast<int>(size));
  if (size == 0) {
    MM_LOG_ERROR("RTPParser:a payload buffer of 0 bytes cannot hold any stream");
    return RTP_ERROR;
  }
  reciprocal_ = UINT64_MAX / size;  // once, here: the division read() no longer makes
  storage_ = static_cast<unsigned char*>(MM_Malloc(capacity_));
  if (storage_ == nullptr) {
    MM_LOG_ERROR("RTPParser:Error in payload buffer memory allocation");
    return RTP_NO_MEMORY;
  }
  return RTP_OK;
}

// ---- append ----

void RTPRing::append(const unsigned char* bytes, uint32_t len) {
  if (storage_ == nullptr) {
    MM_LOG_ERROR("RTPParser:no payload buffer yet; dropping %u payload bytes",
                 static_cast<unsigned>(len));
    return;
  }
  const unsigned char* source = bytes;
  uint32_t remaining = len;
  // One writer: its own offsets can be loaded relaxed. The head and the capacity are loaded
  // again at each piece rather than kept in locals that the copy's call would make the
  // compiler spill.
  int64_t tail = tailOffset_.load(std::memory_order_relaxed);
  uint32_t index = tailIndex_;  // (tail + 1) mod capacity
  if (remaining != 0 && headOffset_.load(std::memory_order_relaxed) == -1) {
    headOffset_.store(0, std::memory_order_release);
  }
  while (remaining != 0) {
    const uint32_t room = capacity_ - index;
    const uint32_t piece = remaining < room ? remaining : room;
    // The ring holds the newest `capacity` bytes at most, so after this piece the oldest byte
    // kept is tail + piece + 1 - capacity. The head moves by exactly what the piece overwrites,
    // however the held range came to be (appends, or direct receive that keeps its spans out),
    // and it is announced before the overwrite.
    const int64_t oldestKept = tail + 1 + static_cast<int64_t>(piece) - capacity_;
    if (headOffset_.load(std::memory_order_relaxed) < oldestKept) {
      headOffset_.store(oldestKept, std::memory_order_relaxed);
      // Orders the head store before the copy below; pairs with the acquire fence in read()
      // between its copy and its re-check of the head.
      std::atomic_thread_fence(std::memory_order_release);
    }
    memcpy(storage_ + index, source, piece);
    tail += piece;
    index += piece;  // piece <= room: at most the end, which is index 0
    if (index == capacity_) index = 0;
    // Publishes the copied bytes; pairs with the acquire load of tailOffset in read().
    tailOffset_.store(tail, std::memory_order_release);
    source += piece;
    remaining -= piece;
  }
  tailIndex_ = index;
  // After the release store, so a woken reader finds the bytes.
  if (wakeupsHeld_) {
    wakeupPending_ = true;
  } else {
    MM_Signal_Set(dataAvailableSignal_);
  }
}

bool RTPRing::holdsUnread() const {
  const int64_t maxRead = maxReadOffset_.load(std::memory_order_acquire);
  const int64_t tail = tailOffset_.load(std::memory_order_relaxed);
  return maxRead >= 0 && tail >= 0 && maxRead < tail;
}

// ---- waiting readers ----

bool RTPRing::waitForLength(int64_t length, int timeoutMs) {
  if (bytesAvailable() > length) return true;
  if (timeoutMs <= 0 || signalQueue_ == 0) return false;
  // A set after the check above is still reported to this thread (broadcast), so no append
  // between the check and the wait is missed.
  const void* userValue = nullptr;
  int timedOut = 0;
  if (MM_SignalQ_TimedWait(signalQueue_, timeoutMs, &userValue, &timedOut) != 0) return false;
  return bytesAvailable() > length;
}

void RTPRing::wakeReaders() {
  if (dataAvailableSignal_ != 0) MM_Signal_Set(dataAvailableSignal_);
}

void RTPRing::releaseReaderWakeups() {
  wakeupsHeld_ = false;
  // The bytes were published by their appends' release stores, before this set.
  if (wakeupPending_) MM_Signal_Set(dataAvailableSignal_);
  wakeupPending_ = false;
}

// ---- blocking read ----

void RTPRing::copyRingPiece(void* out, const unsigned char* in, size_t len) {
  // The writer may be overwriting these bytes right now (a reader at the head of a full ring);
  // read() discards the piece when its re-check finds the head moved past it.
  memcpy(out, in, len);
}

void RTPRing::raiseMaxReadOffset(int64_t end) {
  int64_t seen = maxReadOffset_.load(std::memory_order_relaxed);
  // Release: this read's copies happen before the writer's acquire load in
  // wouldOverwriteUnread lets it overwrite the bytes.
  while (seen < end && !maxReadOffset_.compare_exchange_weak(seen, end, std::memory_order_release,
                                                             std::memory_order_relaxed)) {
  }
}

int RTPRing::read(int64_t offset, void* buffer, uint32_t size) {
  if (buffer == nullptr && size != 0) {
    MM_LOG_ERROR("RTPParser:read() of %u bytes into a null buffer", static_cast<unsigned>(size));
    return 0;
  }
  // The deadline counts from the start of the call.
  const int64_t start = clockUs();
  int64_t current = offset;
  uint32_t wanted = size;
  int32_t copied = 0;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  while (wanted != 0) {
    // Pair with the writer's release stores: bytes up to the tail seen are in place.
    const int64_t head = headOffset_.load(std::memory_order_acquire);
    const int64_t tail = tailOffset_.load(std::memory_order_acquire);
    // A negative offset names no stream byte, also while nothing has been written.
    if (current < head || current < 0) {
      MM_LOG_ERROR("Data at requested offset %lld is already overwritten",
                   static_cast<long long>(current));
      return copied;
    }
    if (current <= tail) {
      const uint32_t index = indexOf(current);
      // tail - current < capacity: the held range is never longer than the ring.
      uint32_t piece = wanted;
      if (tail - current + 1 < piece) piece = static_cast<uint32_t>(tail - current + 1);
      if (capacity_ - index < piece) piece = capacity_ - index;
      copyRingPiece(out, storage_ + index, piece);
#ifdef RTPTS_TEST_SEAMS
      if (readPieceHook_ != nullptr) readPieceHook_(readPieceHookContext_);
#endif
      // Pairs with the release fence in append() after its head announcement: if any byte
      // copied above was overwritten, the head seen now has passed the piece's start.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (headOffset_.load(std::memory_order_relaxed) > current) {
        MM_LOG_ERROR("Data at requested offset %lld is already overwritten",
                     static_cast<long long>(current));
        return copied;
      }
      out += piece;
      current += piece;
      copied += static_cast<int32_t>(piece);
      wanted -= piece;
      continue;
    }
    int64_t elapsed = clockUs() - start;
    if (elapsed < 0) elapsed = 0;  // a clock set back never stretches the deadline
    if (elapsed > kReadDeadlineUs) {
      MM_LOG_ERROR("RTPParser:read() requested data is not available.Returning %d bytes",
                   static_cast<int>(copied));
      return copied;
    }
    // 0 <= elapsed <= the deadline here, so the time left is never negative.
    const int64_t leftMs =
        static_cast<int64_t>(mm_clock::msFromUs(static_cast<uint64_t>(kReadDeadlineUs - elapsed)));
    MM_LOG_TRACE(
        "RTPParser:Requested offset %lld is more than tail offset %lld,hence waiting for %lld "
        "milli seconds",
        static_cast<long long>(current), static_cast<long long>(tail),
        static_cast<long long>(leftMs));
    const void* userValue = nullptr;
    int timedOut = 0;
    if (MM_SignalQ_TimedWait(signalQueue_, static_cast<int>(leftMs), &userValue, &timedOut) != 0) {
      MM_LOG_ERROR("RTPParser:read() MM_SignalQ_TimedWait returned error");
      return 0;
    }
    MM_LOG_TRACE("RTPParser:read() MM_SignalQ_TimedWait success");
  }
  if (copied == 0) {
    // A zero-byte read consumes nothing, so it marks nothing past the newest byte as read:
    // a mark beyond the tail would make the overwrite guard refuse the packets that reach it,
    // and the stream would stall. At the lowest offset, offset - 1 would also overflow.
    if (offset == INT64_MIN) return 0;
    int64_t end = offset - 1;
    const int64_t tail = tailOffset_.load(std::memory_order_acquire);
    if (end > tail) end = tail;
    raiseMaxReadOffset(end);
    return 0;
  }
  raiseMaxReadOffset(offset + copied - 1);
  return copied;
}

// ---- direct receive ----

void RTPRing::planRecvSpans(int64_t tail) {
  // From the next stream byte, wherever the last writer left it. capacity >= RTP_PAYLOAD_SIZE,
  // so the spans pass the end of the storage at most once; the second starts at 0.
  const uint32_t room = capacity_ - tailIndex_;
  recvPos1_ = tailIndex_;
  recvLen1_ = room > RTP_PAYLOAD_SIZE ? RTP_PAYLOAD_SIZE : room;
  recvLen2_ = RTP_PAYLOAD_SIZE - recvLen1_;
  recvPos2_ = recvLen2_ != 0 ? 0 : -1;
  recvPlanTail_ = tail;
}

void RTPRing::excludeFromHeld(int64_t oldestKept) {
  if (headOffset_.load(std::memory_order_relaxed) >= oldestKept) return;
  headOffset_.store(oldestKept, std::memory_order_relaxed);
  // The outside receiver writes into the spans only after this returns; pairs with the acquire
  // fence in read() after its copy, so a reader that copied those bytes sees the head past them.
  std::atomic_thread_fence(std::memory_order_release);
}

int RTPRing::getRecvDataPositions(unsigned char** pos1, long* len1, unsigned char** pos2,
                                  long* len2) {
  if (pos1 == nullptr || len1 == nullptr || pos2 == nullptr || len2 == nullptr) {
    MM_LOG_ERROR("RTPParser:getRecvDataPositions() refused: an out-argument is null");
    return RTP_ERROR;
  }
  if (const char* why = directReceiveRefusal(storage_, capacity_)) {
    MM_LOG_ERROR("RTPParser:getRecvDataPositions() refused: %s", why);
    *pos1 = nullptr;
    *len1 = 0;
    *pos2 = nullptr;
    *len2 = 0;
    return storage_ == nullptr ? RTP_NOT_INITIALIZED : RTP_ERROR;
  }
  // Planned afresh each time: an append may have moved the tail since the last commit. After
  // an append the spans may cover held bytes (a full ring), so they leave the held range first;
  // after a commit the head is already there.
  const int64_t tail = tailOffset_.load(std::memory_order_relaxed);
  planRecvSpans(tail);
  if (tail >= 0) excludeFromHeld(tail + 1 + RTP_PAYLOAD_SIZE - capacity_);
  *pos1 = storage_ + recvPos1_;
  *len1 = static_cast<long>(recvLen1_);
  if (recvLen2_ != 0) {
    *pos2 = storage_ + recvPos2_;
    *len2 = static_cast<long>(recvLen2_);
  } else {
    *pos2 = nullptr;
    *len2 = 0;
  }
  return RTP_OK;
}

int RTPRing::processRecvDataVector(uint32_t len, Spans* taken) {
  *taken = Spans{nullptr, 0, nullptr, 0};
  if (const char* why = directReceiveRefusal(storage_, capacity_)) {
    MM_LOG_ERROR("RTPParser:processRecvDataVector() refused: %s", why);
    return storage_ == nullptr ? RTP_NOT_INITIALIZED : RTP_ERROR;
  }
  if (len == 0) {
    MM_LOG_ERROR("RTPParser:No data recevived. Nothing to process");
    return RTP_OK;
  }
  if (recvPos1_ == -1) {
    MM_LOG_ERROR("RTPParser:processRecvDataVector() refused: no spans were handed out yet");
    return RTP_ERROR;
  }
  int64_t tail = tailOffset_.load(std::memory_order_relaxed);
  if (recvPlanTail_ != tail) {
    // The append wrote its bytes where the spans are: what was received there is gone.
    MM_LOG_ERROR(
        "RTPParser:processRecvDataVector() refused: the ring was appended to after "
        "the spans were handed out");
    return RTP_ERROR;
  }
  const uint32_t handedOut = recvLen1_ + recvLen2_;
  if (len > handedOut) {
    // The tail must never cover bytes that did not arrive.
    MM_LOG_ERROR(
        "RTPParser:processRecvDataVector() count %u is more than the %u bytes handed "
        "out; taking %u",
        static_cast<unsigned>(len), static_cast<unsigned>(handedOut),
        static_cast<unsigned>(handedOut));
    len = handedOut;
  }
  taken->first = storage_ + recvPos1_;
  taken->firstLength = recvLen1_;
  if (recvLen2_ != 0) {
    taken->second = storage_ + recvPos2_;
    taken->secondLength = recvLen2_;
  }
  const uint32_t capacity = capacity_;
  tail += static_cast<int64_t>(len);
  // len <= RTP_PAYLOAD_SIZE <= capacity, so the index passes the end at most once.
  tailIndex_ = advanceRingIndex(tailIndex_, len, capacity);
  planRecvSpans(tail);

  // The ring keeps all but the next spans, which the outside receiver overwrites next: the
  // oldest byte kept is a ring's length before their end. Before the stream is that long the
  // head stays where it is; a short commit moves it only by what it added.
  int64_t head = headOffset_.load(std::memory_order_relaxed);
  if (head == -1) head = 0;
  const int64_t oldestKept = tail + 1 + RTP_PAYLOAD_SIZE - capacity;
  if (head < oldestKept) head = oldestKept;
  headOffset_.store(head, std::memory_order_relaxed);
  // Publishes the received bytes (and the head before it); pairs with the acquire load of
  // tailOffset in read().
  tailOffset_.store(tail, std::memory_order_release);
  // The outside receiver's next writes into the spans come after the head that excludes them;
  // pairs with the acquire fence in read() after its copy.
  std::atomic_thread_fence(std::memory_order_release);
  MM_Signal_Set(dataAvailableSignal_);
  return RTP_OK;
}

// ---- statistics ----

void RTPRing::fillStatistics(RTPStatistics* stats) const {
  stats->headOffset = headOffset_.load(std::memory_order_acquire);
  stats->tailOffset = tailOffset_.load(std::memory_order_acquire);
  stats->bytesReceived = stats->tailOffset + 1;
  stats->maxReadOffset = maxReadOffset_.load(std::memory_order_acquire);
  stats->ringCapacity = capacity_;
}

// ---- reads in place ----

uint32_t RTPRing::peek(int64_t offset, uint32_t size, Spans* spans) {
  *spans = Spans{nullptr, 0, nullptr, 0};
  if (storage_ == nullptr || offset < 0 || size == 0)
    return 0;
  int64_t tail = tailOffset_.load(std::memory_order_acquire);
  // Before the head is checked: from here the guard refuses a packet that would reach offset.
  // Never past the tail, or the guard would refuse the packets that reach the mark.
  if (offset > 0 && tail >= 0)
    raiseMaxReadOffset(offset - 1 < tail ? offset - 1 : tail);
  const int64_t head = headOffset_.load(std::memory_order_acquire);
  tail = tailOffset_.load(std::memory_order_acquire);
  if (head < 0 || offset < head || offset > tail)
    return 0;
  // tail - offset < capacity: the held range is never longer than the ring.
  uint32_t length = size;
  if (tail - offset + 1 < length)
    length = static_cast<uint32_t>(tail - offset + 1);
  const uint32_t index = indexOf(offset);
  const uint32_t first = capacity_ - index < length ? capacity_ - index : length;
  spans->first = storage_ + index;
  spans->firstLength = first;
  if (first < length) {
    spans->second = storage_;
    spans->secondLength = length - first;
  }
  return length;
}

bool RTPRing::peekIntact(int64_t offset, uint32_t size) {
  if (offset < 0)
    return false;
  // Pairs with the release fence in append() after its head announcement, as in read(): a byte
  // used from the spans that was overwritten has moved the head past offset.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (headOffset_.load(std::memory_order_relaxed) > offset)
    return false;
  if (size != 0)
    raiseMaxReadOffset(offset + static_cast<int64_t>(size) - 1);
  return true;
}

}  // namespace android
