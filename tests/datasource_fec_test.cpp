// FEC reception in the receiver over loopback sockets: media on P, column FEC on P+2 and row
// FEC on P+4 from the test's own sockets. The stream that comes out must be the sent one less
// exactly the packets the received FEC cannot rebuild in theory (the set-based oracle, not the
// decoder), FEC from another host is refused, and bad FEC is counted and said.
#include <random>
#include <set>

#include "FecOracle.h"
#include "FecStreams.h"
#include "LogCapture.h"
#include "ResourceCheck.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

using fec_streams::FecOut;

class DataSourceFecTest : public ::testing::Test {
 protected:
  DebugPathsInTempDir paths;
};

// A UDP socket bound to `address` (any port) sending to 127.0.0.1.
class HostPeer {
 public:
  explicit HostPeer(const char* address) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, address, &self.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0;
  }
  ~HostPeer() { close(fd_); }
  bool bound() const { return bound_; }
  void sendTo(int port, const std::vector<unsigned char>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }

 private:
  int fd_;
  bool bound_;
};

// A started FEC receiver on some port P whose P+2 and P+4 were free.
SourcePtr startFecSource(uint32_t maxWaitMs, int* port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    SourcePtr s = makeSource(0);
    *port = s->getLocalPort();
    if (*port <= 0 || *port > 65535 - 4)
      continue;
    EXPECT_EQ(s->setFecMode(true), 0);
    EXPECT_EQ(s->setFecMaxWait(maxWaitMs), 0);
    if (s->start() == 0)
      return s;
  }
  return nullptr;
}

// Waits until the source holds the n packets sent from `first` less those lost and not
// rebuilt, and checks that it holds exactly their bytes.
void expectStreamLessLost(RTPDataSource& s,
                          size_t n,
                          uint16_t first,
                          const std::set<uint16_t>& lost,
                          const std::set<uint16_t>& rebuilt) {
  std::vector<uint64_t> kept;
  for (size_t k = 0; k < n; ++k) {
    const uint16_t seq = static_cast<uint16_t>(first + k);
    if (!lost.count(seq) || rebuilt.count(seq))
      kept.push_back(k);
  }
  const std::vector<unsigned char> want = expectedStream(kept);
  ASSERT_TRUE(waitUntil([&] {
    return statsOf(s).bytesReceived == static_cast<int64_t>(want.size());
  })) << statsOf(s).bytesReceived / kPayload
      << " packets, want " << kept.size();
  EXPECT_EQ(readWhenThere(s, 0, static_cast<unsigned>(want.size())), want);
}

TEST_F(DataSourceFecTest, StartTakesFecWithRecoveryAndRefusesATakenFecPortAndTcp) {
  LogCapture log(true, false, false);
  {
    SourcePtr s = makeSource(0);
    for (int i = 0; i < 100 && s->getLocalPort() % 2 != 0; ++i)
      s = makeSource(0);  // RTCP on P+1
    ASSERT_EQ(s->setFecMode(true), 0);
    ASSERT_EQ(s->setRecoveryMode(true), 0);
    // Both at once: P+1, P+2 and P+4, recovery then FEC.
    EXPECT_EQ(s->start(), android::RTP_OK);
    EXPECT_EQ(s->stop(), android::RTP_OK);
  }
  {
    int taken = socket(AF_INET, SOCK_DGRAM, 0);  // P+4, taken first
    SourcePtr s = makeSource(0);
    const int port = s->getLocalPort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port + 4));
    if (bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ASSERT_EQ(s->setFecMode(true), 0);
      EXPECT_EQ(s->start(), android::RTP_ERROR);
      EXPECT_TRUE(log.contains("RTPDataSource:start refused: no FEC socket on port " +
                               std::to_string(port + 4)));
    }
    close(taken);
  }
  SourcePtr tcp = makeSource(0, 33, 1);
  EXPECT_EQ(tcp->setFecMode(true), android::RTP_ERROR);
  EXPECT_TRUE(log.contains("RTPDataSource:setFecMode refused: FEC is for UDP"));
  EXPECT_EQ(tcp->setFecMaxWait(0), android::RTP_ERROR);
  EXPECT_TRUE(log.contains("RTPDataSource:setFecMaxWait refused: 0 ms (1 to 10000)"));
}

