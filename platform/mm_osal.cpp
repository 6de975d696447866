// POSIX implementation of the multimedia OS abstraction layer (and, in the test variant, of its
// test controls).
#include "mm_osal.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "mm_clock.h"

#ifdef RTPTS_TEST_SEAMS
#include "mm_test.h"
#endif

namespace {

// ---- counts and, in the test variant, fault injection -----------------------------------------

std::atomic<int64_t> gLiveBlocks{0};
std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gLiveObjects{0};
std::atomic<int64_t> gLiveHandles{0};

#ifdef RTPTS_TEST_SEAMS
std::atomic<int64_t> gAllocations{0};
std::atomic<int64_t> gFailCountdown{0};

// Counts one resource acquisition; false when the test asked for this one to fail.
bool acquisitionAllowed() {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (gFailCountdown.load(std::memory_order_relaxed) <= 0) return true;
  return gFailCountdown.fetch_sub(1, std::memory_order_relaxed) != 1;
}
#else
constexpr bool acquisitionAllowed() { return true; }
#endif

// ---- clock --------------------------------------------------------------------------------

static_assert(std::atomic<uint64_t>::is_always_lock_free, "64-bit atomics must be lock-free");

// Read once per queued packet: tv_nsec (below 10^9) is divided in 32 bits, since a 64-bit
// division is a library call on 32-bit ARM.
uint64_t realNowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec) / 1000000u;
}

// The same clock as realNowMs, so the two readings agree. tv_nsec / 1000 is a division of a
// long: 32 bits on 32-bit ARM, where this runs once per packet.
uint64_t realNowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<uint64_t>(ts.tv_nsec / 1000);
}

#ifdef RTPTS_TEST_SEAMS
std::atomic<bool> gFakeClock{false};
// Kept in microseconds, so both readings come from one value: the millisecond one is the
// microsecond one truncated, as with the real clock.
std::atomic<uint64_t> gFakeNowUs{0};
std::atomic<int> gBlockedWaiters{0};
std::mutex gHookMutex;
MM_WaitHook gWaitHook = nullptr;
void* gWaitHookContext = nullptr;

bool fakeClockOn() { return gFakeClock.load(std::memory_order_acquire); }
uint64_t nowMs() {
  return fakeClockOn() ? mm_clock::msFromUs(gFakeNowUs.load(std::memory_order_acquire))
                       : realNowMs();
}
uint64_t nowUs() { return fakeClockOn() ? gFakeNowUs.load(std::memory_order_acquire) : realNowUs(); }

void runWaitHook(MM_HANDLE queue, int timeoutMs) {
  MM_WaitHook hook;
  void* context;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gWaitHook;
    context = gWaitHookContext;
  }
  if (hook != nullptr) hook(queue, timeoutMs, context);
}
void countBlockedWaiter(int delta) { gBlockedWaiters.fetch_add(delta, std::memory_order_relaxed); }
#else
constexpr bool fakeClockOn() { return false; }
uint64_t nowMs() { return realNowMs(); }
uint64_t nowUs() { return realNowUs(); }
void runWaitHook(MM_HANDLE, int) {}
void countBlockedWaiter(int) {}
#endif

// ---- handle registry ------------------------------------------------------------------------
//
// A handle names a slot of the registry and the slot's generation when the handle was made:
// ((generation << kSlotBits) | slot) ^ kHandleScramble. Releasing a handle moves its slot to
// the next generation, so every later call with it is refused, also once the slot holds a new
// object. Slot 0 is never used, so no handle is 0. The scramble keeps the likeliest garbage
// (small integers, pointers) away from the low slots and generations that are in use. Slots
// live in chunks that are never freed, so checking any value, however made up, reads only
// registry memory.

enum class Kind : uint8_t { kFree, kQueue, kSignal, kSection, kThread };

