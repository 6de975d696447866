// Captures every log message while alive, with the levels it turns on; restores on destruction.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mm_log.h"

class LogCapture {
 public:
  struct Entry {
    MM_LogLevel level;
    std::string text;
  };

  // Turns error, low and debug on by default so tests see every message; the traces, printed
  // at the error level, come with it.
  explicit LogCapture(bool error = true, bool low = true, bool debug = true)
      : savedError_(MM_PRIO_ERROR.load()),
        savedLow_(MM_PRIO_LOW.load()),
        savedDebug_(MM_PRIO_DEBUG.load()),
        savedTrace_(MM_PRIO_TRACE.load()) {
    MM_PRIO_ERROR = error ? 1 : 0;
    MM_PRIO_TRACE = error ? 1 : 0;
    MM_PRIO_LOW = low ? 1 : 0;
    MM_PRIO_DEBUG = debug ? 1 : 0;
    previous_ = MM_Log_SetSink(&LogCapture::sink, this);
  }
  ~LogCapture() {
    MM_Log_SetSink(previous_, nullptr);
    MM_PRIO_ERROR = savedError_;
    MM_PRIO_LOW = savedLow_;
    MM_PRIO_DEBUG = savedDebug_;
    MM_PRIO_TRACE = savedTrace_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Entry& e : entries()) out.push_back(e.text);
    return out;
  }
  // Number of messages equal to text (at any level).
  size_t count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [&](const Entry& e) { return e.text == text; }));
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  // Number of messages that start with prefix.
  size_t countPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.text.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  // Level of the first message equal to text; -1 when absent.
  int levelOf(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_)
      if (e.text == text) return e.level;
    return -1;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  static void sink(MM_LogLevel level, const char* message, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->entries_.push_back(Entry{level, message});
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  MM_LogSink previous_ = nullptr;
  int savedError_, savedLow_, savedDebug_, savedTrace_;
};
