// Counters written by one thread (the worker) and read by any: a relaxed load and store, no
// read-modify-write, since there is a single writer.
#pragma once

#include <atomic>
#include <cstdint>

namespace android {

inline void countOne(std::atomic<int64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

inline void countMany(std::atomic<int64_t>& counter, int64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace android