constexpr unsigned kSlotBits = 16;
constexpr uint32_t kSlotCount = uint32_t{1} << kSlotBits;
constexpr unsigned kChunkBits = 8;
constexpr uint32_t kChunkSlots = uint32_t{1} << kChunkBits;
constexpr uint32_t kChunkCount = kSlotCount / kChunkSlots;
// As many generation bits as fit beside the slot: 16 on 32-bit targets, 32 on 64-bit ones. A
// released handle could pass again only after its slot has been reused that many times, and
// freed slots are reused oldest first.
constexpr unsigned kPointerBits = sizeof(uintptr_t) * 8;
constexpr unsigned kHandleGenerationBits =
    kPointerBits - kSlotBits < 32 ? kPointerBits - kSlotBits : 32;
constexpr uint64_t kHandleGenerationMask = (uint64_t{1} << kHandleGenerationBits) - 1;
// Small values and 0 land on slot 0x7c15 or near it, which exists only once over 31000 handles
// are live.
constexpr uintptr_t kHandleScramble = static_cast<uintptr_t>(0x9e3779b97f4a7c15u);

// Slot state in one word, so that checking a handle and claiming its slot is one
// compare-and-swap: generation (bits 32-63) | live (bit 31) | users (bits 0-30). While the
// handle is live its owner counts as one user; the object is destroyed by whoever drops the
// last user, so a call in progress never sees it freed under it.
constexpr uint64_t kLive = uint64_t{1} << 31;
constexpr uint64_t kUsersMask = kLive - 1;

struct alignas(64) Slot {  // one cache line each: the worker and readers claim neighbours
  std::atomic<uint64_t> state{uint64_t{1} << 32};
  // Written while the slot is free; read by users, after the claim that orders them.
  Kind kind = Kind::kFree;
  void* object = nullptr;
  uint32_t index = 0;
  uint32_t nextFree = 0;  // under gRegistryMutex
};

std::mutex gRegistryMutex;
std::atomic<Slot*> gChunks[kChunkCount] = {};
uint32_t gChunksMade = 0;  // the rest under gRegistryMutex
uint32_t gFreeHead = 0;    // free slots, the longest free first; 0: none
uint32_t gFreeTail = 0;

Slot* slotAt(uint32_t index) {
  Slot* chunk = gChunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index & (kChunkSlots - 1)];
}

void pushFreeLocked(Slot* s) {
  s->nextFree = 0;
  if (gFreeTail != 0) {
    slotAt(gFreeTail)->nextFree = s->index;
  } else {
    gFreeHead = s->index;
  }
  gFreeTail = s->index;
}

bool addChunkLocked() {
  if (gChunksMade == kChunkCount) return false;
  Slot* chunk = new (std::nothrow) Slot[kChunkSlots];
  if (chunk == nullptr) return false;
  const uint32_t first = gChunksMade * kChunkSlots;
  for (uint32_t i = 0; i < kChunkSlots; ++i) chunk[i].index = first + i;
  gChunks[gChunksMade++].store(chunk, std::memory_order_release);
  for (uint32_t i = first == 0 ? 1 : 0; i < kChunkSlots; ++i) pushFreeLocked(&chunk[i]);
  return true;
}

Slot* popFree() {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  if (gFreeHead == 0 && !addChunkLocked()) return nullptr;
  Slot* s = slotAt(gFreeHead);
  gFreeHead = s->nextFree;
  if (gFreeHead == 0) gFreeTail = 0;
  return s;
}

// Gives the object a handle; null when every slot is taken.
MM_HANDLE registerObject(Kind kind, void* object) {
  Slot* s = popFree();
  if (s == nullptr) {
    MM_LOG_ERROR("MM_OSAL: no handle left (%u in use)", static_cast<unsigned>(kSlotCount - 1));
    return nullptr;
  }
  s->kind = kind;
  s->object = object;
  const uint64_t generation = s->state.load(std::memory_order_relaxed) >> 32;
  // Publishes kind and object; pairs with the acquire of a successful claim.
  s->state.store(generation << 32 | kLive | 1, std::memory_order_release);
  const uintptr_t value =
      (static_cast<uintptr_t>(generation & kHandleGenerationMask) << kSlotBits | s->index) ^
      kHandleScramble;
  return reinterpret_cast<MM_HANDLE>(value);
}

