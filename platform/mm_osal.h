// Multimedia OS abstraction layer: threads, signal queues, locks, tracked memory and time.
//
// Handles are opaque pointer-sized values; 0 means none. Every operation that returns an int
// returns 0 on success. A handle that is not live (0, released, made up, or of another kind)
// is refused: the operation returns non-zero (a void one does nothing) and touches no object,
// also when the released handle's object has been followed by a new one (on 32-bit targets,
// until that slot has been reused 65536 times). Up to 65535 handles are live at once.
//
// The layer is our own, written over POSIX (and Android's log). It has no copy of its own on
// the target: it is compiled into librtpts.so, and its functions are exported from there with
// C++ linkage (mangled names, no extern "C"), so hosts, the rtpts tool and the tests all use
// the library's one copy and its state. The test controls of mm_test.h exist only in the test
// variant of the library (librtpts_testing, built with RTPTS_TEST_SEAMS), never in the one
// that is installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mm_log.h"

#define MM_API __attribute__((visibility("default")))

typedef void* MM_HANDLE;

// Thread priorities understood by MM_Thread_CreateEx.
enum { MM_Thread_DefaultPriority = 0 };

// ---- tracked memory -------------------------------------------------------------------------
// Blocks and registered objects are counted (the test variant reads the counts, mm_test.h), so
// a test can prove that an object released everything it took. File and line are those of the calling statement.
MM_API void* MM_malloc(size_t size, const char* file, int line);
MM_API void MM_free(void* block, const char* file, int line);
// A block of zero bytes. A large one comes as fresh pages from the system, resident only once
// written: a table that is mostly never touched costs no memory for its untouched part.
MM_API void* MM_calloc(size_t size, const char* file, int line);
// Registers an object made with new; returns it. The caller keeps the result.
MM_API void* MM_new(void* object, size_t size, const char* file, int line);
// Unregisters an object; the caller deletes it afterwards.
MM_API void MM_delete(void* object, const char* file, int line);

#define MM_Malloc(size) MM_malloc((size), __FILE__, __LINE__)
#define MM_Calloc(size) MM_calloc((size), __FILE__, __LINE__)
#define MM_Free(block) MM_free((block), __FILE__, __LINE__)
#define MM_New(type, object) static_cast<type*>(MM_new((object), sizeof(type), __FILE__, __LINE__))
#define MM_Delete(object) MM_delete((object), __FILE__, __LINE__)

// ---- signal queues and signals --------------------------------------------------------------
// A signal belongs to one queue. Setting a signal makes it pending until a wait on its queue
// reports it; setting it again while it is pending does not queue it twice. Pending signals
// are reported in the order they were set.
//
// A broadcast signal (MM_SIGNAL_BROADCAST) tells every thread instead of one: a set wakes
// every thread waiting on the queue at that moment, and is pending for each other thread
// until a wait of that thread reports it. So several readers waiting for the same event all
// see it, and a reader that checked its condition just before the set and waits just after
// it is not left asleep. Each thread is told at least once per set it did not see (a thread's
// first wait on the queue reports any earlier set); several sets between two of its waits are
// reported once. Ordinary pending signals are reported before it. A queue has at most one.
MM_API int MM_SignalQ_Create(MM_HANDLE* queue);
// A wait in progress on the queue ends with a non-zero result.
MM_API int MM_SignalQ_Release(MM_HANDLE queue);
// userValue is reported by the wait that takes the signal; flags are 0 or MM_SIGNAL_BROADCAST.
enum { MM_SIGNAL_BROADCAST = 1 };
MM_API int MM_Signal_Create(MM_HANDLE queue, const void* userValue, int flags, MM_HANDLE* signal);
MM_API int MM_Signal_Release(MM_HANDLE signal);
MM_API int MM_Signal_Set(MM_HANDLE signal);
// Waits up to timeoutMs (0: do not wait) for a pending signal of the queue. Returns 0 after
// reporting one signal (*userValue set, *timedOut 0) or the timeout (*timedOut non-zero);
// non-zero on failure (bad handle, negative timeout, queue released during the wait).
MM_API int MM_SignalQ_TimedWait(MM_HANDLE queue, int timeoutMs, const void** userValue,
                                int* timedOut);
// The same with the timeout in microseconds, for waits shorter than a millisecond (the
// receiver's coalescing); the test clock ends it at its microsecond deadline.
MM_API int MM_SignalQ_TimedWaitUs(MM_HANDLE queue, int timeoutUs, const void** userValue,
                                  int* timedOut);

// ---- threads --------------------------------------------------------------------------------
typedef int (*MM_ThreadEntry)(void* arg);
// Starts a thread running entry(arg) with the given stack size (raised to the system minimum)
// and name (truncated to what the system keeps).
MM_API int MM_Thread_CreateEx(int priority, int flags, MM_ThreadEntry entry, void* arg,
                              unsigned int stackSize, const char* name, MM_HANDLE* thread);
// Records the thread's exit code; the thread's last act. The entry function returns after it.
MM_API void MM_Thread_Exit(MM_HANDLE thread, int exitCode);
// Returns once the thread has ended; *exitCode gets the code given to MM_Thread_Exit, else the
// entry's result.
MM_API int MM_Thread_Join(MM_HANDLE thread, int* exitCode);
// Releases the handle of a joined thread.
MM_API int MM_Thread_Release(MM_HANDLE thread);

// ---- critical sections ----------------------------------------------------------------------
MM_API int MM_CriticalSection_Create(MM_HANDLE* section);
MM_API int MM_CriticalSection_Release(MM_HANDLE section);
MM_API int MM_CriticalSection_Enter(MM_HANDLE section);
MM_API int MM_CriticalSection_Leave(MM_HANDLE section);

// ---- time -----------------------------------------------------------------------------------
// Current time in milliseconds from an arbitrary origin (monotonic); in the test variant a test
// clock can stand in for it (mm_test.h).
MM_API int MM_Time_GetTimeEx(uint64_t* timeMs);
// The same clock in microseconds (MM_Time_GetTimeEx is this reading divided by 1000), for
// figures finer than a millisecond such as the interarrival jitter; the test clock stands in
// for it in the same way.
MM_API int MM_Time_GetTimeUs(uint64_t* timeUs);
