// Tests of the platform layer: signals, threads, locks, tracked memory, test clock and the log.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "ResourceCheck.h"
#include "mm_clock.h"
#include "mm_osal.h"
#include "mm_test.h"
#include "parser_test_support.h"

namespace {

// A queue reports the address given when the signal was created, so the tests compare pointers to
// these two constants and not the numbers. Being static, they outlive every signal that refers to
// them.
const uint32_t kValueA = 7;
const uint32_t kValueB = 8;

// One queue with two non-broadcast signals whose values differ, so the pointer a wait returns
// tells which of them was taken.
struct QueueWithSignals {
  MM_HANDLE queue = nullptr;
  MM_HANDLE a = nullptr;
  MM_HANDLE b = nullptr;
  QueueWithSignals() {
    EXPECT_EQ(0, MM_SignalQ_Create(&queue));
    EXPECT_EQ(0, MM_Signal_Create(queue, &kValueA, 0, &a));
    EXPECT_EQ(0, MM_Signal_Create(queue, &kValueB, 0, &b));
  }
  // Results are ignored here, so a test may release a signal itself; it then sets the member to
  // null, so that the old handle is not used again.
  ~QueueWithSignals() {
    MM_Signal_Release(a);
    MM_Signal_Release(b);
    MM_SignalQ_Release(queue);
  }
};

TEST(SignalQueue, SignalSetBeforeWaitStaysPendingAndIsReportedOnce) {
  QueueWithSignals q;
  const void* value = nullptr;
  // Starts at a value that is not expected, so the check for 0 also shows that the wait wrote the
  // flag.
  int timedOut = -1;
  ASSERT_EQ(0, MM_Signal_Set(q.a));
  ASSERT_EQ(0, MM_Signal_Set(q.a));  // a second set while pending counts once
  ASSERT_EQ(0, MM_SignalQ_TimedWait(q.queue, 0, &value, &timedOut));
  EXPECT_EQ(&kValueA, value);
  EXPECT_EQ(0, timedOut);
  ASSERT_EQ(0, MM_SignalQ_TimedWait(q.queue, 0, &value, &timedOut));
  EXPECT_EQ(nullptr, value);
  EXPECT_NE(0, timedOut);
}

TEST(SignalQueue, PendingSignalsAreReportedInTheOrderSet) {
  QueueWithSignals q;
  // b is set first although a was created first, which tells the order of setting from the order
  // of creation.
  MM_Signal_Set(q.b);
  MM_Signal_Set(q.a);
  const void* value = nullptr;
  int timedOut = 0;
  MM_SignalQ_TimedWait(q.queue, 0, &value, &timedOut);
  EXPECT_EQ(&kValueB, value);
  MM_SignalQ_TimedWait(q.queue, 0, &value, &timedOut);
  EXPECT_EQ(&kValueA, value);
}

TEST(SignalQueue, ZeroTimeoutReturnsAtOnceEvenUnderTheTestClock) {
  QueueWithSignals q;
  // Under the test clock time moves only when the test moves it, so a poll that blocked would
  // never come back.
  MM_Test_UseFakeClock(true);
  // Both outputs start as the opposite of what is expected: a valid pointer and "not timed out".
  // The checks pass only if the call overwrites them.
  const void* value = &kValueA;
  int timedOut = 0;
  EXPECT_EQ(0, MM_SignalQ_TimedWait(q.queue, 0, &value, &timedOut));
  EXPECT_NE(0, timedOut);
  EXPECT_EQ(nullptr, value);  // zeroed before the wait
  MM_Test_UseFakeClock(false);
}

// Guards the lock-free 0 ms poll: the pending count must follow sets, takes and releases.
TEST(SignalQueue, ZeroTimeoutPollFollowsSetsTakesAndReleases) {
  QueueWithSignals q;
  const void* value = nullptr;
  int timedOut = 0;
  MM_Signal_Set(q.a);
  MM_Signal_Set(q.b);
  // a was set first and would be reported first. Its release has to take its set out of the
  // pending count too, or the poll after b's would still believe something is waiting.
  ASSERT_EQ(0, MM_Signal_Release(q.a));  // released while pending: no longer reported
  q.a = nullptr;
  ASSERT_EQ(0, MM_SignalQ_TimedWait(q.queue, 0, &value, &timedOut));
  EXPECT_EQ(&kValueB, value);
  ASSERT_EQ(0, MM_SignalQ_TimedWait(q.queue, 0, &value, &timedOut));
  EXPECT_NE(0, timedOut);
  EXPECT_EQ(nullptr, value);
  // The count has gone back to zero by now; a new set must raise it again, or the lock-free poll
  // would miss the signal.
  MM_Signal_Set(q.b);
  ASSERT_EQ(0, MM_SignalQ_TimedWait(q.queue, 0, &value, &timedOut));
  EXPECT_EQ(&kValueB, value);
  EXPECT_EQ(0, timedOut);
}

TEST(SignalQueue, BadArgumentsFail) {
  const void* value = nullptr;
  int timedOut = 0;
  EXPECT_NE(0, MM_SignalQ_TimedWait(nullptr, 0, &value, &timedOut));
  QueueWithSignals q;
  EXPECT_NE(0, MM_SignalQ_TimedWait(q.queue, -1, &value, &timedOut));
  EXPECT_NE(0, MM_Signal_Set(nullptr));
  EXPECT_NE(0, MM_CriticalSection_Release(nullptr));
  MM_HANDLE unused = nullptr;
  EXPECT_NE(0, MM_Signal_Create(q.queue, &kValueA, 2, &unused));  // no such flag
  MM_HANDLE broadcast = nullptr;
  // The fixture's two plain signals do not stand in the way of a broadcast one on the same queue;
  // only a second broadcast signal is refused.
  ASSERT_EQ(0, MM_Signal_Create(q.queue, &kValueA, MM_SIGNAL_BROADCAST, &broadcast));
  EXPECT_NE(0, MM_Signal_Create(q.queue, &kValueB, MM_SIGNAL_BROADCAST, &unused));  // one a queue
  MM_Signal_Release(broadcast);
}

TEST(SignalQueue, QueueMayBeReleasedBeforeItsSignals) {
  ResourceCheck resources;
  MM_HANDLE queue = nullptr, signal = nullptr;
  ASSERT_EQ(0, MM_SignalQ_Create(&queue));
  ASSERT_EQ(0, MM_Signal_Create(queue, &kValueA, 0, &signal));
  // Leaves the signal pending, so the queue is released with a set still outstanding and the
  // signal's own release comes after its queue is gone.
  MM_Signal_Set(signal);
  EXPECT_EQ(0, MM_SignalQ_Release(queue));
  EXPECT_EQ(0, MM_Signal_Release(signal));
  resources.expectAllReleased();
}

TEST(SignalQueue, RealTimedWaitIsWokenBySignalFromAnotherThread) {
  QueueWithSignals q;
  std::thread setter([&] {
    // Holds the set back until the main thread is blocked. An earlier set would simply be pending,
    // and the wait would return without ever having to be woken.
    ASSERT_TRUE(MM_Test_WaitForBlockedWaiter(10000));
    MM_Signal_Set(q.b);
  });
  const void* value = nullptr;
  int timedOut = 0;
  EXPECT_EQ(0, MM_SignalQ_TimedWait(q.queue, 20000, &value, &timedOut));
  EXPECT_EQ(&kValueB, value);
  EXPECT_EQ(0, timedOut);
  setter.join();
}

// Waits in real time, capped, for a condition another thread makes true.
template <typename Condition>
bool eventually(Condition condition, int realMs = 10000) {
  // Measured on the steady clock and not the platform's, which may be the test clock and standing
  // still.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  // The condition is tried before the deadline is looked at, so one that already holds succeeds
  // even with no time left.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// One row of the wake test: so many threads block, one set is made, and the waiters that do not
// report it must time out, which makes waiters - woken timeouts.
struct WakeCase {
  int flags;
  int waiters;
  int woken;           // waiters that report the signal; the others time out
  bool seenJustAfter;  // a thread that waits after the set still sees it
};
// A plain signal goes to one thread however many wait: with 4 waiters, 1 reports it and 3 time
// out, and nothing is left for a later wait. A broadcast reaches all 5 of 5 and is still there for
// a thread that comes afterwards.
const WakeCase kWakeCases[] = {
    {0, 2, 1, false},
    {0, 4, 1, false},
    {MM_SIGNAL_BROADCAST, 2, 2, true},
    {MM_SIGNAL_BROADCAST, 5, 5, true},
};

TEST(SignalQueue, OneSetWakesOneWaiterOrEveryWaiterOfABroadcast) {
  MM_Test_UseFakeClock(true);
  for (const WakeCase& c : kWakeCases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + ", " + std::to_string(c.waiters) +
                 " waiters");
    ResourceCheck resources;
    MM_HANDLE queue = nullptr, signal = nullptr;
    ASSERT_EQ(0, MM_SignalQ_Create(&queue));
    ASSERT_EQ(0, MM_Signal_Create(queue, &kValueA, c.flags, &signal));
    // Every row starts again at 0, so all its waits end at 1000 and the single advance below
    // reaches that deadline exactly.
    MM_Test_SetClock(0);
    std::atomic<int> reported{0}, timedOut{0}, reportedTwice{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < c.waiters; ++i) {
      threads.emplace_back([&] {
        const void* value = nullptr;
        int flag = 0;
        MM_SignalQ_TimedWait(queue, 1000, &value, &flag);
        if (flag == 0 && value == &kValueA) ++reported;
        if (flag != 0) ++timedOut;
        // Once per set and thread: the same set is not reported to this thread again.
        MM_SignalQ_TimedWait(queue, 0, &value, &flag);
        if (flag == 0) ++reportedTwice;
      });
    }
    // All waiters must be blocked before the set. With a plain signal, a thread arriving late
    // would still report or time out, but the row would no longer show whom a set wakes.
    ASSERT_TRUE(MM_Test_WaitForBlockedWaiters(c.waiters, 10000));
    ASSERT_EQ(0, MM_Signal_Set(signal));
    MM_Test_AdvanceClock(1000);  // whoever was not woken times out now
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(c.woken, reported.load());
    EXPECT_EQ(c.waiters - c.woken, timedOut.load());
    EXPECT_EQ(0, reportedTwice.load());
    const void* value = nullptr;
    int flag = 0;
    // The main thread has not waited on this row's queue yet, so it stands for a newcomer: it
    // finds the broadcast, but not a plain signal that a waiter has already taken.
    ASSERT_EQ(0, MM_SignalQ_TimedWait(queue, 0, &value, &flag));
    EXPECT_EQ(c.seenJustAfter, flag == 0 && value == &kValueA);
    MM_Signal_Release(signal);
    MM_SignalQ_Release(queue);
    resources.expectAllReleased();
  }
  MM_Test_UseFakeClock(false);
}

// One append woke one of the readers blocked on the offset it filled; the others slept on with
// their bytes in the ring until the next append or their 15 s deadline.
TEST(DataSignal, OneAppendReturnsEveryReaderBlockedOnTheMissingOffset) {
  using namespace parser_test;
  MM_Test_UseFakeClock(true);
  for (int readers : {2, 3, 6}) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    MM_Test_SetClock(1000000);
    ParserPtr p = makeParser(1000);
    ASSERT_NE(nullptr, p);
    // Fills the stream up to offset 100, so the reads at 100 below find nothing and have to block.
    pushPattern(p.get(), 100);
    std::atomic<int> returned{0};
    std::vector<int> results(readers, -1);
    // Results and buffers get their full size before any thread starts. Each reader writes only
    // its own element, and nothing is moved in memory while they run.
    std::vector<std::vector<uint8_t>> out(readers, std::vector<uint8_t>(10));
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run;
      // the shared objects are captured by reference and outlive the joins.
      threads.emplace_back([&, i] {
        results[i] = p->read(100, out[i].data(), 10);
        ++returned;
      });
    }
    ASSERT_TRUE(MM_Test_WaitForBlockedWaiters(readers, 10000));
    // Ten bytes cover offsets 100 to 109, exactly what every reader asked for, so this one append
    // is enough for all of them.
    pushPattern(p.get(), 10);
    // The clock stands still during this check, so a reader can return only because of the append
    // and not because its deadline passed.
    EXPECT_TRUE(eventually([&] { return returned.load() == readers; }))
        << returned.load() << " of " << readers << " readers returned";
    MM_Test_AdvanceClock(15001);  // lets a reader that slept on end, so the threads join
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < readers; ++i) {
      EXPECT_EQ(10, results[i]);
      EXPECT_EQ(patternBytes(100, 10), out[i]);
    }
  }
  MM_Test_UseFakeClock(false);
}

