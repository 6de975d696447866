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

// Every handle starts with a tag, so that a stale or foreign handle is refused, not used.
enum HandleTag : uint32_t {
  kTagQueue = 0x51554555,    // "QUEU"
  kTagSignal = 0x5349474e,   // "SIGN"
  kTagSection = 0x43534543,  // "CSEC"
  kTagThread = 0x54485244,   // "THRD"
  kTagDead = 0xdeadbeef,
};

template <typename T>
T* handleAs(MM_HANDLE h, HandleTag tag) {
  if (h == nullptr) return nullptr;
  T* p = static_cast<T*>(h);
  return p->tag == tag ? p : nullptr;
}

// ---- clock --------------------------------------------------------------------------------

static_assert(std::atomic<uint64_t>::is_always_lock_free, "64-bit atomics must be lock-free");

uint64_t realNowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

#ifdef RTPTS_TEST_SEAMS
std::atomic<bool> gFakeClock{false};
std::atomic<uint64_t> gFakeNowMs{0};
std::atomic<int> gBlockedWaiters{0};
std::mutex gHookMutex;
MM_WaitHook gWaitHook = nullptr;
void* gWaitHookContext = nullptr;

bool fakeClockOn() { return gFakeClock.load(std::memory_order_acquire); }
uint64_t nowMs() { return fakeClockOn() ? gFakeNowMs.load(std::memory_order_acquire) : realNowMs(); }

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
void runWaitHook(MM_HANDLE, int) {}
void countBlockedWaiter(int) {}
#endif

// ---- signal queues -------------------------------------------------------------------------

struct Queue;

struct Signal {
  uint32_t tag = kTagSignal;
  Queue* queue;
  const void* userValue;
  std::atomic<bool> pending{false};  // written under the queue's mutex; read without it too
  Signal* next = nullptr;            // link in the queue's pending list
};

struct Queue {
  uint32_t tag = kTagQueue;
  std::mutex mutex;
  std::condition_variable cv;
  Signal* head = nullptr;  // pending signals, oldest first
  Signal* tail = nullptr;
  // Length of the pending list, written under the mutex; lets a 0 ms wait on an empty queue
  // (the worker's poll, once per packet) return without taking the lock.
  std::atomic<int> pendingCount{0};
  int waiters = 0;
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

// ---- threads ------------------------------------------------------------------------------

struct Thread {
  uint32_t tag = kTagThread;
  pthread_t id{};
  MM_ThreadEntry entry = nullptr;
  void* arg = nullptr;
  char name[16] = {};
  int result = 0;
  bool exitRecorded = false;
  int exitCode = 0;
  bool joined = false;

