// Leveled platform log over __android_log_print (Android) or standard error, with a test sink.
#include "mm_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#if defined(__ANDROID__)
#include <android/log.h>
#endif

std::atomic<int> MM_PRIO_ERROR{1};
std::atomic<int> MM_PRIO_LOW{0};
std::atomic<int> MM_PRIO_DEBUG{0};
std::atomic<int> MM_PRIO_TRACE{0};
std::atomic<int> MM_PRIO_WARNING{1};

namespace {

// Longest message kept; the system's own messages are far shorter.
constexpr size_t kMaxMessage = 512;

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
MM_LogSink gSink = nullptr;
void* gSinkContext = nullptr;

void emitDefault(MM_LogLevel level, const char* message) {
#if defined(__ANDROID__)
  const int priority = level == MM_LOG_LEVEL_WARNING ? 5 /* ANDROID_LOG_WARN */
                                                     : 6 /* ANDROID_LOG_ERROR */;
  __android_log_print(priority, "MM_OSAL", "%s", message);
#else
  (void)level;
  // One write per line so that lines from several threads do not interleave.
  char line[kMaxMessage + 1];
  size_t n = strnlen(message, kMaxMessage - 1);
  memcpy(line, message, n);
  line[n] = '\n';
  fwrite(line, 1, n + 1, stderr);
#endif
}

}  // namespace

void MM_LogPrint(MM_LogLevel level, const char* format, ...) {
  char message[kMaxMessage];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  std::lock_guard<std::mutex> lock(sinkMutex());
  if (gSink != nullptr) {
    gSink(level, message, gSinkContext);
  } else {
    emitDefault(level, message);
  }
}

MM_LogSink MM_Log_SetSink(MM_LogSink sink, void* context) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  MM_LogSink previous = gSink;
  gSink = sink;
  gSinkContext = context;
  return previous;
}