void destroyObject(Kind kind, void* object);

void unclaim(Slot* s) {
  // Acquire-release: the user that drops the last claim sees everything the others did.
  if ((s->state.fetch_sub(1, std::memory_order_acq_rel) & kUsersMask) != 1) return;
  const Kind kind = s->kind;
  void* object = s->object;
  s->kind = Kind::kFree;
  s->object = nullptr;
  destroyObject(kind, object);
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  pushFreeLocked(s);
}

// The slot of a live handle of the given kind, claimed; null for any other value.
Slot* claim(MM_HANDLE handle, Kind kind) {
  if (handle == nullptr) return nullptr;  // whatever slot the scramble would make of it
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle) ^ kHandleScramble;
  const uint32_t index = static_cast<uint32_t>(value & (kSlotCount - 1));
  const uint64_t generation = static_cast<uint64_t>(value >> kSlotBits);
  if (index == 0) return nullptr;
  Slot* s = slotAt(index);
  if (s == nullptr) return nullptr;
  uint64_t state = s->state.load(std::memory_order_relaxed);
  do {
    if ((state & kLive) == 0 || ((state >> 32) & kHandleGenerationMask) != generation ||
        (state & kUsersMask) == kUsersMask) {
      return nullptr;
    }
  } while (!s->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
  if (s->kind != kind) {
    unclaim(s);
    return nullptr;
  }
  return s;
}

