// Shared pieces of the fuzz targets: a bounded reader over the input, and a check that aborts
// (so libFuzzer records the input) with the failed condition named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <cstring>

#include "RTPParser.h"
#include "mm_log.h"
#include "mm_test.h"

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// Reads the input front to back; past its end every read yields zeros, so a target's loops are
// bounded by the input's length, never by its content.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t remaining() const { return size_ - pos_; }

  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() {
    uint16_t hi = u8();
    return static_cast<uint16_t>((hi << 8) | u8());
  }
  uint32_t u32() {
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // Up to n bytes taken in place; *got says how many there were.
  const uint8_t* take(size_t n, size_t* got) {
    const size_t k = n < remaining() ? n : remaining();
    const uint8_t* p = data_ + pos_;
    pos_ += k;
    *got = k;
    return p;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Every level on, every message formatted and thrown away: the format strings and their
// arguments run on every input, without flooding the fuzzer's output.
inline void formatAndDiscardAllMessages() {
  MM_Log_SetSink([](MM_LogLevel, const char*, void*) {}, nullptr);
  MM_PRIO_ERROR = 1;
  MM_PRIO_LOW = 1;
  MM_PRIO_DEBUG = 1;
  MM_PRIO_TRACE = 1;
}

inline android::RTPStatistics statsOf(const android::RTPParser* parser) {
  android::RTPStatistics s;
  std::memset(&s, 0, sizeof s);
  parser->getStatistics(&s);
  return s;
}

// Destroys a parser made by create() and checks that it gave back everything it took.
inline void destroyAndCheckReleased(android::RTPParser* parser, const MM_ResourceCounts& before) {
  MM_Delete(parser);
  delete parser;
  const MM_ResourceCounts after = MM_Test_GetResourceCounts();
  FUZZ_CHECK(after.liveBlocks == before.liveBlocks && after.liveBytes == before.liveBytes);
  FUZZ_CHECK(after.liveObjects == before.liveObjects && after.liveHandles == before.liveHandles);
}