TEST(TestClock, TimedWaitEndsWhenTheClockPassesItsDeadline) {
  QueueWithSignals q;
  MM_Test_UseFakeClock(true);
  // The wait begins at 1000 ms and must end at 1500. The steps bring the clock to 1499 ms, then to
  // 1499.999, then to 1500 exactly, so a deadline rounded down to whole milliseconds would show as
  // an early wake.
  MM_Test_SetClock(1000);
  std::atomic<int> timedOut{-1};
  std::thread waiter([&] {
    const void* value = nullptr;
    int flag = 0;
    MM_SignalQ_TimedWait(q.queue, 500, &value, &flag);
    timedOut = flag;
  });
  ASSERT_TRUE(MM_Test_WaitForBlockedWaiter(10000));
  MM_Test_AdvanceClock(499);
  EXPECT_EQ(-1, timedOut.load());  // not yet: 1 ms is left
  MM_Test_AdvanceClockUs(999);
  EXPECT_EQ(-1, timedOut.load());  // not yet: 1 us is left
  // The flag alone could still read -1 just because the thread had not stored it yet; the count
  // shows that the waiter is in fact still blocked.
  EXPECT_EQ(1, MM_Test_BlockedWaiters());
  MM_Test_AdvanceClockUs(1);
  waiter.join();
  EXPECT_NE(0, timedOut.load());
  uint64_t now = 0;
  MM_Time_GetTimeEx(&now);
  EXPECT_EQ(1500u, now);
  MM_Test_UseFakeClock(false);
}

