// The blocking read: pieces, overwritten offsets, waiting under the test clock, the deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;

const char* kWait0 =
    "RTPParser:Requested offset 250 is more than tail offset 249,hence waiting for 0 milli "
    "seconds";

class ParserRead : public ::testing::Test {
 protected:
  void SetUp() override {
    MM_Test_UseFakeClock(true);
    MM_Test_SetClock(1000000);
    // N = 100 with 250 bytes delivered: head 150, tail 249.
    p_ = makeParser(100);
    pushPattern(p_.get(), 250);
    while (takeSignal(p_.get())) {
    }
  }
  void TearDown() override {
    MM_Test_SetWaitHook(nullptr, nullptr);
    MM_Test_UseFakeClock(false);
  }
  RTPParserTestPeer peer() { return RTPParserTestPeer(p_.get()); }
  ParserPtr p_;
};

TEST_F(ParserRead, CopiesHeldBytesInPiecesAndRaisesMaxReadOffset) {
  struct Case {
    int64_t offset;
    unsigned size;
    int64_t maxReadAfter;
  };
  const Case cases[] = {
      {190, 20, 209},  // indices 90..99 then 0..9
      {150, 100, 249},  // the whole held range, head not at index 0: two pieces
      {160, 5, 249},    // lower end does not lower it
      {249, 1, 249},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.size, 0xEE);
    EXPECT_EQ(p_->read(c.offset, out.data(), c.size), static_cast<int>(c.size)) << c.offset;
    EXPECT_EQ(out, patternBytes(c.offset, c.size)) << c.offset;
    EXPECT_EQ(peer().maxRead(), c.maxReadAfter) << c.offset;
  }
}

TEST_F(ParserRead, OffsetsNoLongerHeldAreOverwritten) {
  LogCapture log;
  std::vector<uint8_t> out(10);
  for (int64_t offset : {100, 149, 0, -1}) {
    log.clear();
    EXPECT_EQ(p_->read(offset, out.data(), 10), 0);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Data at requested offset " +
                                                    std::to_string(offset) +
                                                    " is already overwritten"});
  }
  EXPECT_EQ(peer().maxRead(), -1);
}

// A read at -1 of an empty ring used to copy from index -1, before the storage.
TEST(ParserReadEmpty, OffsetMinusOneOnAnEmptyRingIsOverwrittenNotCopied) {
  ParserPtr p = makeParser(100);
  LogCapture log;
  std::vector<uint8_t> out(4, 0xEE);
  EXPECT_EQ(p->read(-1, out.data(), 4), 0);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"Data at requested offset -1 is already overwritten"});
  EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
}

TEST_F(ParserRead, ZeroBytesOnlyRaisesMaxReadOffset) {
  LogCapture log;
  EXPECT_EQ(p_->read(200, nullptr, 0), 0);
  EXPECT_EQ(peer().maxRead(), 199);
  EXPECT_EQ(p_->read(10, nullptr, 0), 0);
  EXPECT_EQ(peer().maxRead(), 199);
  // Fault guarded: a 0-byte read far past the tail marked unreceived bytes as read, and the
  // overwrite guard then refused every packet reaching that mark: the stream stalled.
  EXPECT_EQ(p_->read(500, nullptr, 0), 0);
  EXPECT_EQ(peer().maxRead(), 249);
  EXPECT_TRUE(log.entries().empty());
}

struct Delivery {
  RTPParser* parser;
  size_t bytes;
  int calls = 0;
  int timeoutMs = -1;
};

// Runs on the reader just before it blocks: the data arrives exactly then.
void deliverOnWait(MM_HANDLE, int timeoutMs, void* context) {
  auto* d = static_cast<Delivery*>(context);
  if (d->calls++ == 0) {
    d->timeoutMs = timeoutMs;
    pushPattern(d->parser, d->bytes);
  }
}

TEST_F(ParserRead, WaitsForMissingBytesAndCompletes) {
  LogCapture log;
  Delivery d{p_.get(), 5};
  MM_Test_SetWaitHook(&deliverOnWait, &d);
  std::vector<uint8_t> out(10);
  EXPECT_EQ(p_->read(245, out.data(), 10), 10);
  EXPECT_EQ(out, patternBytes(245, 10));
  EXPECT_EQ(d.timeoutMs, 15000);
  EXPECT_EQ(peer().maxRead(), 254);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "RTPParser:Requested offset 250 is more than tail offset 249,hence waiting for "
                "15000 milli seconds",
                "RTPParser:read() MM_SignalQ_TimedWait success"}));
}

