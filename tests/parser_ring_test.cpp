// The payload ring: storage, appends with their wrap cases, and the overwrite test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "ResourceCheck.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;

TEST(ParserRing, AllocationFailureKeepsTheRequestedSize) {
  ParserPtr p = makeParser();
  LogCapture log;
  MM_Test_FailAllocation(1);
  EXPECT_EQ(p->allocatePayloadBuffer(5000), -12);
  MM_Test_FailAllocation(0);
  RTPParserTestPeer peer(p.get());
  EXPECT_EQ(peer.ring(), nullptr);
  EXPECT_EQ(peer.capacity(), 5000u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "RTPParser:allocating payload buffer of size 5000 bytes",
                             "RTPParser:Error in payload buffer memory allocation"}));
}

// The old storage may be under a reader's copy: a second allocation must not swap or leak it.
TEST(ParserRing, SecondAllocationIsRefusedAndKeepsTheStorage) {
  ResourceCheck resources;
  {
    ParserPtr p = makeParser(100);
    unsigned char* storage = RTPParserTestPeer(p.get()).ring();
    LogCapture log;
    EXPECT_EQ(p->allocatePayloadBuffer(200), -1);
    EXPECT_EQ(RTPParserTestPeer(p.get()).ring(), storage);
    EXPECT_EQ(RTPParserTestPeer(p.get()).capacity(), 100u);
    EXPECT_EQ(log.countPrefix("RTPParser:payload buffer of 100 bytes is already allocated"), 1u);
  }
  resources.expectAllReleased();
}

TEST(ParserRing, AppendsWithoutStorageAreDroppedNotCrashed) {
  ParserPtr p = makeParser();
  LogCapture log;
  EXPECT_EQ(feed(p.get(), datagram(1, patternBytes(0, 10))), 0);
  EXPECT_EQ(p->getNumBytesAvailable(), 0);
  EXPECT_EQ(log.count("RTPParser:no payload buffer yet; dropping 10 payload bytes"), 1u);
}

TEST(ParserRing, OffsetsAndPiecesOfTheWrapCases) {
  struct Case {
    const char* what;
    unsigned capacity;
    std::vector<size_t> payloads;
    int64_t head, tail;
  };
  const Case cases[] = {
      {"first payload", 10, {7}, 0, 6},
      {"6 + 6 splits 4 at index 6 and 2 at index 0", 10, {6, 6}, 2, 11},
      {"4 + 6 ends at the end of the storage", 10, {4, 6}, 0, 9},
      {"4 + 6 + 3 restarts at index 0", 10, {4, 6, 3}, 3, 12},
      {"25 bytes into 10: pieces of 10, 10, 5", 10, {25}, 15, 24},
      {"3 + 25 into 10", 10, {3, 25}, 18, 27},
      {"empty payload changes nothing", 10, {6, 0}, 0, 5},
  };
  for (const Case& c : cases) {
    ParserPtr p = makeParser(c.capacity);
    for (size_t n : c.payloads) {
      while (takeSignal(p.get())) {
      }
      pushPattern(p.get(), n);
      EXPECT_TRUE(takeSignal(p.get())) << c.what << ": every append sets the signal";
    }
    RTPParserTestPeer peer(p.get());
    EXPECT_EQ(peer.head(), c.head) << c.what;
    EXPECT_EQ(peer.tail(), c.tail) << c.what;
    EXPECT_EQ(p->getNumBytesAvailable(), c.tail + 1) << c.what;
    // Every byte held sits at its offset mod N.
    EXPECT_EQ(ringBytes(p.get(), c.head, static_cast<size_t>(c.tail - c.head + 1)),
              patternBytes(c.head, static_cast<size_t>(c.tail - c.head + 1)))
        << c.what;
  }
}

TEST(ParserRing, OverwriteTest) {
  struct Case {
    const char* what;
    unsigned capacity;
    int64_t maxRead, tail;
    uint32_t payloadLen;
    bool overwrites;
  };
  const Case cases[] = {
      {"no read completed", 10, -1, 7, 5, false},
      {"nothing written", 10, 3, -1, 5, false},
      {"all read", 10, 7, 7, 9, false},
      {"N=10 r=3 t=7: ends at 2", 10, 3, 7, 5, false},
      {"N=10 r=3 t=7: ends at r", 10, 3, 7, 6, true},
      {"N=10 r=3 t=7: empty payload with unread bytes", 10, 3, 7, 0, true},
      {"N=100 r=50 t=20: ends at 60, past r", 100, 150, 220, 40, true},
      {"N=100 r=50 t=20: ends at 49", 100, 150, 220, 29, false},
      {"a whole ring behind: 1 byte", 10, 5, 15, 1, true},
      {"a whole ring behind: 9 bytes", 10, 5, 15, 9, true},
      // The end index of a payload longer than the ring lands anywhere (here 7 + 14 -> 1,
      // before r) while every unread byte is overwritten.
      {"payload longer than the ring", 10, 3, 7, 14, true},
      {"payload exactly the ring", 10, 3, 7, 10, true},
      {"longer than the ring, nothing unread", 10, 7, 7, 14, false},
  };
  for (const Case& c : cases) {
    ParserPtr p = makeParser(c.capacity);
    if (c.tail >= 0) pushPattern(p.get(), static_cast<size_t>(c.tail + 1));
    RTPParserTestPeer peer(p.get());
    peer.setMaxRead(c.maxRead);
    std::vector<uint8_t> bytes(c.payloadLen);
    rtp_packet r = record(bytes);
    EXPECT_EQ(p->isUnReadDataOverWritten(&r), c.overwrites) << c.what;
  }
  ParserPtr p = makeParser(10);
  EXPECT_FALSE(p->isUnReadDataOverWritten(nullptr));
}

}  // namespace