// Both readings come from one clock: the millisecond one is the microsecond one truncated, for
// the real clock and for the test clock.
TEST(TestClock, MicrosecondsAndMillisecondsAreOneClock) {
  // The microsecond reading is taken between two millisecond readings. Real time moves on between
  // the calls, so it can only be bounded from both sides and not compared for equality.
  uint64_t ms1 = 0, us = 0, ms2 = 0;
  EXPECT_EQ(0, MM_Time_GetTimeEx(&ms1));
  EXPECT_EQ(0, MM_Time_GetTimeUs(&us));
  EXPECT_EQ(0, MM_Time_GetTimeEx(&ms2));
  EXPECT_LE(ms1, us / 1000);
  EXPECT_LE(us / 1000, ms2);
  EXPECT_EQ(-1, MM_Time_GetTimeUs(nullptr));

  MM_Test_UseFakeClock(true);
  struct Step {
    bool micro;  // moved by microseconds, else set or moved by milliseconds
    bool set;
    uint64_t value;
    uint64_t wantUs;
  };
  // Each step continues from the one before. Adding 2 ms to 1500999 us gives 1502999, so the 999
  // us must survive; 1 us more carries into the next millisecond, 1503000; and 999 more gives
  // 1503999, which still reads as 1503 ms.
  const Step steps[] = {
      {false, true, 1500, 1500000},   {true, true, 1500999, 1500999}, {false, false, 2, 1502999},
      {true, false, 1, 1503000},      {true, false, 999, 1503999},
  };
  for (const Step& s : steps) {
    if (s.micro) {
      s.set ? MM_Test_SetClockUs(s.value) : MM_Test_AdvanceClockUs(s.value);
    } else {
      s.set ? MM_Test_SetClock(s.value) : MM_Test_AdvanceClock(s.value);
    }
    uint64_t nowUs = 0, nowMs = 0;
    MM_Time_GetTimeUs(&nowUs);
    MM_Time_GetTimeEx(&nowMs);
    EXPECT_EQ(s.wantUs, nowUs);
    EXPECT_EQ(s.wantUs / 1000, nowMs);
  }
  MM_Test_UseFakeClock(false);
}

