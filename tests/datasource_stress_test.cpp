// Several reader threads read through the receiver while its worker fills a small ring from a
// loopback sender: every byte any reader gets must be the stream's byte at that offset.
#include <atomic>
#include <random>
#include <thread>

#include "LogCapture.h"
#include "ResourceCheck.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

constexpr uint64_t kPackets = 20000;
constexpr unsigned kRing = 64 * 1316;  // wraps over 300 times
constexpr int kRandomReaders = 3;

TEST(DataSourceStressTest, ReadersThroughTheReceiverSeeOnlyTheStreamsBytes) {
  DebugPathsInTempDir paths;
  ResourceCheck resources;
  LogCapture quiet(false, false, false);  // refused reads at random places would flood stderr
  {
    SourcePtr s = makeSource();
    ASSERT_EQ(s->setCacheSize(kRing), 0);
    ASSERT_EQ(s->start(), 0);
    ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
    const long long total = static_cast<long long>(kPackets) * kPayload;
    std::atomic<long long> demuxed{0};  // how far the in-order reader has checked
    std::atomic<bool> done{false};
    std::atomic<long long> badBytes{0};
    std::atomic<long long> randomBytes{0};

    // The demuxer: reads everything in order, in uneven chunks.
    std::thread demuxer([&] {
      std::vector<unsigned char> buf(5000);
      long long pos = 0;
      unsigned chunk = 1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (pos < total && std::chrono::steady_clock::now() < deadline) {
        chunk = chunk * 7 % 4999 + 1;
        const unsigned want = static_cast<unsigned>(std::min<long long>(chunk, total - pos));
        long long size = 0;
        if (s->getSize(&size) != 0 || size < pos + want) {
          std::this_thread::yield();
          continue;
        }
        const int got = s->readAt(pos, buf.data(), want);
        for (int i = 0; i < got; ++i) {
          if (buf[static_cast<size_t>(i)] != streamByte(static_cast<uint64_t>(pos + i))) ++badBytes;
        }
        if (got <= 0) break;  // overwritten under the demuxer: the pacing below forbids it
        pos += got;
        demuxed.store(pos, std::memory_order_release);
      }
    });
    // Readers at random places in the held window; they may lose races with the writer (short
    // or empty reads) but must never get a wrong byte.
    std::vector<std::thread> readers;
    for (int r = 0; r < kRandomReaders; ++r) {
      readers.emplace_back([&, r] {
        std::mt19937 rng(static_cast<unsigned>(r + 1));
        std::vector<unsigned char> buf(4096);
        while (!done.load(std::memory_order_acquire)) {
          RTPStatistics st = statsOf(*s);
          if (st.tailOffset < 0) {
            std::this_thread::yield();
            continue;
          }
          const long long low = std::max<long long>(st.headOffset, 0);
          const long long span = st.tailOffset - low + 1;
          const unsigned n = 1 + rng() % 4096;
          const long long at = low + static_cast<long long>(rng() % static_cast<unsigned>(span));
          const int got = s->readAt(at, buf.data(), n);
          for (int i = 0; i < got; ++i) {
            if (buf[static_cast<size_t>(i)] != streamByte(static_cast<uint64_t>(at + i))) {
              ++badBytes;
            }
          }
          randomBytes += got > 0 ? got : 0;
        }
      });
    }

    // The sender keeps at most half a ring ahead of the demuxer and a few datagrams in flight,
    // so the overwrite guard never has to discard and the socket never overflows.
    UdpPeer peer(s->getLocalPort());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint64_t k = 0; k < kPackets && std::chrono::steady_clock::now() < deadline;) {
      const long long ahead = static_cast<long long>(k + 1) * kPayload -
                              demuxed.load(std::memory_order_acquire);
      const int64_t inFlight = static_cast<int64_t>(k) - statsOf(*s).datagramsReceived;
      if (ahead > kRing / 2 || inFlight > 16) {
        std::this_thread::yield();
        continue;
      }
      peer.send(streamPacket(k, 65000));  // the sequence numbers wrap early on
      ++k;
    }
    demuxer.join();
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();

    const RTPStatistics st = statsOf(*s);
    EXPECT_EQ(demuxed.load(), total);
    EXPECT_EQ(badBytes.load(), 0);
    EXPECT_GT(randomBytes.load(), 0);
    EXPECT_EQ(st.bytesReceived, total);
    EXPECT_EQ(st.overwriteDiscards, 0);
    EXPECT_EQ(st.droppedPackets, 0);
  }
  resources.expectAllReleased();
}

}  // namespace
}  // namespace rx_test
