// Leveled platform log: error, warning, low and debug messages, each switched by its own flag,
// and the library's traces (what a normal run does: a receiver made, a source locked, a thread
// ended), printed at the error level under a flag of their own.
//
// A message is produced only when its level's flag equals 1. A disabled level costs one load
// of the flag: the format arguments are not evaluated and nothing is formatted.
// On Android every message goes to __android_log_print with priority 6 and tag "MM_OSAL";
// elsewhere to standard error, one line per message. A sink installed by a test (or a host)
// receives every produced message instead.
#pragma once

#include <atomic>

#define MM_LOG_API __attribute__((visibility("default")))

// Level flags, set by the host: error on, traces, low and debug off by default, so a host that
// sets nothing gets only warnings and errors.
MM_LOG_API extern std::atomic<int> MM_PRIO_ERROR;
MM_LOG_API extern std::atomic<int> MM_PRIO_LOW;
MM_LOG_API extern std::atomic<int> MM_PRIO_DEBUG;
MM_LOG_API extern std::atomic<int> MM_PRIO_TRACE;
// Warnings: something the user should act on (a setting that cannot be honoured, a peer that
// does not answer), a line now and then, never per packet. On by default, also where a host
// turns the error level's traces off.
MM_LOG_API extern std::atomic<int> MM_PRIO_WARNING;

enum MM_LogLevel {
  MM_LOG_LEVEL_ERROR = 0,
  MM_LOG_LEVEL_LOW = 1,
  MM_LOG_LEVEL_DEBUG = 2,
  MM_LOG_LEVEL_WARNING = 3,
};

// Formats and emits one message. Call through the MM_LOG_* macros, which test the flag first.
MM_LOG_API void MM_LogPrint(MM_LogLevel level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Receives every produced message (without a trailing newline). Called on the thread that
// logged, one call at a time.
typedef void (*MM_LogSink)(MM_LogLevel level, const char* message, void* context);
// Installs a sink (null restores the default output). Returns the previous one.
MM_LOG_API MM_LogSink MM_Log_SetSink(MM_LogSink sink, void* context);

#define MM_LOG_ENABLED(flag) ((flag).load(std::memory_order_relaxed) == 1)

#define MM_LOG_ERROR(...)                              \
  do {                                                 \
    if (MM_LOG_ENABLED(MM_PRIO_ERROR))                 \
      MM_LogPrint(MM_LOG_LEVEL_ERROR, __VA_ARGS__);    \
  } while (0)
// A trace: error level, as such lines always were, so sinks and Android see them the same way.
#define MM_LOG_TRACE(...)                           \
  do {                                              \
    if (MM_LOG_ENABLED(MM_PRIO_TRACE))              \
      MM_LogPrint(MM_LOG_LEVEL_ERROR, __VA_ARGS__); \
  } while (0)
#define MM_LOG_WARNING(...)                           \
  do {                                                \
    if (MM_LOG_ENABLED(MM_PRIO_WARNING))              \
      MM_LogPrint(MM_LOG_LEVEL_WARNING, __VA_ARGS__); \
  } while (0)
#define MM_LOG_LOW(...)                                \
  do {                                                 \
    if (MM_LOG_ENABLED(MM_PRIO_LOW))                   \
      MM_LogPrint(MM_LOG_LEVEL_LOW, __VA_ARGS__);      \
  } while (0)
#define MM_LOG_DEBUG(...)                              \
  do {                                                 \
    if (MM_LOG_ENABLED(MM_PRIO_DEBUG))                 \
      MM_LogPrint(MM_LOG_LEVEL_DEBUG, __VA_ARGS__);    \
  } while (0)
