// One writer appending a counting pattern while several readers chase the head of the full
// ring: every byte a read hands out must be the stream byte at its offset.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;

TEST(ParserReadStress, ReadersNeverSeeOverwrittenBytesAsOld) {
  constexpr unsigned kCapacity = 10000;  // not a multiple of the pattern's period
  constexpr int kPushes = 20000;
  constexpr size_t kPayload = 1316;
  constexpr int kReaders = 4;
  ParserPtr p = makeParser(kCapacity);
  LogCapture quiet(false, false, false);  // thousands of overwritten reads are expected
  std::atomic<bool> done{false};
  std::atomic<int64_t> wrongBytes{0}, fullReads{0}, cutReads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::vector<uint8_t> out(3000);
      uint32_t rnd = 12345u + static_cast<uint32_t>(r);
      while (!done.load(std::memory_order_acquire)) {
        rnd = rnd * 1103515245u + 12345u;
        const int64_t available = p->getNumBytesAvailable();
        if (available == 0) continue;
        // Aim near the oldest bytes held, where the writer overwrites.
        int64_t offset = available - kCapacity + static_cast<int64_t>((rnd >> 8) % 400);
        if (offset < 0) offset = 0;
        if (offset >= available) offset = available - 1;
        int64_t size = 1 + static_cast<int64_t>((rnd >> 16) % out.size());
        if (offset + size > available) size = available - offset;  // never waits
        const int got = p->read(offset, out.data(), static_cast<unsigned>(size));
        for (int i = 0; i < got; ++i)
          if (out[static_cast<size_t>(i)] != patternByte(offset + i)) ++wrongBytes;
        (got == size ? fullReads : cutReads)++;
      }
    });
  }
  std::vector<uint8_t> payload(kPayload);
  for (int i = 0; i < kPushes; ++i) {
    const int64_t at = p->getNumBytesAvailable();
    for (size_t k = 0; k < kPayload; ++k) payload[k] = patternByte(at + static_cast<int64_t>(k));
    rtp_packet rec = record(payload);
    p->pushPayload(&rec);
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrongBytes.load(), 0);
  EXPECT_GT(fullReads.load(), 0);
  RecordProperty("fullReads", static_cast<int>(fullReads.load()));
  RecordProperty("cutReads", static_cast<int>(cutReads.load()));
}

}  // namespace