// A claim held for the length of one call.
class Claim {
 public:
  Claim(MM_HANDLE handle, Kind kind) : slot_(claim(handle, kind)) {}
  ~Claim() {
    if (slot_ != nullptr) unclaim(slot_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  template <typename T>
  T* get() const {
    return slot_ == nullptr ? nullptr : static_cast<T*>(slot_->object);
  }

  // Ends the handle: later calls with it are refused, and the object goes with the last
  // claim. False when another release came first.
  bool retire() {
    if (slot_ == nullptr) return false;
    uint64_t state = slot_->state.load(std::memory_order_relaxed);
    uint64_t next;
    do {
      if ((state & kLive) == 0) return false;
      next = ((state >> 32) + 1) << 32 | ((state & kUsersMask) - 1);  // the owner's use ends
    } while (!slot_->state.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed));
    gLiveHandles.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

 private:
  Slot* slot_;
};

// Gives a new object its handle, or destroys it when none is left.
int publish(Kind kind, void* object, MM_HANDLE* handle) {
  MM_HANDLE h = registerObject(kind, object);
  if (h == nullptr) {
    destroyObject(kind, object);
    return -1;
  }
  gLiveHandles.fetch_add(1, std::memory_order_relaxed);
  *handle = h;
  return 0;
}

// ---- signal queues -------------------------------------------------------------------------

struct Queue;

struct Signal {
  Queue* queue = nullptr;
  const void* userValue = nullptr;
  bool broadcast = false;
  std::atomic<bool> pending{false};  // written under the queue's mutex; read without it too
  Signal* next = nullptr;            // link in the queue's pending list
};

std::atomic<uint64_t> gQueueIds{0};

struct Queue {
  const uint64_t id = gQueueIds.fetch_add(1, std::memory_order_relaxed) + 1;
  std::mutex mutex;
  std::condition_variable cv;
  Signal* head = nullptr;  // pending ordinary signals, oldest first
  Signal* tail = nullptr;
  // Length of the pending list, written under the mutex; lets a 0 ms wait on an empty queue
  // (the worker's poll, once per packet) return without taking the lock.
  std::atomic<int> pendingCount{0};
  // Threads blocked (or about to block) in a wait; changed under the mutex, read without it by
  // a broadcast set, which takes the mutex only when someone waits.
  std::atomic<int> waiters{0};
  // The queue's one broadcast signal, and how many times it was set (written under the mutex,
  // read without it by the 0 ms poll). Each thread keeps how many of those sets it was told of.
  Signal* broadcaster = nullptr;
  std::atomic<uint64_t> broadcasts{0};
  bool released = false;  // the handle was released: waiters leave
  // The queue's memory lives until the queue and all its signals are released, whatever the
  // order of the releases.
  std::atomic<int> references{1};
#ifdef RTPTS_TEST_SEAMS
  Queue* prevLive = nullptr;  // registry of live queues, so the test clock can wake waiters
  Queue* nextLive = nullptr;
#endif
};

void dropQueueReference(Queue* q) {
  if (q->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete q;
  }
}

// Per thread: how many sets of a queue's broadcast signal the thread has been told of. A
// queue not found here (never waited on, or pushed out by newer ones) counts as none told, so
// at worst the thread is told once more than needed, never once less.
struct SeenBroadcasts {
  static constexpr unsigned kEntries = 8;
  uint64_t queueId[kEntries];
  uint64_t seen[kEntries];
  unsigned next;
};
thread_local SeenBroadcasts tSeenBroadcasts = {};

uint64_t& seenBroadcastsOf(const Queue* q) {
  SeenBroadcasts& t = tSeenBroadcasts;
  for (unsigned i = 0; i < SeenBroadcasts::kEntries; ++i) {
    if (t.queueId[i] == q->id) return t.seen[i];
  }
  const unsigned i = t.next++ % SeenBroadcasts::kEntries;
  t.queueId[i] = q->id;
  t.seen[i] = 0;
  return t.seen[i];
}

#ifdef RTPTS_TEST_SEAMS
std::mutex gQueuesMutex;
Queue* gLiveQueues = nullptr;

void linkLiveQueue(Queue* q) {
  std::lock_guard<std::mutex> registry(gQueuesMutex);
  q->nextLive = gLiveQueues;
  if (gLiveQueues != nullptr) gLiveQueues->prevLive = q;
  gLiveQueues = q;
}

void unlinkLiveQueue(Queue* q) {
  std::lock_guard<std::mutex> registry(gQueuesMutex);
  if (q->prevLive != nullptr) q->prevLive->nextLive = q->nextLive;
  if (q->nextLive != nullptr) q->nextLive->prevLive = q->prevLive;
  if (gLiveQueues == q) gLiveQueues = q->nextLive;
}

void wakeAllQueues() {
  std::lock_guard<std::mutex> registry(gQueuesMutex);
  for (Queue* q = gLiveQueues; q != nullptr; q = q->nextLive) {
    // Taking the queue's mutex orders this wake after a waiter's check of the clock.
    std::lock_guard<std::mutex> lock(q->mutex);
    q->cv.notify_all();
  }
}
#else
void linkLiveQueue(Queue*) {}
void unlinkLiveQueue(Queue*) {}
#endif

void destroySignal(Signal* s) {
  Queue* q = s->queue;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->broadcaster == s) q->broadcaster = nullptr;
    // Unlink it if it is still pending.
    Signal* prev = nullptr;
    for (Signal* cur = q->head; cur != nullptr; prev = cur, cur = cur->next) {
      if (cur != s) continue;
      (prev == nullptr ? q->head : prev->next) = cur->next;
      if (q->tail == cur) q->tail = prev;
      q->pendingCount.store(q->pendingCount.load(std::memory_order_relaxed) - 1,
                            std::memory_order_relaxed);
      break;
    }
  }
  delete s;
  dropQueueReference(q);
}

// ---- threads ------------------------------------------------------------------------------

struct Thread {
  pthread_t id{};
  bool started = false;
  MM_ThreadEntry entry = nullptr;
  void* arg = nullptr;
  char name[16] = {};
  int result = 0;
  bool exitRecorded = false;
  int exitCode = 0;
  std::atomic<bool> joinTaken{false};  // one join per thread, even when two are asked for
  bool joined = false;

  // A thread whose handle is released without a join must not outlive its record.
  ~Thread() {
    if (started && !joined) pthread_join(id, nullptr);
  }
};

void* threadMain(void* p) {
  Thread* t = static_cast<Thread*>(p);
  if (t->name[0] != '\0') pthread_setname_np(pthread_self(), t->name);
  t->result = t->entry(t->arg);
  return nullptr;
}