// MM_Time_GetTimeEx divided a 64-bit value (a library call on 32-bit ARM) on every queued
// packet; the division-free reading must still be the plain quotient, for any clock value.
TEST(TestClock, MillisecondsFromMicrosecondsAreThePlainQuotient) {
  std::vector<uint64_t> values;
  // Around every power of two and the multiple of 1000 next to it: where a short multiplier or
  // a lost carry shows first.
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t p = uint64_t{1} << bit;
    // The multiple of 1000 at or below p: for p = 1024 it is 1000, and the list then covers 999 to
    // 1001 and 1999 to 2001. For p below 1000 it is 0, and k - 1 wraps to the largest 64-bit
    // value, which is a valid input as well.
    const uint64_t k = p / 1000 * 1000;
    for (uint64_t v : {p - 1, p, p + 1, k - 1, k, k + 1, k + 999, k + 1000, k + 1001}) {
      values.push_back(v);
    }
  }
  // The last multiple of 1000 that fits in 64 bits. The values above it form an incomplete
  // thousand, so they are listed by hand up to the maximum.
  const uint64_t top = UINT64_MAX / 1000 * 1000;
  for (uint64_t v : {top - 1, top, top + 1, UINT64_MAX - 1, UINT64_MAX})
    values.push_back(v);
  // Marks where the chosen values end and the random ones begin; the clock test below runs through
  // the first part completely.
  const size_t edges = values.size();
  // A fixed seed gives the same numbers on every run, so a failure can be repeated.
  std::mt19937_64 rng(20240101);
  for (int i = 0; i < 300000; ++i)
    values.push_back(rng() >> (i % 64));  // every magnitude

  size_t wrong = 0;
  for (uint64_t v : values) {
    // Because of the short circuit, the counter rises only on a mismatch. The first one is printed
    // with its numbers and the others are only counted, which keeps a broken conversion from
    // flooding the output.
    if (mm_clock::msFromUs(v) != v / 1000 && wrong++ == 0) {
      ADD_FAILURE() << "msFromUs(" << v << ") = " << mm_clock::msFromUs(v) << ", not " << v / 1000;
    }
  }
  EXPECT_EQ(0u, wrong);

  // The same through the test clock and the platform's calls (a sample: each set wakes waiters).
  MM_Test_UseFakeClock(true);
  // Takes every edge value, then every 101st random one. As 101 is odd, the sample still passes
  // through all 64 shift widths and so through every magnitude.
  for (size_t i = 0; i < values.size(); i += (i < edges ? 1 : 101)) {
    MM_Test_SetClockUs(values[i]);
    uint64_t ms = 0, us = 0;
    ASSERT_EQ(0, MM_Time_GetTimeEx(&ms));
    ASSERT_EQ(0, MM_Time_GetTimeUs(&us));
    ASSERT_EQ(values[i], us);
    ASSERT_EQ(values[i] / 1000, ms) << "clock at " << values[i] << " us";
  }
  MM_Test_UseFakeClock(false);
}

TEST(TestClock, WaitHookRunsOnTheWaitingThreadBeforeItBlocks) {
  QueueWithSignals q;
  MM_Test_UseFakeClock(true);
  struct Context {
    MM_HANDLE signal;
    int calls = 0;
    int timeout = 0;
  } context{q.a};
  // The lambda captures nothing and reaches its state through the pointer given here, so context
  // must stay alive for as long as the hook is set.
  MM_Test_SetWaitHook(
      [](MM_HANDLE, int timeoutMs, void* p) {
        auto* c = static_cast<Context*>(p);
        ++c->calls;
        c->timeout = timeoutMs;
        MM_Signal_Set(c->signal);
      },
      &context);
  const void* value = nullptr;
  int timedOut = 0;
  // The clock is never moved, so this wait can return only because the hook set the signal before
  // the thread blocked.
  EXPECT_EQ(0, MM_SignalQ_TimedWait(q.queue, 15000, &value, &timedOut));
  // Taken out before context leaves scope; a later wait would otherwise run the hook with a
  // pointer to a dead object.
  MM_Test_SetWaitHook(nullptr, nullptr);
  EXPECT_EQ(1, context.calls);
  EXPECT_EQ(15000, context.timeout);
  EXPECT_EQ(&kValueA, value);
  MM_Test_UseFakeClock(false);
}

TEST(TrackedMemory, CountsBlocksObjectsAndHandles) {
  ResourceCheck resources;
  void* block = MM_Malloc(100);
  ASSERT_NE(nullptr, block);
  memset(block, 0xab, 100);
  // Taken after the block was allocated, so the differences below come from the object and the
  // section alone.
  MM_ResourceCounts c = MM_Test_GetResourceCounts();
  int* object = MM_New(int, new int(5));
  MM_HANDLE section = nullptr;
  ASSERT_EQ(0, MM_CriticalSection_Create(&section));
  MM_ResourceCounts d = MM_Test_GetResourceCounts();
  EXPECT_EQ(c.liveObjects + 1, d.liveObjects);
  EXPECT_EQ(c.liveHandles + 1, d.liveHandles);
  EXPECT_EQ(2, resources.acquisitions());  // the block and the section; MM_new takes nothing
  MM_Free(block);
  // MM_Delete only undoes the count that MM_New made; the memory came from plain new, so the
  // delete that follows is needed too.
  MM_Delete(object);
  delete object;
  MM_CriticalSection_Release(section);
  resources.expectAllReleased();
}