TEST(ParserReadEmpty, BeforeAnyByteTheReadWaitsAndShowsTailMinusOne) {
  MM_Test_UseFakeClock(true);
  ParserPtr p = makeParser(100);
  LogCapture log;
  Delivery d{p.get(), 3};
  MM_Test_SetWaitHook(&deliverOnWait, &d);
  std::vector<uint8_t> out(3);
  EXPECT_EQ(p->read(0, out.data(), 3), 3);
  MM_Test_SetWaitHook(nullptr, nullptr);
  MM_Test_UseFakeClock(false);
  EXPECT_EQ(out, patternBytes(0, 3));
  EXPECT_EQ(log.texts()[0],
            "RTPParser:Requested offset 0 is more than tail offset -1,hence waiting for 15000 "
            "milli seconds");
}

// Starts a read of offsets 245..254 (5 held) on a thread and brings it to exactly 15 s
// elapsed, where it still waits, for 0 ms (and spins until something changes).
void startReadAtTheDeadline(RTPParser* p, const LogCapture& log, std::vector<uint8_t>& out,
                            std::atomic<int>& result, std::thread& reader) {
  reader = std::thread([&out, &result, p] { result = p->read(245, out.data(), 10); });
  ASSERT_TRUE(MM_Test_WaitForBlockedWaiter(10000));
  MM_Test_AdvanceClock(15000);
  // Waits for the event, capped in real time: under emulation the reader may be slow to run.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!log.contains(kWait0) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_TRUE(log.contains(kWait0));
}

TEST_F(ParserRead, GivesUpOnlyPastTheDeadline) {
  LogCapture log;
  std::vector<uint8_t> out(10);
  std::atomic<int> result{-1};
  std::thread reader;
  startReadAtTheDeadline(p_.get(), log, out, result, reader);
  MM_Test_AdvanceClock(1);
  reader.join();
  EXPECT_EQ(result.load(), 5);
  EXPECT_EQ(peer().maxRead(), -1);
  EXPECT_EQ(log.count("RTPParser:read() requested data is not available.Returning 5 bytes"), 1u);
  EXPECT_EQ(log.levelOf("RTPParser:read() requested data is not available.Returning 5 bytes"),
            MM_LOG_LEVEL_ERROR);
}

TEST_F(ParserRead, ByteArrivingDuringTheZeroWaitIsStillCopied) {
  LogCapture log;
  std::vector<uint8_t> out(10);
  std::atomic<int> result{-1};
  std::thread reader;
  startReadAtTheDeadline(p_.get(), log, out, result, reader);
  pushPattern(p_.get(), 5);
  reader.join();
  EXPECT_EQ(result.load(), 10);
  EXPECT_EQ(out, patternBytes(245, 10));
}

TEST(ParserReadWaitError, FailedWaitReturnsZeroAndKeepsTheCopiedBytes) {
  MM_Test_FailAllocation(22);  // the signal queue: no queue to wait on
  ParserPtr p = makeParser(100);
  MM_Test_FailAllocation(0);
  pushPattern(p.get(), 250);
  LogCapture log;
  std::vector<uint8_t> out(10, 0xEE);
  EXPECT_EQ(p->read(245, out.data(), 10), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), patternBytes(245, 5));
  EXPECT_EQ(log.texts().back(), "RTPParser:read() MM_SignalQ_TimedWait returned error");
  EXPECT_EQ(RTPParserTestPeer(p.get()).maxRead(), -1);
}

struct Overtake {
  RTPParser* parser;
  size_t bytes;
  int calls = 0;
};
void overtakeAfterCopy(void* context) {
  auto* o = static_cast<Overtake*>(context);
  if (o->calls++ == 0) pushPattern(o->parser, o->bytes);
}

// A reader at the head of a full ring copied bytes the writer was overwriting and handed the
// new bytes out as the old: the head must be re-checked after the copy.
TEST_F(ParserRead, WriterOvertakingTheCopyIsReportedAsOverwritten) {
  LogCapture log;
  Overtake o{p_.get(), 5};  // overwrites offsets 150..154
  peer().setReadPieceHook(&overtakeAfterCopy, &o);
  std::vector<uint8_t> out(20);
  EXPECT_EQ(p_->read(150, out.data(), 20), 0);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"Data at requested offset 150 is already overwritten"});
  EXPECT_EQ(peer().maxRead(), -1);

  // A writer passing below the piece leaves it valid.
  Overtake below{p_.get(), 5};  // head 155 -> 160
  peer().setReadPieceHook(&overtakeAfterCopy, &below);
  EXPECT_EQ(p_->read(160, out.data(), 20), 20);
  EXPECT_EQ(out, patternBytes(160, 20));
  peer().setReadPieceHook(nullptr, nullptr);
}

// Two reads finishing together must not let the lower end win.
TEST_F(ParserRead, ConcurrentReadsNeverLowerMaxReadOffset) {
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([this, t] {
      std::vector<uint8_t> out(10);
      for (int i = 0; i < 2000; ++i) {
        const int64_t offset = 150 + ((i * 7 + t * 13) % 90);
        p_->read(offset, out.data(), 10);
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(peer().maxRead(), 248);  // the highest end any of them reached (239 + 9)
}

}  // namespace