size_t stackSizeFor(unsigned int requested) {
  size_t size = requested;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  size *= 8;  // sanitizer frames are many times larger than plain ones
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  size *= 8;
#endif
#endif
  size = std::max<size_t>(size, PTHREAD_STACK_MIN);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

struct Section {
  std::mutex mutex;
};

void destroyObject(Kind kind, void* object) {
  switch (kind) {
    case Kind::kQueue:
      unlinkLiveQueue(static_cast<Queue*>(object));
      dropQueueReference(static_cast<Queue*>(object));
      break;
    case Kind::kSignal:
      destroySignal(static_cast<Signal*>(object));
      break;
    case Kind::kSection:
      delete static_cast<Section*>(object);
      break;
    case Kind::kThread:
      delete static_cast<Thread*>(object);
      break;
    case Kind::kFree:
      break;
  }
}

}  // namespace

// ---- tracked memory -------------------------------------------------------------------------

namespace {
// Each block is preceded by its size, padded to keep the block maximally aligned.
struct alignas(alignof(std::max_align_t)) BlockHeader {
  size_t size;
  uint32_t tag;
};
constexpr uint32_t kBlockLive = 0x424c4b21;  // "BLK!"
}  // namespace

namespace {

// A block of `size` usable bytes behind its header, from malloc or calloc, and counted.
void* takeBlock(size_t size, bool zeroed) {
  if (!acquisitionAllowed()) return nullptr;
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  const size_t total = sizeof(BlockHeader) + size;
  auto* header = static_cast<BlockHeader*>(zeroed ? calloc(1, total) : malloc(total));
  if (header == nullptr) return nullptr;
  header->size = size;
  header->tag = kBlockLive;
  gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
  gLiveBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  return header + 1;
}

}  // namespace

void* MM_malloc(size_t size, const char* /*file*/, int /*line*/) {
  return takeBlock(size, false);
}

void* MM_calloc(size_t size, const char* /*file*/, int /*line*/) {
  return takeBlock(size, true);
}

void MM_free(void* block, const char* /*file*/, int /*line*/) {
  if (block == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->tag != kBlockLive) abort();  // double free or a block that is not ours
  header->tag = 0;
  gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
  gLiveBytes.fetch_sub(static_cast<int64_t>(header->size), std::memory_order_relaxed);
  free(header);
}

