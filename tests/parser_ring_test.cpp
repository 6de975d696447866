// The payload ring: storage, appends with their wrap cases, and the overwrite test.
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

// The ring's writers and overwrite test as first written, with % everywhere: the reference for
// the parser, which keeps storage indices instead of dividing stream offsets.
struct ModuloRing {
  explicit ModuloRing(uint32_t n) : capacity(n), storage(n) {}

  int64_t capacity;
  std::vector<uint8_t> storage;
  int64_t head = -1, tail = -1;
  int64_t pos1 = -1, pos2 = -1;  // direct-receive spans
  uint32_t len1 = 0, len2 = 0;

  void push(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const int64_t index = (tail + 1) % capacity;
      const int64_t piece =
          std::min<int64_t>(static_cast<int64_t>(bytes.size() - done), capacity - index);
      if (head == -1) {
        head = 0;
      } else if (head % capacity == index) {
        head += piece;
      }
      std::copy(bytes.begin() + static_cast<long>(done),
                bytes.begin() + static_cast<long>(done + piece), storage.begin() + index);
      tail += piece;
      done += static_cast<size_t>(piece);
    }
  }
  void handOutSpans() {
    if (pos1 != -1) return;
    pos1 = 0;
    len1 = android::RTP_PAYLOAD_SIZE;
  }
  void commit(uint32_t len) {
    if (len == 0 || pos1 == -1) return;
    len = std::min(len, len1 + len2);
    tail += len;
    const int64_t next = (tail + 1) % capacity;
    pos1 = next;
    len1 = static_cast<uint32_t>(std::min<int64_t>(capacity - next, android::RTP_PAYLOAD_SIZE));
    len2 = android::RTP_PAYLOAD_SIZE - len1;
    pos2 = len2 != 0 ? (next + len1) % capacity : -1;
    if (head == -1) head = 0;
    if (tail >= capacity) {
      head += android::RTP_PAYLOAD_SIZE;
    } else if (capacity - 1 - tail < android::RTP_PAYLOAD_SIZE) {
      head += android::RTP_PAYLOAD_SIZE - (capacity - 1 - tail);
    }
    if (head > tail + 1) head = tail + 1;
  }
  // By meaning, not by index: appending len bytes reaches the last byte read, or a byte not
  // yet read, when the newest byte would then lie a whole ring (or more) past the last read.
  // An empty payload counts as overwriting whenever unread bytes exist.
  bool overwrites(int64_t maxRead, uint32_t len) const {
    if (maxRead < 0 || tail < 0 || maxRead >= tail) return false;
    if (len == 0) return true;
    return tail + static_cast<int64_t>(len) - maxRead >= capacity;
  }
};

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A payload length that often lands on the edges: empty, to the end of the storage, exactly
// the ring, past it.
size_t randomPayloadLength(std::mt19937& rng, const ModuloRing& m) {
  const int64_t toEnd = m.capacity - (m.tail + 1) % m.capacity;
  switch (rng() % 6) {
    case 0: return 0;
    case 1: return static_cast<size_t>(toEnd);
    case 2: return static_cast<size_t>(m.capacity);
    case 3: return static_cast<size_t>(rng() % (3 * m.capacity) + 1);
    default: return static_cast<size_t>(rng() % m.capacity + 1);
  }
}

// A read mark around the tail: none, at it, up to three rings behind, beyond it, and at the
// storage's first and last index or exactly a ring behind.
int64_t randomMaxRead(std::mt19937& rng, const ModuloRing& m) {
  const int64_t k = static_cast<int64_t>(rng() % (3 * m.capacity)) + 1;
  const int64_t atIndex0 = m.tail - m.tail % m.capacity;
  switch (rng() % 9) {
    case 0: return -1;
    case 1: return m.tail;
    case 2: return m.tail + k;
    case 3: return 1000000000000 + k;
    case 4: return atIndex0;
    case 5: return std::max<int64_t>(atIndex0 - 1, 0);
    case 6: return std::max<int64_t>(m.tail - m.capacity, 0);
    default: return std::max<int64_t>(m.tail - k, 0);
  }
}

