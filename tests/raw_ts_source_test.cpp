// Source selection for bare TS and AUTO framing (RTPRawTsSource), on tables of arrivals: which
// sender is taken and when, what probation gives back, and the takeover after a silence.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/RTPRawTsSource.h"

namespace {

using android::RTP_GUESS_RAW_TS;
using android::RTP_GUESS_RTP;
using android::RTPFramingGuess;
using android::RTPRawTsSource;

// The tables show how the verdicts follow one another: a HELD datagram is kept for takeOldest,
// while the datagram that gets PASSED is not itself among those given back.
constexpr RTPRawTsSource::Verdict TAKE = RTPRawTsSource::TAKE;
constexpr RTPRawTsSource::Verdict HELD = RTPRawTsSource::HELD;
constexpr RTPRawTsSource::Verdict PASSED = RTPRawTsSource::PASSED;
constexpr RTPRawTsSource::Verdict FOREIGN = RTPRawTsSource::FOREIGN;

// The storage starts zeroed because the tests compare whole sockaddr_storage objects with memcmp,
// so the bytes that sockaddr_in does not set have to match too.
sockaddr_storage senderOnPort(uint16_t port) {
  sockaddr_storage a{};
  sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&a);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(port);
  return a;
}

// One arrival: sender (a port), kind, time, and the tag its bytes carry.
struct Arrival {
  uint16_t port;
  RTPFramingGuess kind;
  int64_t atMs;
  // Fills the whole datagram and also picks its length, so a datagram given back can be checked
  // from its first byte alone.
  unsigned char tag;
  RTPRawTsSource::Verdict want;
  // Held datagrams dropped by this arrival. In the fifth-candidate case tag 5 pushes out tag 1, so
  // port 1 starts probation again with tag 6, which pushes out tag 2; tags 3, 4, 5 and 6 remain.
  unsigned int discarded = 0;
};

struct Case {
  const char* name;
  // Zero means no takeover, however long the silence. With 2000 and the locked sender last heard
  // at 1 ms, an arrival at 2000 ms is FOREIGN (1999 ms of silence) and one at 2001 ms is HELD: the
  // limit itself counts.
  uint32_t timeoutMs;
  std::vector<Arrival> arrivals;
  // The tags given back by takeOldest after the last PASSED, oldest first.
  std::vector<unsigned char> heldBack;
  // False where RTP datagrams pass without locking the source; lockedPort is then not read.
  bool locked;
  uint16_t lockedPort;
};

