// The payload ring: storage, appends with their wrap cases, the overwrite test, and both
// writers judged against the stream they wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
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

// The read finds an offset's place with a reciprocal instead of a 64-bit remainder (a library
// call on 32-bit ARM); one short by a quotient would copy the wrong bytes of a long stream.
TEST(ParserRing, ReadIndexIsTheOffsetsRemainderPastFourGiBAndAtTheLargestRings) {
  const uint32_t capacities[] = {1u,          3u,          1316u,       64u * 1316u, 1000003u,
                                 0x7FFFFFFFu, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  std::mt19937_64 rng(7);
  for (uint32_t n : capacities) {
    SCOPED_TRACE("capacity " + std::to_string(n));
    ParserPtr p = makeParser();
    LogCapture quiet;
    MM_Test_FailAllocation(1);  // the size is kept without taking the memory
    p->allocatePayloadBuffer(n);
    MM_Test_FailAllocation(0);
    const uint64_t c = n;
    const uint64_t lastLap = (INT64_MAX / c) * c;
    std::vector<uint64_t> offsets = {0, 1, c - 1, c, c + 1, 2 * c - 1, 0xFFFFFFFFull, 1ull << 32,
                                     (1ull << 32) + 1, ((1ull << 32) / c) * c, 1ull << 40,
                                     lastLap - 1, lastLap, INT64_MAX};
    for (int i = 0; i < 2000; ++i) offsets.push_back(rng() >> 1);
    for (uint64_t x : offsets) {
      ASSERT_EQ(RTPParserTestPeer(p.get()).ringIndexOf(static_cast<int64_t>(x)), x % c) << x;
    }
  }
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
  EXPECT_EQ(feed(p.get(), datagram(2, patternBytes(10, 10))), 0);
  EXPECT_EQ(p->getNumBytesAvailable(), 0);
  EXPECT_EQ(log.count("RTPParser:no payload buffer yet; dropping 10 payload bytes"), 2u);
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

// A payload length that often lands on the edges: empty, to the end of the storage, exactly
// the ring, past it, or the sizes a stream brings.
size_t randomAppendLength(std::mt19937& rng, uint32_t capacity, size_t written) {
  switch (rng() % 8) {
    case 0: return 0;
    case 1: return capacity - written % capacity;
    case 2: return capacity;
    case 3: return rng() % (3 * static_cast<size_t>(capacity)) + 1;
    case 4: return 188;
    case 5: return android::RTP_PAYLOAD_SIZE;
    default: return rng() % std::min<size_t>(capacity, 4 * android::RTP_PAYLOAD_SIZE) + 1;
  }
}

// Mostly full datagrams, some short, now and then an empty or an excess count.
uint32_t randomCommitCount(std::mt19937& rng) {
  const uint32_t pick = static_cast<uint32_t>(rng() % 10);
  if (pick < 5) return android::RTP_PAYLOAD_SIZE;
  if (pick < 8) return static_cast<uint32_t>(rng() % android::RTP_PAYLOAD_SIZE + 1);
  if (pick < 9) return 0;
  return android::RTP_PAYLOAD_SIZE + 1 + static_cast<uint32_t>(rng() % 5000);
}

enum class Writers { kAppends, kCommits, kBoth };

// Appends, direct commits or both in random runs of one seed. After every step (and between
// filling the spans and committing them) the ring holds exactly the newest bytes the rules
// allow, each the stream's own byte. Rings above 64 KiB are read whole some 50 times a run and
// at both ends at every step.
void runRandomWriters(Writers writers, uint32_t capacity, int steps, uint32_t seed) {
  if (writers == Writers::kCommits) {
    // Direct receive alone needs the ring filled a few times to show the held range.
    steps = std::max(steps, static_cast<int>(3 * capacity / android::RTP_PAYLOAD_SIZE + 40));
  }
  const int wholeEvery = capacity <= 65536 ? 1 : std::max(1, steps / 50);
  std::mt19937 rng(seed * 104729u + capacity + 7u * static_cast<uint32_t>(writers));
  ParserPtr p = makeParser(capacity);
  RingOracle ring(p.get(), capacity);
  ASSERT_TRUE(ring.check());
  bool appending = writers != Writers::kCommits;
  for (int step = 0; step < steps; ++step) {
    const std::string where = "writers " + std::to_string(static_cast<int>(writers)) + " N " +
                              std::to_string(capacity) + " seed " + std::to_string(seed) +
                              " step " + std::to_string(step);
    const bool whole = step % wholeEvery == 0 || step == steps - 1;
    // Runs of one writer, so that each fills the ring and takes over from the other.
    if (writers == Writers::kBoth && rng() % 4 == 0) appending = !appending;
    if (appending) {
      ring.append(randomBytes(rng, randomAppendLength(rng, capacity, ring.stream().size())));
    } else {
      ASSERT_TRUE(ring.plan(randomBytes(rng, android::RTP_PAYLOAD_SIZE))) << where;
      ASSERT_TRUE(ring.check(static_cast<uint32_t>(rng()), whole)) << where << " (spans filled)";
      ASSERT_EQ(ring.commit(randomCommitCount(rng)), 0) << where;
    }
    ASSERT_TRUE(ring.check(static_cast<uint32_t>(rng()), whole)) << where;
  }
}

// Once the writers kept the head as a storage index, short commits emptied the ring for good,
// and spans planned after appends landed on index 0, over held bytes.
TEST(ParserRing, HoldsExactlyTheNewestStreamBytesUnderEitherWriterOrBoth) {
  // Each kind of writers stops at its first failure; the others still run.
  auto runSmallRings = [](Writers writers) {
    for (uint32_t capacity : {1316u, 1317u, 2000u, 2632u, 3000u, 4096u}) {
      for (uint32_t seed = 1; seed <= 4; ++seed) {
        ASSERT_NO_FATAL_FAILURE(runRandomWriters(writers, capacity, 300, seed));
      }
    }
    for (uint32_t seed = 1; seed <= 2; ++seed) {
      ASSERT_NO_FATAL_FAILURE(runRandomWriters(writers, 65536, 200, seed));
    }
  };
  for (Writers writers : {Writers::kAppends, Writers::kCommits, Writers::kBoth}) {
    EXPECT_NO_FATAL_FAILURE(runSmallRings(writers));
  }
}

TEST(ParserRing, HoldsExactlyTheNewestStreamBytesInAMultiMiBRing) {
  for (Writers writers : {Writers::kAppends, Writers::kCommits, Writers::kBoth}) {
    EXPECT_NO_FATAL_FAILURE(runRandomWriters(writers, 3u << 20, 60, 1));
  }
}

// The overwrite test by its outcome: it says an append would overwrite a byte not yet read (or
// the last one read) exactly when making that append moves the head past the last byte read.
// An empty payload counts as overwriting whenever unread bytes exist.
TEST(ParserRing, OverwriteTestSaysWhetherTheAppendPassesTheLastByteRead) {
  for (uint32_t capacity : {1u, 2u, 3u, 7u, 10u, 64u, 1316u}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      std::mt19937 rng(seed * 7919u + capacity);
      ParserPtr p = makeParser(capacity);
      RingOracle ring(p.get(), capacity);
      RTPParserTestPeer peer(p.get());
      for (int step = 0; step < 300; ++step) {
        const std::string where = "N " + std::to_string(capacity) + " seed " +
                                  std::to_string(seed) + " step " + std::to_string(step);
        const int64_t tail = peer.tail();
        const int64_t head = peer.head();
        // None, a held byte (the head, the tail, or between), or beyond the tail.
        int64_t maxRead = -1;
        switch (tail < 0 ? 0 : rng() % 5) {
          case 0: break;
          case 1: maxRead = head; break;
          case 2: maxRead = tail; break;
          case 3: maxRead = tail + 1 + static_cast<int64_t>(rng() % 100); break;
          default: maxRead = head + static_cast<int64_t>(rng() % (tail - head + 1)); break;
        }
        peer.setMaxRead(maxRead);
        std::vector<uint8_t> bytes =
            randomBytes(rng, randomAppendLength(rng, capacity, ring.stream().size()));
        rtp_packet r = record(bytes);
        const bool said = p->isUnReadDataOverWritten(&r);
        ring.append(bytes);
        const bool unread = maxRead >= 0 && maxRead < tail;
        EXPECT_EQ(said, unread && (bytes.empty() || peer.head() > maxRead))
            << where << " maxRead " << maxRead << " len " << bytes.size();
        ASSERT_TRUE(ring.check(static_cast<uint32_t>(rng()))) << where;
      }
    }
  }
}

}  // namespace