void* MM_new(void* object, size_t /*size*/, const char* /*file*/, int /*line*/) {
  if (object != nullptr) gLiveObjects.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void MM_delete(void* object, const char* /*file*/, int /*line*/) {
  if (object != nullptr) gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

// ---- signal queues and signals --------------------------------------------------------------

int MM_SignalQ_Create(MM_HANDLE* queue) {
  if (queue == nullptr) return -1;
  if (!acquisitionAllowed()) return -1;
  Queue* q = new (std::nothrow) Queue;
  if (q == nullptr) return -1;
  linkLiveQueue(q);
  return publish(Kind::kQueue, q, queue);
}

int MM_SignalQ_Release(MM_HANDLE queue) {
  Claim claimed(queue, Kind::kQueue);
  Queue* q = claimed.get<Queue>();
  if (q == nullptr || !claimed.retire()) return -1;
  std::lock_guard<std::mutex> lock(q->mutex);
  q->released = true;
  q->cv.notify_all();
  return 0;
}

int MM_Signal_Create(MM_HANDLE queue, const void* userValue, int flags, MM_HANDLE* signal) {
  Claim claimed(queue, Kind::kQueue);
  Queue* q = claimed.get<Queue>();
  if (q == nullptr || signal == nullptr || (flags & ~MM_SIGNAL_BROADCAST) != 0) return -1;
  if (!acquisitionAllowed()) return -1;
  Signal* s = new (std::nothrow) Signal;
  if (s == nullptr) return -1;
  s->queue = q;
  s->userValue = userValue;
  s->broadcast = (flags & MM_SIGNAL_BROADCAST) != 0;
  if (s->broadcast) {
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->broadcaster != nullptr) {  // one broadcast signal per queue
      delete s;
      return -1;
    }
    q->broadcaster = s;
  }
  q->references.fetch_add(1, std::memory_order_relaxed);
  return publish(Kind::kSignal, s, signal);
}

int MM_Signal_Release(MM_HANDLE signal) {
  Claim claimed(signal, Kind::kSignal);
  return claimed.retire() ? 0 : -1;
}

int MM_Signal_Set(MM_HANDLE signal) {
  Claim claimed(signal, Kind::kSignal);
  Signal* s = claimed.get<Signal>();
  if (s == nullptr) return -1;
  Queue* q = s->queue;
  if (s->broadcast) {
    // Once per appended packet, so no lock unless someone waits. The count and the waiters
    // are both sequentially consistent: a waiter counts itself before it checks the count
    // (under the mutex, in the wait's predicate), and this set counts before it looks for
    // waiters, so either the waiter sees the new count and does not block, or this set sees
    // the waiter and wakes it under the mutex (which the waiter holds until it blocks). The
    // release of the count publishes what the caller stored before this call.
    q->broadcasts.fetch_add(1, std::memory_order_seq_cst);
    if (q->waiters.load(std::memory_order_seq_cst) == 0) return 0;
    std::lock_guard<std::mutex> lock(q->mutex);
    q->cv.notify_all();
    return 0;
  }
  // Already pending: nothing to do, and no lock taken (the common case on a busy writer).
  // The fence pairs with the one in MM_SignalQ_TimedWait after a signal is taken: either this
  // load sees the signal taken (and we queue it again), or the waiter's later loads see every
  // store made before this call (the data it is being told about). Without both fences each
  // side could miss the other's store and the wake-up would be lost.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (s->pending.load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> lock(q->mutex);
  if (s->pending.load(std::memory_order_relaxed)) return 0;
  s->pending.store(true, std::memory_order_relaxed);
  s->next = nullptr;
  (q->tail == nullptr ? q->head : q->tail->next) = s;
  q->tail = s;
  q->pendingCount.store(q->pendingCount.load(std::memory_order_relaxed) + 1,
                        std::memory_order_release);
  if (q->waiters > 0) q->cv.notify_one();
  return 0;
}

namespace {

// Both timed waits: the millisecond one keeps its deadline on the millisecond clock (as it always
// has, so a test clock moved by whole milliseconds ends it at the same reading), the microsecond
// one on the microsecond clock.
// timeoutMs is the same wait in whole milliseconds (rounded up) for the hook and the
// blocked-waiter count; the callers work it out in 32 bits (no 64-bit division on ARM).
int timedWait(MM_HANDLE queue, int64_t timeoutUs, int timeoutMs, bool wholeMs,
              const void** userValue, int* timedOut) {
  Claim claimed(queue, Kind::kQueue);
  Queue* q = claimed.get<Queue>();
  if (q == nullptr || timeoutUs < 0) return -1;
  if (userValue != nullptr) *userValue = nullptr;
  if (timedOut != nullptr) *timedOut = 0;

  // Nothing pending and no wait asked for: report the timeout without the lock. A signal set
  // concurrently stays pending for the next wait, as if this one had come just before it;
  // nothing is taken here, so the fences that guard a taken signal are not needed. The
  // acquire pairs with the release of a broadcast's count.
  if (timeoutMs == 0 && q->pendingCount.load(std::memory_order_acquire) == 0) {
    const uint64_t broadcasts = q->broadcasts.load(std::memory_order_acquire);
    if (broadcasts == 0 || broadcasts <= seenBroadcastsOf(q)) {
      if (timedOut != nullptr) *timedOut = 1;
      return 0;
    }
  }

  if (timeoutMs > 0) runWaitHook(queue, timeoutMs);
  uint64_t& seen = seenBroadcastsOf(q);  // after the hook, which may wait on other queues

  std::unique_lock<std::mutex> lock(q->mutex);
  auto unseenBroadcast = [q, &seen] {
    // Sequentially consistent: pairs with a broadcast set that found no waiter (see there).
    return q->broadcaster != nullptr && q->broadcasts.load(std::memory_order_seq_cst) > seen;
  };
  auto ready = [q, &unseenBroadcast] {
    return q->head != nullptr || unseenBroadcast() || q->released;
  };
  if (!ready() && timeoutMs > 0) {
    q->waiters.fetch_add(1, std::memory_order_seq_cst);
    countBlockedWaiter(1);
    if (fakeClockOn()) {
      auto now = wholeMs ? nowMs : nowUs;
      const uint64_t deadline =
          now() + static_cast<uint64_t>(wholeMs ? timeoutMs : timeoutUs);
      // A safety net in real time, so a broken test fails instead of hanging.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!ready() && now() < deadline && fakeClockOn()) {
        if (q->cv.wait_until(lock, giveUp) == std::cv_status::timeout) break;
      }
    } else {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutUs);
      q->cv.wait_until(lock, deadline, ready);
    }
    countBlockedWaiter(-1);
    q->waiters.fetch_sub(1, std::memory_order_relaxed);
  }
  if (q->released) return -1;

  Signal* s = q->head;
  if (s == nullptr) {
    if (unseenBroadcast()) {
      if (userValue != nullptr) *userValue = q->broadcaster->userValue;
    } else if (timedOut != nullptr) {
      *timedOut = 1;
    }
    // Sets of a released broadcast signal are not reported later either.
    seen = q->broadcasts.load(std::memory_order_relaxed);
    return 0;
  }
  q->head = s->next;
  if (q->head == nullptr) q->tail = nullptr;
  q->pendingCount.store(q->pendingCount.load(std::memory_order_relaxed) - 1,
                        std::memory_order_relaxed);
  s->next = nullptr;
  s->pending.store(false, std::memory_order_relaxed);
  // Pairs with the fence in MM_Signal_Set (see there).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (userValue != nullptr) *userValue = s->userValue;
  return 0;
}

}  // namespace