TEST(RawTsSourceTest, ArrivalsGiveTheExpectedVerdicts) {
  const Case cases[] = {
      {"a sender is taken on its second datagram, its first given back",
       0,
       {{1, RTP_GUESS_RAW_TS, 0, 1, HELD},
        {1, RTP_GUESS_RAW_TS, 1, 2, PASSED},
        {1, RTP_GUESS_RAW_TS, 2, 3, TAKE}},
       {1},
       true,
       1},
      {"a stray before the sender does not lock; it is given back for refusal",
       0,
       {{9, RTP_GUESS_RAW_TS, 0, 1, HELD},
        {1, RTP_GUESS_RAW_TS, 1, 2, HELD},
        {1, RTP_GUESS_RAW_TS, 2, 3, PASSED}},
       {1, 2},
       true,
       1},
      {"without a timeout another sender is refused after any silence",
       0,
       {{1, RTP_GUESS_RAW_TS, 0, 1, HELD},
        {1, RTP_GUESS_RAW_TS, 1, 2, PASSED},
        {2, RTP_GUESS_RAW_TS, 3600000, 3, FOREIGN},
        {2, RTP_GUESS_RAW_TS, 3600001, 4, FOREIGN},
        {1, RTP_GUESS_RAW_TS, 3600002, 5, TAKE}},
       {1},
       true,
       1},
      {"after the timeout a new sender on probation takes over",
       2000,
       {{1, RTP_GUESS_RAW_TS, 0, 1, HELD},
        {1, RTP_GUESS_RAW_TS, 1, 2, PASSED},
        {2, RTP_GUESS_RAW_TS, 2000, 3, FOREIGN},
        {2, RTP_GUESS_RAW_TS, 2001, 4, HELD},
        {2, RTP_GUESS_RAW_TS, 2002, 5, PASSED},
        {1, RTP_GUESS_RAW_TS, 2003, 6, FOREIGN}},
       {4},
       true,
       2},
      {"the locked sender heard again forgets the candidates of its silence",
       2000,
       {{1, RTP_GUESS_RAW_TS, 0, 1, HELD},
        {1, RTP_GUESS_RAW_TS, 1, 2, PASSED},
        {2, RTP_GUESS_RAW_TS, 5000, 3, HELD},
        {1, RTP_GUESS_RAW_TS, 5001, 4, TAKE, 1},
        {2, RTP_GUESS_RAW_TS, 5002, 5, FOREIGN}},
       {1},
       true,
       1},
      {"a fifth candidate pushes out the stalest",
       0,
       {{1, RTP_GUESS_RAW_TS, 0, 1, HELD},
        {2, RTP_GUESS_RAW_TS, 0, 2, HELD},
        {3, RTP_GUESS_RAW_TS, 0, 3, HELD},
        {4, RTP_GUESS_RAW_TS, 0, 4, HELD},
        {5, RTP_GUESS_RAW_TS, 0, 5, HELD, 1},
        {1, RTP_GUESS_RAW_TS, 0, 6, HELD, 1},
        {1, RTP_GUESS_RAW_TS, 0, 7, PASSED}},
       {3, 4, 5, 6},
       true,
       1},
      {"AUTO: two RTP datagrams of one sender pass without locking a bare TS sender",
       0,
       {{9, RTP_GUESS_RAW_TS, 0, 1, HELD},
        {1, RTP_GUESS_RTP, 1, 2, HELD},
        {1, RTP_GUESS_RAW_TS, 2, 3, HELD},
        {1, RTP_GUESS_RTP, 3, 4, PASSED}},
       {1, 2, 3},
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTPRawTsSource source;
    // Without init the first datagram would pass at once, and the rows that expect HELD would
    // fail.
    ASSERT_TRUE(source.init());
    // The test's own record of when an accepted datagram last came, against which the reported
    // silence is checked.
    int64_t lastHeardMs = 0;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      const Arrival& a = c.arrivals[i];
      SCOPED_TRACE("arrival " + std::to_string(i));
      const sockaddr_storage from = senderOnPort(a.port);
      // One to three blocks of 188 bytes: tag 3 gives 188, tag 1 gives 376, tag 2 gives 564.
      const std::vector<unsigned char> bytes(188 * (1 + a.tag % 3), a.tag);
      // The lock and the sender are copied before the offer, since a takeover replaces both the
      // state and the address they are compared with.
      const bool wasLocked = source.locked();
      const sockaddr_storage before = source.sender();
      // Arrival times go in as microseconds, the timeout as milliseconds.
      const RTPRawTsSource::Decision d =
          source.offer(bytes.data(), static_cast<unsigned>(bytes.size()), &from, a.kind,
                       a.atMs * 1000, c.timeoutMs);
      EXPECT_EQ(d.verdict, a.want);
      EXPECT_EQ(d.discarded, a.discarded);
      // Passing on an unlocked source is a first choice, not a takeover.
      const bool tookOver = d.verdict == PASSED && wasLocked;
      EXPECT_EQ(d.tookOver, tookOver);
      if (tookOver) {
        // Silence runs up to the datagram that passes, not the first one held: passing at 2002 ms
        // after 1 ms gives 2001000. The check must come before lastHeardMs moves.
        EXPECT_EQ(d.silentUs, (a.atMs - lastHeardMs) * 1000);
        EXPECT_EQ(memcmp(&source.previousSender(), &before, sizeof before), 0);
      }
      // HELD and FOREIGN arrivals leave the time alone, as they do not end the locked sender's
      // silence.
      if (d.verdict == TAKE || d.verdict == PASSED)
        lastHeardMs = a.atMs;
      if (d.verdict != PASSED)
        continue;
      std::vector<unsigned char> back;
      RTPRawTsSource::Held held;
      while (source.takeOldest(&held)) {
        // Whole and unchanged: its length and bytes are those of the arrival it was.
        ASSERT_EQ(held.length, 188u * (1 + held.data[0] % 3));
        EXPECT_EQ(held.data[held.length - 1], held.data[0]);
        back.push_back(held.data[0]);
      }
      // The last PASSED of each case gives back what the case says.
      bool lastPassed = true;
      // Earlier passes are drained too, but their tags are not compared: in the takeover case only
      // {4} is, not the {1} of the first lock.
      for (size_t j = i + 1; j < c.arrivals.size(); ++j)
        lastPassed &= c.arrivals[j].want != PASSED;
      if (lastPassed) {
        EXPECT_EQ(back, c.heldBack);
      }
    }
    EXPECT_EQ(source.locked(), c.locked);
    if (c.locked) {
      const sockaddr_storage want = senderOnPort(c.lockedPort);
      EXPECT_EQ(memcmp(&source.sender(), &want, sizeof want), 0);
    }
  }
}

// Without memory to hold a datagram, the first sender is taken at once, as before probation.
TEST(RawTsSourceTest, WithoutMemoryTheFirstDatagramIsTaken) {
  RTPRawTsSource source;  // init() not called
  const sockaddr_storage from = senderOnPort(1);
  const unsigned char bytes[188] = {0x47};
  EXPECT_EQ(source.offer(bytes, sizeof bytes, &from, RTP_GUESS_RAW_TS, 0, 0).verdict, PASSED);
  RTPRawTsSource::Held held;
  // The passing datagram was never stored, so there is nothing to give back.
  EXPECT_FALSE(source.takeOldest(&held));
  EXPECT_TRUE(source.locked());
  // The lock made by the first datagram holds, so the same sender is now simply taken.
  EXPECT_EQ(source.offer(bytes, sizeof bytes, &from, RTP_GUESS_RAW_TS, 1, 0).verdict, TAKE);
}

}  // namespace