// Offsets, storage and the overwrite test of the parser against the model, in its state now.
void expectSameAsModel(RTPParser* p, const ModuloRing& m, std::mt19937& rng,
                       const std::string& where) {
  RTPParserTestPeer peer(p);
  ASSERT_EQ(peer.head(), m.head) << where;
  ASSERT_EQ(peer.tail(), m.tail) << where;
  ASSERT_EQ(0, memcmp(peer.ring(), m.storage.data(), m.storage.size())) << where;
  // Several lengths per mark, and a mark seen again, so a stale remembered index shows.
  for (int i = 0; i < 4; ++i) {
    const int64_t maxRead = i == 3 ? peer.maxRead() : randomMaxRead(rng, m);
    peer.setMaxRead(maxRead);
    for (int j = 0; j < 3; ++j) {
      const uint32_t len = static_cast<uint32_t>(rng() % (2 * m.capacity + 1));
      std::vector<uint8_t> bytes(len);
      rtp_packet r = record(bytes);
      ASSERT_EQ(p->isUnReadDataOverWritten(&r), m.overwrites(maxRead, len))
          << where << " maxRead " << maxRead << " len " << len;
    }
  }
}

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

// Appends of random lengths, wrap edges included: offsets, every storage byte and the
// overwrite test equal the model's with % after each one.
TEST(ParserRing, AppendsAndOverwriteTestMatchTheModuloModel) {
  for (uint32_t capacity : {1u, 2u, 3u, 7u, 10u, 64u, 100u}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      std::mt19937 rng(seed * 7919u + capacity);
      ParserPtr p = makeParser(capacity);
      ModuloRing model(capacity);
      memset(RTPParserTestPeer(p.get()).ring(), 0, capacity);  // as the model's storage
      for (int step = 0; step < 300; ++step) {
        std::vector<uint8_t> bytes = randomBytes(rng, randomPayloadLength(rng, model));
        rtp_packet r = record(bytes);
        p->pushPayload(&r);
        model.push(bytes);
        expectSameAsModel(p.get(), model, rng,
                          "N " + std::to_string(capacity) + " seed " + std::to_string(seed) +
                              " step " + std::to_string(step));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The direct-receive commit is a second writer of the same ring: it moves the head before the
// ring fills. Commits and appends in any mix keep offsets, spans and storage as the model's.
TEST(ParserRing, DirectCommitsMixedWithAppendsMatchTheModuloModel) {
  for (uint32_t capacity : {1316u, 1317u, 2000u, 2632u, 3000u, 5000u}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      std::mt19937 rng(seed * 104729u + capacity);
      ParserPtr p = makeParser(capacity);
      RTPParserTestPeer peer(p.get());
      ModuloRing model(capacity);
      memset(peer.ring(), 0, capacity);  // as the model's storage
      for (int step = 0; step < 300; ++step) {
        const std::string where = "N " + std::to_string(capacity) + " seed " +
                                  std::to_string(seed) + " step " + std::to_string(step);
        if (rng() % 3 == 0) {
          std::vector<uint8_t> bytes = randomBytes(rng, randomPayloadLength(rng, model));
          rtp_packet r = record(bytes);
          p->pushPayload(&r);
          model.push(bytes);
        } else {
          unsigned char* p1 = nullptr;
          unsigned char* p2 = nullptr;
          long l1 = 0, l2 = 0;
          ASSERT_EQ(p->getRecvDataPositions(&p1, &l1, &p2, &l2), 0) << where;
          model.handOutSpans();
          ASSERT_EQ(p1 - peer.ring(), model.pos1) << where;
          ASSERT_EQ(l1, static_cast<long>(model.len1)) << where;
          ASSERT_EQ(p2 == nullptr ? -1 : p2 - peer.ring(), model.pos2) << where;
          ASSERT_EQ(l2, static_cast<long>(model.len2)) << where;
          // Mostly full datagrams, some short, now and then an empty or an excess count.
          const uint32_t pick = static_cast<uint32_t>(rng() % 10);
          const uint32_t count = pick < 5   ? android::RTP_PAYLOAD_SIZE
                                 : pick < 8 ? static_cast<uint32_t>(rng() % 1316 + 1)
                                 : pick < 9 ? 0
                                            : android::RTP_PAYLOAD_SIZE + 50;
          const std::vector<uint8_t> bytes = randomBytes(rng, model.len1 + model.len2);
          memcpy(p1, bytes.data(), model.len1);
          if (model.len2 != 0) memcpy(p2, bytes.data() + model.len1, model.len2);
          std::copy(bytes.begin(), bytes.begin() + model.len1,
                    model.storage.begin() + model.pos1);
          if (model.len2 != 0) {
            std::copy(bytes.begin() + model.len1, bytes.end(), model.storage.begin() + model.pos2);
          }
          ASSERT_EQ(p->processRecvDataVector(count), 0) << where;
          model.commit(count);
        }
        expectSameAsModel(p.get(), model, rng, where);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
