// The direct-receive path: span planning, the head rule, refusals and clamping.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;

struct Spans {
  unsigned char* p1 = nullptr;
  long l1 = -1;
  unsigned char* p2 = nullptr;
  long l2 = -1;
};

Spans spans(RTPParser* p) {
  Spans s;
  EXPECT_EQ(p->getRecvDataPositions(&s.p1, &s.l1, &s.p2, &s.l2), 0);
  return s;
}

// Receives n pattern bytes into the spans handed out, as a scatter receive would.
void receive(RTPParser* p, unsigned n) {
  Spans s = spans(p);
  std::vector<uint8_t> bytes = patternBytes(p->getNumBytesAvailable(), n);
  const unsigned first = n < static_cast<unsigned>(s.l1) ? n : static_cast<unsigned>(s.l1);
  memcpy(s.p1, bytes.data(), first);
  if (n > first) memcpy(s.p2, bytes.data() + first, n - first);
  EXPECT_EQ(p->processRecvDataVector(n), 0);
}

TEST(ParserDirect, FirstSpanIsIndexZeroAndRepeatsUntilCommitted) {
  ParserPtr p = makeParser(3000);
  RTPParserTestPeer peer(p.get());
  for (int i = 0; i < 2; ++i) {
    Spans s = spans(p.get());
    EXPECT_EQ(s.p1, peer.ring());
    EXPECT_EQ(s.l1, 1316);
    EXPECT_EQ(s.p2, nullptr);
    EXPECT_EQ(s.l2, 0);
  }
}

TEST(ParserDirect, SpansAndHeadOverCommitsOf1316WithN3000) {
  struct Step {
    int64_t tail, head;
    long pos1, len1, pos2, len2;  // pos2 -1: no second span
  };
  const Step steps[] = {
      {1315, 0, 1316, 1316, -1, 0},
      {2631, 948, 2632, 368, 0, 948},
      {3947, 2264, 948, 1316, -1, 0},
      {5263, 3580, 2264, 736, 0, 580},
  };
  ParserPtr p = makeParser(3000);
  RTPParserTestPeer peer(p.get());
  int64_t commit = 0;
  for (const Step& st : steps) {
    ++commit;
    receive(p.get(), 1316);
    EXPECT_TRUE(takeSignal(p.get())) << commit;
    EXPECT_EQ(peer.tail(), st.tail) << commit;
    EXPECT_EQ(peer.head(), st.head) << commit;
    Spans s = spans(p.get());
    EXPECT_EQ(s.p1 - peer.ring(), st.pos1) << commit;
    EXPECT_EQ(s.l1, st.len1) << commit;
    if (st.pos2 < 0) {
      EXPECT_EQ(s.p2, nullptr) << commit;
    } else {
      EXPECT_EQ(s.p2 - peer.ring(), st.pos2) << commit;
    }
    EXPECT_EQ(s.l2, st.len2) << commit;
    // What is held reads back as the stream.
    std::vector<uint8_t> out(static_cast<size_t>(st.tail - st.head + 1));
    EXPECT_EQ(p->read(st.head, out.data(), static_cast<unsigned>(out.size())),
              static_cast<int>(out.size()));
    EXPECT_EQ(out, patternBytes(st.head, out.size())) << commit;
  }
}