struct Sweep {
  unsigned columns, rows;
  bool rowFec;
  double rate;  // a burst starts at each packet with this chance
  unsigned burst;
};

// Seeded losses of media and of FEC; the clock stands still while the stream goes, so no gap is
// given up before all of its FEC is in. Then the clock passes the maximum wait: what is left
// is what the FEC on the wire could not rebuild.
TEST_F(DataSourceFecTest, RebuildsExactlyWhatTheMatrixAllows) {
  const Sweep sweeps[] = {
      {5, 5, true, 0.03, 1},
      {10, 10, true, 0.02, 1},
      {20, 5, true, 0.02, 2},
      {10, 10, false, 0.01, 8},
  };
  ResourceCheck resources;
  for (const Sweep& sweep : sweeps) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      FakeClock clock(1000);
      int port = 0;
      SourcePtr s = startFecSource(300, &port);
      ASSERT_NE(s, nullptr);
      const size_t n = 4 * sweep.columns * sweep.rows;
      const uint16_t firstSeq = static_cast<uint16_t>(65000 + seed * 97);
      std::vector<std::vector<uint8_t>> media;
      for (size_t k = 0; k < n; ++k)
        media.push_back(streamPacket(k, firstSeq, kSsrc + seed));
      const std::vector<FecOut> fec =
          fec_streams::fecFor(media, sweep.columns, sweep.rows, sweep.rowFec);
      const std::vector<bool> dropped = fec_oracle::seededDrops(n, sweep.rate, sweep.burst, seed);
      std::mt19937 rng(seed * 31);
      std::set<uint16_t> lost;
      std::vector<std::vector<uint16_t>> groups;
      HostPeer mediaPeer("127.0.0.1");
      HostPeer columnPeer("127.0.0.1");  // FEC leaves from other ports than the media
      HostPeer rowPeer("127.0.0.1");
      int64_t mediaSent = 0, fecSent = 0;
      size_t nextFec = 0;
      for (size_t k = 0; k < n; ++k) {
        if (dropped[k]) {
          lost.insert(static_cast<uint16_t>(firstSeq + k));
        } else {
          mediaPeer.sendTo(port, media[k]);
          ++mediaSent;
        }
        for (; nextFec < fec.size() && fec[nextFec].afterIndex == k; ++nextFec) {
          if (rng() % 20 == 0)
            continue;  // 5 % of the FEC lost too
          groups.push_back(fec_streams::protectedBy(fec[nextFec].bytes));
          (fec[nextFec].row ? rowPeer : columnPeer)
              .sendTo(port + (fec[nextFec].row ? 4 : 2), fec[nextFec].bytes);
          ++fecSent;
        }
        // In steps the receive buffers hold, waiting for the worker to take them.
        if (k % 25 == 24 || k + 1 == n) {
          ASSERT_TRUE(waitUntil([&] {
            const RTPStatistics st = statsOf(*s);
            return st.datagramsReceived == mediaSent && st.fecPacketsReceived == fecSent;
          })) << "the worker did not take what was sent: "
              << statsOf(*s).datagramsReceived << "/" << mediaSent << " "
              << statsOf(*s).fecPacketsReceived << "/" << fecSent;
        }
      }
      const std::set<uint16_t> rebuilt = fec_oracle::recoverable(groups, lost);
      clock.advance(400);  // past the maximum wait: the unrecoverable gaps go
      ASSERT_NO_FATAL_FAILURE(expectStreamLessLost(*s, n, firstSeq, lost, rebuilt))
          << "L " << sweep.columns << " D " << sweep.rows << " seed " << seed;
      const RTPStatistics st = statsOf(*s);
      const std::string where = "L " + std::to_string(sweep.columns) + " D " +
                                std::to_string(sweep.rows) + " seed " + std::to_string(seed);
      // Every packet the FEC allows, and more only where a FEC packet overtook media on the
      // loopback (a loaded machine's loopback reorders across sockets): its original then
      // comes as a copy of the rebuilt one.
      const int64_t extra =
          st.fecRecoveredByColumn + st.fecRecoveredByRow - static_cast<int64_t>(rebuilt.size());
      EXPECT_GE(extra, 0) << where;
      EXPECT_EQ(st.duplicates, extra) << where;
      EXPECT_EQ(st.lost, static_cast<int64_t>(lost.size() - rebuilt.size())) << where;
      EXPECT_EQ(st.late + st.fecPacketsInvalid, 0) << where;
      EXPECT_EQ(st.fecColumns, sweep.columns) << where;
      EXPECT_EQ(st.fecRows, sweep.rows) << where;
      if (!sweep.rowFec) {
        EXPECT_EQ(st.fecRecoveredByRow, 0) << where;
      }
      s->stop();
      ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
    }
  }
  resources.expectAllReleased();
}