TEST(TrackedMemory, FailsExactlyTheChosenAcquisition) {
  ResourceCheck resources;
  // Acquisitions are counted from here, beginning at one: the first block, the queue, then the
  // section, which fails. The block after it succeeds, so the failure happens once and does not
  // persist.
  MM_Test_FailAllocation(3);
  void* first = MM_Malloc(8);
  MM_HANDLE queue = nullptr;
  EXPECT_EQ(0, MM_SignalQ_Create(&queue));
  MM_HANDLE section = nullptr;
  EXPECT_NE(0, MM_CriticalSection_Create(&section));  // the third one
  void* fourth = MM_Malloc(8);
  EXPECT_NE(nullptr, first);
  EXPECT_NE(nullptr, fourth);
  MM_Free(first);
  MM_Free(fourth);
  MM_SignalQ_Release(queue);
  resources.expectAllReleased();
}

// Runs on the new thread and asks the system about that thread itself. The pair it fills belongs
// to the test, which reads it only after the join.
int recordThreadFacts(void* arg) {
  auto* facts = static_cast<std::pair<size_t, std::string>*>(arg);
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &facts->first);
  pthread_attr_destroy(&attr);
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  facts->second = name;
  return 3;
}

TEST(Threads, GetTheRequestedStackSizeAndName) {
  ResourceCheck resources;
  std::pair<size_t, std::string> facts;
  MM_HANDLE thread = nullptr;
  ASSERT_EQ(0, MM_Thread_CreateEx(MM_Thread_DefaultPriority, 0, recordThreadFacts, &facts, 1 << 20,
                                  "RTPDataSource", &thread));
  int code = -1;
  ASSERT_EQ(0, MM_Thread_Join(thread, &code));
  EXPECT_EQ(3, code);  // the entry's result when it did not call MM_Thread_Exit
  EXPECT_EQ(0, MM_Thread_Release(thread));
  // At least, not exactly: the system may give a thread more stack than was requested.
  EXPECT_GE(facts.first, size_t{1} << 20);
  EXPECT_EQ("RTPDataSource", facts.second);
  resources.expectAllReleased();
}

TEST(Threads, SmallStackOfTheWorkerIsEnoughToLog) {
  // The worker asks for 16 KiB; formatting a message must fit in it.
  MM_HANDLE thread = nullptr;
  // Installed before the thread starts, so that the message logged by the worker is caught here.
  LogCapture log;
  ASSERT_EQ(0, MM_Thread_CreateEx(
                   MM_Thread_DefaultPriority, 0,
                   [](void*) {
                     MM_LOG_ERROR("RTPParser:statistics:totalpackets %lld, packets dropped %lld",
                                  1234567890123LL, 5LL);
                     return 0;
                   },
                   nullptr, 16384, "RTPDataSource", &thread));
  MM_Thread_Join(thread, nullptr);
  MM_Thread_Release(thread);
  // The total does not fit in 32 bits, so a formatter that cut the argument short would print
  // another number.
  EXPECT_TRUE(log.contains("RTPParser:statistics:totalpackets 1234567890123, packets dropped 5"));
}

// A thread learns its own handle only from its creator, and the creator has it only when the
// create call returns. The thread therefore spins on ready until self is filled in.
struct ExitArgs {
  MM_HANDLE self = nullptr;
  std::atomic<bool> ready{false};
};

TEST(Threads, ExitCodeGivenToThreadExitIsReportedByJoin) {
  ExitArgs args;
  MM_HANDLE thread = nullptr;
  ASSERT_EQ(0, MM_Thread_CreateEx(
                   MM_Thread_DefaultPriority, 0,
                   [](void* p) {
                     auto* a = static_cast<ExitArgs*>(p);
                     while (!a->ready.load()) std::this_thread::yield();
                     // The entry would otherwise return 0, so a code of 42 can come only from this
                     // call.
                     MM_Thread_Exit(a->self, 42);
                     return 0;
                   },
                   &args, 16384, "exit", &thread));
  // self must be written before ready. The atomic store and load make the plain handle visible to
  // the thread once it sees true.
  args.self = thread;
  args.ready = true;
  int code = 0;
  MM_Thread_Join(thread, &code);
  EXPECT_EQ(42, code);
  MM_Thread_Release(thread);
}

TEST(CriticalSection, ExcludesOtherThreads) {
  MM_HANDLE section = nullptr;
  ASSERT_EQ(0, MM_CriticalSection_Create(&section));
  // An ordinary integer, so the section is all that keeps the two threads' increments from being
  // lost; 2 x 20000 must give exactly 40000.
  int64_t counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      MM_CriticalSection_Enter(section);
      ++counter;
      MM_CriticalSection_Leave(section);
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(40000, counter);
  MM_CriticalSection_Release(section);
}