int MM_SignalQ_TimedWait(MM_HANDLE queue, int timeoutMs, const void** userValue, int* timedOut) {
  if (timeoutMs < 0) return -1;
  return timedWait(queue, static_cast<int64_t>(timeoutMs) * 1000, timeoutMs, true, userValue,
                   timedOut);
}

int MM_SignalQ_TimedWaitUs(MM_HANDLE queue, int timeoutUs, const void** userValue,
                           int* timedOut) {
  if (timeoutUs < 0) return -1;
  const int timeoutMs = timeoutUs / 1000 + (timeoutUs % 1000 != 0 ? 1 : 0);
  return timedWait(queue, timeoutUs, timeoutMs, false, userValue, timedOut);
}

// ---- threads --------------------------------------------------------------------------------

int MM_Thread_CreateEx(int /*priority*/, int /*flags*/, MM_ThreadEntry entry, void* arg,
                       unsigned int stackSize, const char* name, MM_HANDLE* thread) {
  if (entry == nullptr || thread == nullptr) return -1;
  if (!acquisitionAllowed()) return -1;
  Thread* t = new (std::nothrow) Thread;
  if (t == nullptr) return -1;
  t->entry = entry;
  t->arg = arg;
  if (name != nullptr) {
    strncpy(t->name, name, sizeof t->name - 1);  // the kernel keeps 15 characters
  }
  MM_HANDLE handle = nullptr;
  if (publish(Kind::kThread, t, &handle) != 0) return -1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSizeFor(stackSize));
  const int rc = pthread_create(&t->id, &attr, threadMain, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    Claim(handle, Kind::kThread).retire();  // nothing started, nothing to join
    return -1;
  }
  t->started = true;
  *thread = handle;
  return 0;
}

void MM_Thread_Exit(MM_HANDLE thread, int exitCode) {
  Claim claimed(thread, Kind::kThread);
  Thread* t = claimed.get<Thread>();
  if (t == nullptr) return;
  t->exitCode = exitCode;
  t->exitRecorded = true;
}