// A sender whose FEC leaves from a thread of its own lets it trail the media in a burst: here
// by 500 packets, 50 ms at the burst's 100 µs a packet, more than the time-based wait and two
// decoder windows of old. Fault guarded: the receiver gave up such gaps (or lost the packets
// from its window) before their FEC came, though the matrix could rebuild them.
TEST_F(DataSourceFecTest, FecTrailingItsMediaByHundredsOfPacketsStillRebuilds) {
  constexpr size_t kLag = 500;
  constexpr unsigned kColumns = 10, kRows = 10;
  FakeClock clock(1000);
  int port = 0;
  SourcePtr s = startFecSource(300, &port);
  ASSERT_NE(s, nullptr);
  const size_t n = 12 * kColumns * kRows;
  std::vector<std::vector<uint8_t>> media;
  constexpr uint16_t kFirst = 64900;  // across the wrap
  for (size_t k = 0; k < n; ++k)
    media.push_back(streamPacket(k, kFirst));
  const std::vector<FecOut> fec = fec_streams::fecFor(media, kColumns, kRows, true);
  const std::vector<bool> dropped = fec_oracle::seededDrops(n, 0.02, 1, 7);
  std::set<uint16_t> lost;
  std::vector<std::vector<uint16_t>> groups;
  for (const FecOut& f : fec)
    groups.push_back(fec_streams::protectedBy(f.bytes));
  HostPeer mediaPeer("127.0.0.1"), columnPeer("127.0.0.1"), rowPeer("127.0.0.1");
  int64_t mediaSent = 0, fecSent = 0;
  size_t nextFec = 0;
  for (size_t k = 0; k < n + kLag; ++k) {
    if (k < n && dropped[k]) {
      lost.insert(static_cast<uint16_t>(kFirst + k));
    } else if (k < n) {
      mediaPeer.sendTo(port, media[k]);
      ++mediaSent;
    }
    for (; nextFec < fec.size() && fec[nextFec].afterIndex + kLag <= k; ++nextFec) {
      (fec[nextFec].row ? rowPeer : columnPeer)
          .sendTo(port + (fec[nextFec].row ? 4 : 2), fec[nextFec].bytes);
      ++fecSent;
    }
    if (k % 25 == 24) {
      ASSERT_TRUE(waitUntil([&] {
        const RTPStatistics st = statsOf(*s);
        return st.datagramsReceived == mediaSent && st.fecPacketsReceived == fecSent;
      }));
      MM_Test_AdvanceClockUs(2500);
    }
  }
  ASSERT_EQ(nextFec, fec.size());
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).fecPacketsReceived == fecSent; }));
  const std::set<uint16_t> rebuilt = fec_oracle::recoverable(groups, lost);
  ASSERT_GE(lost.size(), 10u);
  clock.advance(400);  // past the maximum wait: what is left goes
  ASSERT_NO_FATAL_FAILURE(expectStreamLessLost(*s, n, kFirst, lost, rebuilt));
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.lost, static_cast<int64_t>(lost.size() - rebuilt.size()));
  EXPECT_EQ(st.late, 0);
}