  // A thread whose handle is released without a join must not outlive its record.
  ~Thread() {
    if (!joined) pthread_join(id, nullptr);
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
  uint32_t tag = kTagSection;
  std::mutex mutex;
};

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

void* MM_malloc(size_t size, const char* /*file*/, int /*line*/) {
  if (!acquisitionAllowed()) return nullptr;
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto* header = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  header->tag = kBlockLive;
  gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
  gLiveBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  return header + 1;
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
  gLiveHandles.fetch_add(1, std::memory_order_relaxed);
  *queue = q;
  return 0;
}

int MM_SignalQ_Release(MM_HANDLE queue) {
  Queue* q = handleAs<Queue>(queue, kTagQueue);
  if (q == nullptr) return -1;
  unlinkLiveQueue(q);
  q->tag = kTagDead;
  gLiveHandles.fetch_sub(1, std::memory_order_relaxed);
  dropQueueReference(q);
  return 0;
}

int MM_Signal_Create(MM_HANDLE queue, const void* userValue, int flags, MM_HANDLE* signal) {
  Queue* q = handleAs<Queue>(queue, kTagQueue);
  if (q == nullptr || signal == nullptr || flags != 0) return -1;
  if (!acquisitionAllowed()) return -1;
  Signal* s = new (std::nothrow) Signal;
  if (s == nullptr) return -1;
  s->queue = q;
  s->userValue = userValue;
  q->references.fetch_add(1, std::memory_order_relaxed);
  gLiveHandles.fetch_add(1, std::memory_order_relaxed);
  *signal = s;
  return 0;
}

int MM_Signal_Release(MM_HANDLE signal) {
  Signal* s = handleAs<Signal>(signal, kTagSignal);
  if (s == nullptr) return -1;
  Queue* q = s->queue;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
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
  s->tag = kTagDead;
  delete s;
  gLiveHandles.fetch_sub(1, std::memory_order_relaxed);
  dropQueueReference(q);
  return 0;
}

int MM_Signal_Set(MM_HANDLE signal) {
  Signal* s = handleAs<Signal>(signal, kTagSignal);
  if (s == nullptr) return -1;
  // Already pending: nothing to do, and no lock taken (the common case on a busy writer).
  // The fence pairs with the one in MM_SignalQ_TimedWait after a signal is taken: either this
  // load sees the signal taken (and we queue it again), or the waiter's later loads see every
  // store made before this call (the data it is being told about). Without both fences each
  // side could miss the other's store and the wake-up would be lost.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (s->pending.load(std::memory_order_relaxed)) return 0;
  Queue* q = s->queue;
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

int MM_SignalQ_TimedWait(MM_HANDLE queue, int timeoutMs, const void** userValue, int* timedOut) {
  Queue* q = handleAs<Queue>(queue, kTagQueue);
  if (q == nullptr || timeoutMs < 0) return -1;
  if (userValue != nullptr) *userValue = nullptr;
  if (timedOut != nullptr) *timedOut = 0;

  // Nothing pending and no wait asked for: report the timeout without the lock. A signal set
  // concurrently stays pending for the next wait, as if this one had come just before it;
  // nothing is taken here, so the fences that guard a taken signal are not needed.
  if (timeoutMs == 0 && q->pendingCount.load(std::memory_order_acquire) == 0) {
    if (timedOut != nullptr) *timedOut = 1;
    return 0;
  }

  if (timeoutMs > 0) runWaitHook(queue, timeoutMs);

  std::unique_lock<std::mutex> lock(q->mutex);
  if (q->head == nullptr && timeoutMs > 0) {
    ++q->waiters;
    countBlockedWaiter(1);
    if (fakeClockOn()) {
      const uint64_t deadline = nowMs() + static_cast<uint64_t>(timeoutMs);
      // A safety net in real time, so a broken test fails instead of hanging.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (q->head == nullptr && nowMs() < deadline && fakeClockOn()) {
        if (q->cv.wait_until(lock, giveUp) == std::cv_status::timeout) break;
      }
    } else {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      q->cv.wait_until(lock, deadline, [q] { return q->head != nullptr; });
    }
    countBlockedWaiter(-1);
    --q->waiters;
  }

  Signal* s = q->head;
  if (s == nullptr) {
    if (timedOut != nullptr) *timedOut = 1;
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
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSizeFor(stackSize));
  const int rc = pthread_create(&t->id, &attr, threadMain, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    t->joined = true;  // nothing to join
    delete t;
    return -1;
  }
  gLiveHandles.fetch_add(1, std::memory_order_relaxed);
  *thread = t;
  return 0;
}

void MM_Thread_Exit(MM_HANDLE thread, int exitCode) {
  Thread* t = handleAs<Thread>(thread, kTagThread);
  if (t == nullptr) return;
  t->exitCode = exitCode;
  t->exitRecorded = true;
}

int MM_Thread_Join(MM_HANDLE thread, int* exitCode) {
  Thread* t = handleAs<Thread>(thread, kTagThread);
  if (t == nullptr || t->joined) return -1;
  if (pthread_equal(t->id, pthread_self())) return -1;  // a thread cannot join itself
  if (pthread_join(t->id, nullptr) != 0) return -1;
  t->joined = true;
  if (exitCode != nullptr) *exitCode = t->exitRecorded ? t->exitCode : t->result;
  return 0;
}

int MM_Thread_Release(MM_HANDLE thread) {
  Thread* t = handleAs<Thread>(thread, kTagThread);
  if (t == nullptr) return -1;
  t->tag = kTagDead;
  delete t;
  gLiveHandles.fetch_sub(1, std::memory_order_relaxed);
  return 0;
}

// ---- critical sections ----------------------------------------------------------------------

int MM_CriticalSection_Create(MM_HANDLE* section) {
  if (section == nullptr) return -1;
  if (!acquisitionAllowed()) return -1;
  Section* s = new (std::nothrow) Section;
  if (s == nullptr) return -1;
  gLiveHandles.fetch_add(1, std::memory_order_relaxed);
  *section = s;
  return 0;
}

int MM_CriticalSection_Release(MM_HANDLE section) {
  Section* s = handleAs<Section>(section, kTagSection);
  if (s == nullptr) return -1;
  s->tag = kTagDead;
  delete s;
  gLiveHandles.fetch_sub(1, std::memory_order_relaxed);
  return 0;
}

int MM_CriticalSection_Enter(MM_HANDLE section) {
  Section* s = handleAs<Section>(section, kTagSection);
  if (s == nullptr) return -1;
  s->mutex.lock();
  return 0;
}

int MM_CriticalSection_Leave(MM_HANDLE section) {
  Section* s = handleAs<Section>(section, kTagSection);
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

void MM_Test_SetClock(uint64_t nowMs) {
  gFakeNowMs.store(nowMs, std::memory_order_release);
  wakeAllQueues();
}

void MM_Test_AdvanceClock(uint64_t deltaMs) {
  gFakeNowMs.fetch_add(deltaMs, std::memory_order_acq_rel);
  wakeAllQueues();
}

int MM_Test_BlockedWaiters() { return gBlockedWaiters.load(); }

void MM_Test_SetWaitHook(MM_WaitHook hook, void* context) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gWaitHook = hook;
  gWaitHookContext = context;
}

bool MM_Test_WaitForBlockedWaiter(int realMs) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (gBlockedWaiters.load() == 0) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}
#endif