TEST(ParserDirect, HeadMovesOnlyWhenLessThanADatagramIsLeft) {
  struct Case {
    unsigned capacity;
    std::vector<unsigned> commits;
    int64_t head;
  };
  const Case cases[] = {
      {1316 * 3, {1316, 1316}, 0},  // exactly 1316 left: head stays
      {1316 * 3 - 1, {1316, 1316}, 1},  // 1315 left: moves by 1
      // The first commit also keeps the next spans out of the held range: with N = 2000 they
      // cover indices 1316..1999 and 0..631, so offsets 0..631 are gone.
      {2000, {1316}, 632},
      {2632, {1316}, 0},  // the next 1316 bytes fit after the first datagram
      // A ring of one datagram holds nothing between commits: all of it is planned.
      {1316, {1316, 1316}, 2632},
      // Once filled, a short commit moves the head only by the bytes it adds.
      {3000, {1316, 1316, 1316, 100}, 2364},
      {3000, {1316, 1316, 1316, 100, 1}, 2365},
  };
  for (const Case& c : cases) {
    ParserPtr p = makeParser(c.capacity);
    for (unsigned n : c.commits) receive(p.get(), n);
    RTPParserTestPeer peer(p.get());
    EXPECT_EQ(peer.head(), c.head) << c.capacity;
    EXPECT_LE(peer.head(), peer.tail() + 1) << c.capacity;
  }
}

// Sequences that went wrong while the writers kept the head's storage index, each step checked
// against the stream: a short commit on a filled ring moved the head a whole datagram, so the
// held range shrank for good, and the writers misjudged each other's head and tail.
TEST(ParserDirect, ShortCommitsAndMixedWritersKeepTheHeldRangeExact) {
  struct Op {
    char kind;  // 'r': receive and commit n, 'a': append n
    uint32_t n;
    int times;
  };
  struct Case {
    const char* fault;
    uint32_t capacity;
    std::vector<Op> ops;
    int checkEvery;
  };
  const Case cases[] = {
      {"two 1-byte commits emptied a filled 3000-byte ring, and it stayed empty",
       3000, {{'r', 1316, 3}, {'r', 1, 2}, {'r', 1316, 100}}, 1},
      {"one 188-byte datagram in ten emptied a 10 MiB ring",
       10u << 20, {{'r', 1316, 7968}, {'r', 188, 1}, {'r', 1316, 9}, {'r', 188, 1}, {'r', 1316, 9}},
       500},
      {"after direct commits, appends claimed 3100 bytes in a 3000-byte ring",
       3000, {{'r', 1316, 2}, {'a', 100, 1}, {'a', 1316, 1}}, 1},
      {"after an append the first spans went to index 0, over the held bytes",
       3000, {{'a', 100, 1}, {'r', 1316, 1}}, 1},
      {"appends that fill the ring, then direct receive takes over and hands back",
       3000, {{'a', 2999, 1}, {'r', 700, 3}, {'a', 1, 1}, {'r', 1316, 2}, {'a', 5000, 1}}, 1},
  };
  // A lambda, so that a failed step ends only its own case.
  auto run = [](const Case& c) {
    std::mt19937 rng(c.capacity);
    ParserPtr p = makeParser(c.capacity);
    RingOracle ring(p.get(), c.capacity);
    int done = 0;
    for (const Op& op : c.ops) {
      for (int i = 0; i < op.times; ++i) {
        if (op.kind == 'a') {
          ring.append(patternBytes(static_cast<int64_t>(ring.stream().size()), op.n));
        } else {
          // Noise in the spans: the bytes past the count must never be counted as held.
          ASSERT_TRUE(ring.plan(randomBytes(rng, 1316))) << c.fault;
          ASSERT_EQ(ring.commit(op.n), 0) << c.fault;
        }
        if (++done % c.checkEvery == 0) {
          ASSERT_TRUE(ring.check(static_cast<uint32_t>(done))) << c.fault << " op " << done;
        }
      }
    }
    ASSERT_TRUE(ring.check()) << c.fault;
  };
  for (const Case& c : cases) run(c);
}

// Spans handed out before an append point at bytes the append has filled since.
TEST(ParserDirect, CommitAfterAnAppendToItsSpansIsRefused) {
  ParserPtr p = makeParser(3000);
  spans(p.get());
  pushPattern(p.get(), 10);
  LogCapture log;
  EXPECT_EQ(p->processRecvDataVector(1316), -1);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"RTPParser:processRecvDataVector() refused: "
                                                  "the ring was appended to after the spans "
                                                  "were handed out"});
  RTPParserTestPeer peer(p.get());
  EXPECT_EQ(peer.tail(), 9);
  // Fresh spans follow the append.
  receive(p.get(), 1316);
  EXPECT_EQ(peer.tail(), 1325);
  EXPECT_EQ(ringBytes(p.get(), 0, 1326), patternBytes(0, 1326));
}