// Counts how often a log macro evaluated its argument. A disabled level must leave it at zero, and
// an enabled one must raise it exactly once.
int gEvaluations = 0;
int countedArgument() {
  ++gEvaluations;
  return 1;
}

TEST(Log, DisabledLevelEvaluatesNothing) {
  LogCapture log(/*error=*/true, /*low=*/false, /*debug=*/false);
  gEvaluations = 0;
  MM_LOG_LOW("low %d", countedArgument());
  MM_LOG_DEBUG("debug %d", countedArgument());
  EXPECT_EQ(0, gEvaluations);
  EXPECT_TRUE(log.entries().empty());
  MM_LOG_ERROR("error %d", countedArgument());
  EXPECT_EQ(1, gEvaluations);
  ASSERT_EQ(1u, log.entries().size());
  EXPECT_EQ("error 1", log.entries()[0].text);
  EXPECT_EQ(MM_LOG_LEVEL_ERROR, log.entries()[0].level);
}

TEST(Log, EachLevelReportsItsOwnLevelAndOnlyFlagOneEnables) {
  LogCapture log;
  MM_LOG_LOW("l");
  MM_LOG_DEBUG("d");
  EXPECT_EQ(MM_LOG_LEVEL_LOW, log.levelOf("l"));
  EXPECT_EQ(MM_LOG_LEVEL_DEBUG, log.levelOf("d"));
  // Two is non-zero, so a level check that only tested for true would still let the message
  // through.
  MM_PRIO_ERROR = 2;  // only the value 1 enables a level
  MM_LOG_ERROR("e");
  EXPECT_FALSE(log.contains("e"));
}

TEST(Log, LongMessagesAreTruncatedNotOverrun) {
  LogCapture log;
  // Far longer than the limit checked below. The message must still arrive as a single entry, only
  // shorter.
  std::string big(5000, 'x');
  MM_LOG_ERROR("%s", big.c_str());
  ASSERT_EQ(1u, log.entries().size());
  EXPECT_LT(log.entries()[0].text.size(), 1024u);
}

// ---- stale and made-up handles ----------------------------------------------------------------

int waitForGoThenReturnFive(void* arg) {
  auto* go = static_cast<std::atomic<bool>*>(arg);
  while (!go->load()) std::this_thread::yield();
  return 5;
}

// A poll that never blocks. It also consumes: a plain signal reported here is no longer pending,
// so a second call returns false unless the signal was set again.
bool queueReports(MM_HANDLE queue, const void* expected) {
  const void* value = nullptr;
  int timedOut = 0;
  return MM_SignalQ_TimedWait(queue, 0, &value, &timedOut) == 0 && timedOut == 0 &&
         value == expected;
}

// A released handle was read after free (ASan: heap-use-after-free), and once its memory was
// reused it drove the new object.
TEST(StaleHandles, EveryCallRefusesAReleasedHandleAndLeavesItsSuccessorAlone) {
  ResourceCheck resources;
  MM_HANDLE oldQueue = nullptr, oldSignal = nullptr, oldSection = nullptr, oldThread = nullptr;
  ASSERT_EQ(0, MM_SignalQ_Create(&oldQueue));
  ASSERT_EQ(0, MM_Signal_Create(oldQueue, &kValueA, 0, &oldSignal));
  ASSERT_EQ(0, MM_CriticalSection_Create(&oldSection));
  // Already true for the first thread, which therefore ends at once and can be joined and
  // released. It goes back to false before the second thread, which has to be still running when
  // the stale calls are made.
  std::atomic<bool> go{true};
  ASSERT_EQ(0, MM_Thread_CreateEx(MM_Thread_DefaultPriority, 0, waitForGoThenReturnFive, &go,
                                  16384, "old", &oldThread));
  ASSERT_EQ(0, MM_Thread_Join(oldThread, nullptr));
  ASSERT_EQ(0, MM_Signal_Release(oldSignal));
  ASSERT_EQ(0, MM_SignalQ_Release(oldQueue));
  ASSERT_EQ(0, MM_CriticalSection_Release(oldSection));
  ASSERT_EQ(0, MM_Thread_Release(oldThread));

  // Successors of the same kinds, made right after: where memory is reused, they get it.
  MM_HANDLE queue = nullptr, signal = nullptr, section = nullptr, thread = nullptr;
  ASSERT_EQ(0, MM_SignalQ_Create(&queue));
  // The new signal carries the other value, so a report from the new queue cannot be mistaken for
  // one of the old signal.
  ASSERT_EQ(0, MM_Signal_Create(queue, &kValueB, 0, &signal));
  ASSERT_EQ(0, MM_CriticalSection_Create(&section));
  go = false;
  ASSERT_EQ(0, MM_Thread_CreateEx(MM_Thread_DefaultPriority, 0, waitForGoThenReturnFive, &go,
                                  16384, "new", &thread));
  const int64_t liveHandles = MM_Test_GetResourceCounts().liveHandles;

  EXPECT_NE(0, MM_Signal_Set(oldSignal));
  EXPECT_FALSE(queueReports(queue, &kValueB)) << "a stale set reached the new signal";
  // Leaves one set pending on the new queue. The stale waits below must fail without consuming it,
  // which the poll after them confirms.
  ASSERT_EQ(0, MM_Signal_Set(signal));
  const void* value = nullptr;
  int timedOut = 0;
  EXPECT_NE(0, MM_SignalQ_TimedWait(oldQueue, 0, &value, &timedOut));
  // Tried with a timeout as well, because a wait of 0 ms takes the lock-free poll and so does not
  // show that a wait which may block also refuses the handle.
  EXPECT_NE(0, MM_SignalQ_TimedWait(oldQueue, 10, &value, &timedOut));
  EXPECT_TRUE(queueReports(queue, &kValueB)) << "a stale wait took the new queue's signal";
  MM_HANDLE made = nullptr;
  EXPECT_NE(0, MM_Signal_Create(oldQueue, &kValueA, 0, &made));
  EXPECT_EQ(nullptr, made);
  EXPECT_NE(0, MM_CriticalSection_Enter(oldSection));
  EXPECT_NE(0, MM_CriticalSection_Leave(oldSection));
  // Must simply return to the caller. Had it reached the new thread, the join below would report
  // 99 and not 5.
  MM_Thread_Exit(oldThread, 99);
  go = true;
  EXPECT_NE(0, MM_Thread_Join(oldThread, nullptr));
  EXPECT_NE(0, MM_Signal_Release(oldSignal));
  EXPECT_NE(0, MM_SignalQ_Release(oldQueue));
  EXPECT_NE(0, MM_CriticalSection_Release(oldSection));
  EXPECT_NE(0, MM_Thread_Release(oldThread));
  // None of the refused releases may lower the count; a drop would mean that one of them had
  // released a successor.
  EXPECT_EQ(liveHandles, MM_Test_GetResourceCounts().liveHandles);

  // The successors work and were neither locked, exited nor released by the stale calls.
  std::thread other([section] {
    EXPECT_EQ(0, MM_CriticalSection_Enter(section));
    EXPECT_EQ(0, MM_CriticalSection_Leave(section));
  });
  other.join();
  int code = 0;
  EXPECT_EQ(0, MM_Thread_Join(thread, &code));
  EXPECT_EQ(5, code);
  EXPECT_EQ(0, MM_Thread_Release(thread));
  EXPECT_EQ(0, MM_CriticalSection_Release(section));
  EXPECT_EQ(0, MM_Signal_Release(signal));
  EXPECT_EQ(0, MM_SignalQ_Release(queue));
  resources.expectAllReleased();
}