int MM_Thread_Join(MM_HANDLE thread, int* exitCode) {
  Claim claimed(thread, Kind::kThread);
  Thread* t = claimed.get<Thread>();
  if (t == nullptr) return -1;
  if (pthread_equal(t->id, pthread_self())) return -1;  // a thread cannot join itself
  if (t->joinTaken.exchange(true, std::memory_order_acq_rel)) return -1;
  if (pthread_join(t->id, nullptr) != 0) {
    t->joinTaken.store(false, std::memory_order_release);
    return -1;
  }
  t->joined = true;
  if (exitCode != nullptr) *exitCode = t->exitRecorded ? t->exitCode : t->result;
  return 0;
}

int MM_Thread_Release(MM_HANDLE thread) {
  Claim claimed(thread, Kind::kThread);
  return claimed.retire() ? 0 : -1;
}

// ---- critical sections ----------------------------------------------------------------------

int MM_CriticalSection_Create(MM_HANDLE* section) {
  if (section == nullptr) return -1;
  if (!acquisitionAllowed()) return -1;
  Section* s = new (std::nothrow) Section;
  if (s == nullptr) return -1;
  return publish(Kind::kSection, s, section);
}

int MM_CriticalSection_Release(MM_HANDLE section) {
  Claim claimed(section, Kind::kSection);
  return claimed.retire() ? 0 : -1;
}

int MM_CriticalSection_Enter(MM_HANDLE section) {
  Claim claimed(section, Kind::kSection);
  Section* s = claimed.get<Section>();
  if (s == nullptr) return -1;
  s->mutex.lock();
  return 0;
}

int MM_CriticalSection_Leave(MM_HANDLE section) {
  Claim claimed(section, Kind::kSection);
  Section* s = claimed.get<Section>();
  if (s == nullptr) return -1;
  s->mutex.unlock();
  return 0;
}

// ---- time -----------------------------------------------------------------------------------

int MM_Time_GetTimeEx(uint64_t* timeMs) {
  if (timeMs == nullptr) return -1;
  *timeMs = nowMs();
  return 0;
}

int MM_Time_GetTimeUs(uint64_t* timeUs) {
  if (timeUs == nullptr) return -1;
  *timeUs = nowUs();
  return 0;
}

// ---- test controls (test variant only) ------------------------------------------------------

#ifdef RTPTS_TEST_SEAMS
MM_ResourceCounts MM_Test_GetResourceCounts() {
  MM_ResourceCounts c;
  c.liveBlocks = gLiveBlocks.load();
  c.liveBytes = gLiveBytes.load();
  c.liveObjects = gLiveObjects.load();
  c.liveHandles = gLiveHandles.load();
  c.allocations = gAllocations.load();
  return c;
}

void MM_Test_FailAllocation(int64_t n) { gFailCountdown.store(n < 0 ? 0 : n); }

void MM_Test_UseFakeClock(bool enable) {
  gFakeClock.store(enable, std::memory_order_release);
  wakeAllQueues();  // waiters re-read which clock bounds them
}

void MM_Test_SetClock(uint64_t nowMs) { MM_Test_SetClockUs(nowMs * 1000u); }

void MM_Test_AdvanceClock(uint64_t deltaMs) { MM_Test_AdvanceClockUs(deltaMs * 1000u); }

void MM_Test_SetClockUs(uint64_t nowUs) {
  gFakeNowUs.store(nowUs, std::memory_order_release);
  wakeAllQueues();
}

void MM_Test_AdvanceClockUs(uint64_t deltaUs) {
  gFakeNowUs.fetch_add(deltaUs, std::memory_order_acq_rel);
  wakeAllQueues();
}

int MM_Test_BlockedWaiters() { return gBlockedWaiters.load(); }

void MM_Test_SetWaitHook(MM_WaitHook hook, void* context) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gWaitHook = hook;
  gWaitHookContext = context;
}

bool MM_Test_WaitForBlockedWaiter(int realMs) { return MM_Test_WaitForBlockedWaiters(1, realMs); }

bool MM_Test_WaitForBlockedWaiters(int count, int realMs) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (gBlockedWaiters.load() < count) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}
#endif