TEST_F(DataSourceFecTest, TakesFecOnlyFromTheStreamsHostAndCountsBadFec) {
  LogCapture log(true, false, false);
  FakeClock clock(1000);
  int port = 0;
  SourcePtr s = startFecSource(5000, &port);
  ASSERT_NE(s, nullptr);
  HostPeer other("127.0.0.2");
  if (!other.bound())
    GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  const size_t n = 16;
  std::vector<std::vector<uint8_t>> media;
  for (size_t k = 0; k < n; ++k)
    media.push_back(streamPacket(k));
  const std::vector<FecOut> fec = fec_streams::fecFor(media, 4, 4, true);
  HostPeer mediaPeer("127.0.0.1");
  HostPeer fecPeer("127.0.0.1");
  // FEC before any media: no source to check it against.
  fecPeer.sendTo(port + 2, fec[0].bytes);
  ASSERT_TRUE(waitUntil([&] {
    return log.contains("RTPParser:Dropping a FEC packet: no media source is locked yet");
  }));
  // 100 packets a second: before any FEC is known, the wait the rate gives a gap (for the
  // largest matrix) outlasts the second the log's limit takes below.
  int64_t sent = 0;
  for (size_t k = 0; k < n; ++k) {
    clock.advance(10);
    if (k == 5)
      continue;
    mediaPeer.sendTo(port, media[k]);
    ++sent;
    ASSERT_TRUE(waitUntil([&] { return statsOf(*s).datagramsReceived == sent; }));
  }
  // Packet 5's column FEC (column 1) from another host, then corrupted from the right one: its
  // E bit cleared, and a row FEC on the column port.
  const FecOut* column1 = nullptr;
  const FecOut* row0 = nullptr;
  for (const FecOut& f : fec) {
    const std::vector<uint16_t> covers = fec_streams::protectedBy(f.bytes);
    if (!f.row && covers[0] == 101)
      column1 = &f;
    if (f.row && covers[0] == 100)
      row0 = &f;
  }
  ASSERT_NE(column1, nullptr);
  ASSERT_NE(row0, nullptr);
  other.sendTo(port + 2, column1->bytes);
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).foreignSenderPackets == 1; }));
  // Counted before it is said: the line may follow the count.
  EXPECT_TRUE(waitUntil([&] {
    return log.contains(
        "RTPParser:Dropping a FEC packet from another host than the stream's sender");
  }));
  std::vector<uint8_t> bad = column1->bytes;
  bad[16] &= 0x7f;
  fecPeer.sendTo(port + 2, bad);
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).fecPacketsInvalid == 1; }));
  clock.advance(1100);  // past the refusals' rate limit, well inside the wait
  fecPeer.sendTo(port + 2, row0->bytes);
  ASSERT_TRUE(waitUntil([&] { return statsOf(*s).fecPacketsInvalid == 2; }));
  EXPECT_EQ(statsOf(*s).bytesReceived, 5 * static_cast<int64_t>(kPayload)) << "the gap holds";
  // Then the right one: the stream is whole.
  fecPeer.sendTo(port + 2, column1->bytes);
  std::vector<uint64_t> all;
  for (uint64_t k = 0; k < n; ++k)
    all.push_back(k);
  const std::vector<unsigned char> want = expectedStream(all);
  EXPECT_EQ(readWhenThere(*s, 0, static_cast<unsigned>(want.size())), want);
  const RTPStatistics st = statsOf(*s);
  EXPECT_EQ(st.fecRecoveredByColumn, 1);
  EXPECT_EQ(st.lost, 0);
  EXPECT_EQ(st.fecPacketsReceived, 3);  // the foreign and the early one not among them
  EXPECT_TRUE(log.contains("RTPFec:Refusing FEC packet (SNBase 100): row FEC on the column port"));
  EXPECT_EQ(log.countPrefix("RTPFec:Refusing FEC packet: "), 1u);
  s->stop();
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
}

}  // namespace
}  // namespace rx_test