// Calls every operation that takes a handle with `h`; returns how many accepted it.
int acceptedCalls(MM_HANDLE h) {
  // Each comparison adds 1 when a call returned success, so 0 means that every counted call
  // refused the handle.
  int accepted = 0;
  const void* value = nullptr;
  int timedOut = 0;
  MM_HANDLE made = nullptr;
  accepted += MM_SignalQ_TimedWait(h, 0, &value, &timedOut) == 0;
  accepted += MM_SignalQ_TimedWait(h, 10, &value, &timedOut) == 0;
  accepted += MM_Signal_Create(h, &kValueA, 0, &made) == 0;
  accepted += MM_Signal_Set(h) == 0;
  accepted += MM_CriticalSection_Enter(h) == 0;
  accepted += MM_CriticalSection_Leave(h) == 0;
  // Not counted, since no result is taken from it; for a made-up handle the check is that control
  // comes back here.
  MM_Thread_Exit(h, 1);
  accepted += MM_Thread_Join(h, nullptr) == 0;
  // The releases come after the other calls, so a handle accepted by mistake has not already been
  // released when those are tried.
  accepted += MM_Signal_Release(h) == 0;
  accepted += MM_SignalQ_Release(h) == 0;
  accepted += MM_CriticalSection_Release(h) == 0;
  accepted += MM_Thread_Release(h) == 0;
  return accepted;
}

TEST(StaleHandles, MadeUpHandlesAreRefusedByEveryCall) {
  QueueWithSignals live;  // live handles exist meanwhile, and must stay untouched
  void* block = MM_Malloc(64);
  ASSERT_NE(nullptr, block);
  memset(block, 0, 64);
  int local = 0;
  // Small numbers, the top of the range, and two addresses of real memory. Reading through those
  // two would not crash, so only a proper check of the handle refuses them.
  std::vector<uintptr_t> values = {0,          1,          2,          0xffff,
                                   0x10000,    0x10001,    UINTPTR_MAX, UINTPTR_MAX - 1,
                                   reinterpret_cast<uintptr_t>(block),
                                   reinterpret_cast<uintptr_t>(&local)};
  std::mt19937 random(20240611);
  for (int i = 0; i < 300; ++i) {
    const uintptr_t high = static_cast<uintptr_t>(random());
    // Shifts by 16 twice because a single shift by 32 is undefined where uintptr_t has 32 bits,
    // and this branch must compile there too even though it is not taken.
    values.push_back(sizeof(uintptr_t) > 4 ? (high << 16 << 16) | random() : high);
    values.push_back(random() & 0xfffff);  // small values, near where handles are numbered
  }
  const int64_t liveHandles = MM_Test_GetResourceCounts().liveHandles;
  for (uintptr_t v : values) {
    const MM_HANDLE h = reinterpret_cast<MM_HANDLE>(v);
    // A random value may happen to equal a live handle; acceptedCalls() would then succeed and
    // release it under the fixture.
    if (h == live.queue || h == live.a || h == live.b) continue;  // not made up after all
    EXPECT_EQ(0, acceptedCalls(h)) << std::hex << "0x" << v;
  }
  EXPECT_EQ(liveHandles, MM_Test_GetResourceCounts().liveHandles);
  MM_Signal_Set(live.a);
  EXPECT_TRUE(queueReports(live.queue, &kValueA));
  MM_Free(block);
}

