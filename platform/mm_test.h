// Test controls of the platform layer: resource counts, allocation-failure injection and a
// test clock. Hosts never need these; tests use them to prove that objects release what they
// take, that allocation failures are survived, and that deadlines hold without real waiting.
// They exist only in the test variant of the library (target rtpts_testing), which is never
// installed: any host of the installed library could otherwise freeze its timed waits or fail
// its allocations.
#pragma once

#ifndef RTPTS_TEST_SEAMS
#error "mm_test.h is for the test variant: link rtpts_testing, which defines RTPTS_TEST_SEAMS"
#endif

#include <cstddef>
#include <cstdint>

#include "mm_osal.h"

struct MM_ResourceCounts {
  int64_t liveBlocks;    // MM_malloc blocks not yet freed
  int64_t liveBytes;     // their total size
  int64_t liveObjects;   // objects registered with MM_new and not yet MM_delete'd
  int64_t liveHandles;   // signal queues, signals, critical sections and threads not released
  int64_t allocations;   // resource acquisitions attempted so far (blocks and handles)
};

MM_API MM_ResourceCounts MM_Test_GetResourceCounts();

// Makes the n-th resource acquisition from now fail (1: the next one); 0 cancels. Counted
// acquisitions: MM_malloc, MM_SignalQ_Create, MM_Signal_Create, MM_CriticalSection_Create and
// MM_Thread_CreateEx. Exactly one acquisition fails per call.
MM_API void MM_Test_FailAllocation(int64_t n);

// Test clock. While it is enabled MM_Time_GetTimeEx and MM_Time_GetTimeUs report it, and timed
// waits end when it passes their deadline (or when a signal arrives), never by real time. It
// counts microseconds; the millisecond calls set and move it by whole milliseconds.
MM_API void MM_Test_UseFakeClock(bool enable);
MM_API void MM_Test_SetClock(uint64_t nowMs);
MM_API void MM_Test_AdvanceClock(uint64_t deltaMs);
MM_API void MM_Test_SetClockUs(uint64_t nowUs);
MM_API void MM_Test_AdvanceClockUs(uint64_t deltaUs);

// Number of threads currently blocked inside MM_SignalQ_TimedWait with a non-zero timeout.
// Lets a test wait until a reader is parked before it moves the clock.
MM_API int MM_Test_BlockedWaiters();

// Called on the waiting thread at the start of every MM_SignalQ_TimedWait with a non-zero
// timeout, before it blocks (null removes it). A single-threaded test can use it to move the
// clock or deliver data exactly when the code under test decides to wait.
typedef void (*MM_WaitHook)(MM_HANDLE queue, int timeoutMs, void* context);
MM_API void MM_Test_SetWaitHook(MM_WaitHook hook, void* context);

// Blocks until some thread is blocked in a timed wait, or realMs passed. Returns true when a
// waiter is there.
MM_API bool MM_Test_WaitForBlockedWaiter(int realMs);
// The same for at least `count` blocked threads.
MM_API bool MM_Test_WaitForBlockedWaiters(int count, int realMs);