TEST(ParserDirect, ZeroCountOnlyPrints) {
  ParserPtr p = makeParser(3000);
  spans(p.get());
  LogCapture log;
  EXPECT_EQ(p->processRecvDataVector(0), 0);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"RTPParser:No data recevived. Nothing to process"});
  EXPECT_EQ(RTPParserTestPeer(p.get()).tail(), -1);
  EXPECT_FALSE(takeSignal(p.get()));
}

// Without storage the spans pointed nowhere and a commit divided by 0.
TEST(ParserDirect, RefusedWithoutStorageOrWithARingBelowOneDatagram) {
  struct Case {
    unsigned capacity;
    int status;
    const char* reason;
  };
  const Case cases[] = {{0, -19, "the ring has no storage yet"},
                        {1315, -1, "the ring is smaller than one 1316-byte datagram"}};
  for (const Case& c : cases) {
    ParserPtr p = makeParser(c.capacity);
    LogCapture log;
    Spans s;
    EXPECT_EQ(p->getRecvDataPositions(&s.p1, &s.l1, &s.p2, &s.l2), c.status);
    EXPECT_EQ(s.p1, nullptr);
    EXPECT_EQ(s.l1, 0);
    EXPECT_EQ(p->processRecvDataVector(1316), c.status);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  std::string("RTPParser:getRecvDataPositions() refused: ") + c.reason,
                  std::string("RTPParser:processRecvDataVector() refused: ") + c.reason}));
    EXPECT_EQ(p->getNumBytesAvailable(), 0);
  }
  ParserPtr p = makeParser(3000);
  LogCapture log;
  EXPECT_EQ(p->processRecvDataVector(10), -1);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"RTPParser:processRecvDataVector() refused: "
                                                  "no spans were handed out yet"});
}

// A count beyond the spans made tailOffset cover bytes that never arrived.
TEST(ParserDirect, CommitLargerThanTheSpansIsClamped) {
  ParserPtr p = makeParser(3000);
  spans(p.get());
  LogCapture log;
  EXPECT_EQ(p->processRecvDataVector(5000), 0);
  EXPECT_EQ(RTPParserTestPeer(p.get()).tail(), 1315);
  EXPECT_EQ(log.count("RTPParser:processRecvDataVector() count 5000 is more than the 1316 bytes "
                      "handed out; taking 1316"),
            1u);
}

TEST(ParserDirect, DumpGetsTheWholeSpansEvenForShortCommits) {
  const std::string dir = debugDir();
  std::ofstream((dir + "/dumpenable").c_str()) << "";
  {
    ParserPtr p = makeParser(3000);
    receive(p.get(), 1316);
    receive(p.get(), 100);  // writes the 1316 bytes handed out at index 1316
  }
  remove((dir + "/dumpenable").c_str());
  std::ifstream in(dir + "/rtpdump.ts", std::ios::binary);
  const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(dump.size(), 2u * 1316);
  const std::vector<uint8_t> expected = patternBytes(0, 1416);
  EXPECT_EQ(std::vector<uint8_t>(dump.begin(), dump.begin() + 1416), expected);
}

TEST(ParserDirect, BlockedReaderWakesOnTheCommitThatCoversIt) {
  MM_Test_UseFakeClock(true);
  ParserPtr p = makeParser(3000);
  receive(p.get(), 1316);
  std::vector<uint8_t> out(10);
  int got = -1;
  std::thread reader([&] { got = p->read(1316, out.data(), 10); });
  ASSERT_TRUE(MM_Test_WaitForBlockedWaiter(10000));
  receive(p.get(), 1316);
  reader.join();
  MM_Test_UseFakeClock(false);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(out, patternBytes(1316, 10));
}

}  // namespace