// Every handle used here is live, so being known is not enough: each call has to check the kind
// too. The section's release at the end shows that the refusals left it intact.
TEST(StaleHandles, AHandleOfAnotherKindIsRefused) {
  QueueWithSignals q;
  MM_HANDLE section = nullptr;
  ASSERT_EQ(0, MM_CriticalSection_Create(&section));
  const void* value = nullptr;
  int timedOut = 0;
  EXPECT_NE(0, MM_SignalQ_TimedWait(q.a, 0, &value, &timedOut));
  EXPECT_NE(0, MM_Signal_Set(q.queue));
  EXPECT_NE(0, MM_Signal_Set(section));
  EXPECT_NE(0, MM_CriticalSection_Enter(q.a));
  EXPECT_NE(0, MM_Thread_Join(section, nullptr));
  EXPECT_NE(0, MM_SignalQ_Release(q.a));
  EXPECT_NE(0, MM_Signal_Release(q.queue));
  EXPECT_NE(0, MM_Thread_Release(q.queue));
  EXPECT_EQ(0, MM_CriticalSection_Release(section));
}

// Threads making and releasing handles side by side: a handle one of them released must never
// reach the objects the others are making at the same time.
TEST(StaleHandles, ConcurrentReuseNeverHandsAReleasedHandleANewObject) {
  ResourceCheck resources;
  // The threads add up their failures here and the main thread checks the total once, after the
  // joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 1500; ++i) {
        MM_HANDLE queue = nullptr, signal = nullptr, section = nullptr;
        if (MM_SignalQ_Create(&queue) != 0 ||
            MM_Signal_Create(queue, &kValueA, 0, &signal) != 0 ||
            MM_CriticalSection_Create(&section) != 0) {
          // Without all three handles the round has nothing to test, so the thread records one
          // failure and stops.
          ++wrong;
          return;
        }
        MM_Signal_Set(signal);
        if (!queueReports(queue, &kValueA)) ++wrong;
        MM_CriticalSection_Release(section);
        MM_Signal_Release(signal);
        MM_SignalQ_Release(queue);
        // By now the other threads may have been given the memory just released. All three stale
        // calls must still fail, over 4 x 1500 = 6000 rounds.
        if (MM_Signal_Set(signal) == 0) ++wrong;
        if (MM_CriticalSection_Enter(section) == 0) ++wrong;
        if (MM_SignalQ_Release(queue) == 0) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  resources.expectAllReleased();
}

// A waiter on a queue that is released under it used to sleep on freed memory.
TEST(StaleHandles, ReleasingAQueueEndsAWaitOnItWithAnError) {
  MM_Test_UseFakeClock(true);
  MM_HANDLE queue = nullptr;
  ASSERT_EQ(0, MM_SignalQ_Create(&queue));
  // A value the wait is not expected to return, so the checks can tell an error code from a result
  // that was never stored.
  std::atomic<int> result{1234};
  std::thread waiter([&] {
    const void* value = nullptr;
    int timedOut = 0;
    result = MM_SignalQ_TimedWait(queue, 1000, &value, &timedOut);
  });
  // The waiter must be inside the wait before the release; otherwise it would only meet a handle
  // that was already released, which is a different case.
  ASSERT_TRUE(MM_Test_WaitForBlockedWaiter(10000));
  EXPECT_EQ(0, MM_SignalQ_Release(queue));
  waiter.join();  // without moving the clock
  EXPECT_NE(0, result.load());
  EXPECT_NE(1234, result.load());
  MM_Test_UseFakeClock(false);
}

// Many live handles at once stay distinct and usable; when the layer runs out it says so, and
// it recovers once they are released.
TEST(Handles, ManyLiveHandlesStayDistinctAndRunningOutFailsCleanly) {
  ResourceCheck resources;
  std::vector<MM_HANDLE> sections;
  std::set<MM_HANDLE> distinct;
  bool ranOut = false;
  // The loop ends at 131072 handles at the latest. Running out before that is allowed but not
  // required; if it happens, the failed create must leave the output null.
  for (int i = 0; i < (1 << 17) && !ranOut; ++i) {
    MM_HANDLE s = nullptr;
    if (MM_CriticalSection_Create(&s) != 0) {
      EXPECT_EQ(nullptr, s);
      ranOut = true;
      break;
    }
    sections.push_back(s);
    distinct.insert(s);
  }
  EXPECT_EQ(sections.size(), distinct.size());
  int unusable = 0;
  for (MM_HANDLE s : sections) {
    // Leave is called only if Enter succeeded, and a section that fails either call counts once.
    unusable += MM_CriticalSection_Enter(s) != 0 || MM_CriticalSection_Leave(s) != 0;
  }
  EXPECT_EQ(0, unusable);
  int unreleased = 0;
  for (MM_HANDLE s : sections) unreleased += MM_CriticalSection_Release(s) != 0;
  EXPECT_EQ(0, unreleased);
  // Everything has been released by now, so one more create must succeed even if the loop above
  // had used up every handle.
  MM_HANDLE after = nullptr;
  EXPECT_EQ(0, MM_CriticalSection_Create(&after));
  EXPECT_EQ(0, MM_CriticalSection_Release(after));
  resources.expectAllReleased();
}

}  // namespace
