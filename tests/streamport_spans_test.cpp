// Reading the stream in place (PeekSpans, CheckSpans): the spans are the stream's bytes at the
// port's offset, wrap into two where the ring does, keep the writer off them, and report the
// case where it got there first.
#include <algorithm>
#include <vector>

#include "LogCapture.h"
#include "ResourceCheck.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

class StreamPortSpansTest : public ::testing::Test {
 protected:
  DebugPathsInTempDir paths;
  ResourceCheck resources;
};

// Fetching, on a ring of `payloads` packets' payloads.
std::unique_ptr<RTPStreamPort> portWithRing(unsigned payloads) {
  RTPStreamPortOptions options;
  options.cacheSize = payloads * kPayload;
  std::unique_ptr<RTPStreamPort> p(new RTPStreamPort(0, options));
  RTPStreamPortTestPeer(p.get()).shortenReceiveTimeout();
  EXPECT_EQ(p->Start(), 0);
  EXPECT_TRUE(
      waitForState(*RTPStreamPortTestPeer(p.get()).receiver(), RTPDataSource::STATE_FETCHING));
  return p;
}

// The port and its peer once the first `sent` packets are in the ring, nothing read yet.
struct FilledPort {
  std::unique_ptr<RTPStreamPort> port;
  std::unique_ptr<UdpPeer> peer;
};
FilledPort filledPort(unsigned payloads, uint64_t sent) {
  FilledPort f{portWithRing(payloads), nullptr};
  f.peer.reset(new UdpPeer(f.port->GetLocalPort()));
  for (uint64_t k = 0; k < sent; ++k)
    f.peer->send(streamPacket(k));
  long long available = 0;
  EXPECT_TRUE(waitUntil([&] {
    return f.port->GetNumBytesAvailable(&available) == 0 &&
           available == static_cast<long long>(sent * kPayload);
  }));
  return f;
}

std::vector<unsigned char> joined(const RTPStreamSpans& spans) {
  std::vector<unsigned char> out(spans.data[0], spans.data[0] + spans.size[0]);
  if (spans.size[1] > 0)
    out.insert(out.end(), spans.data[1], spans.data[1] + spans.size[1]);
  return out;
}

TEST_F(StreamPortSpansTest, SpansAreTheStreamAtTheOffsetWrappingWhereTheRingDoes) {
  // Four payloads into a ring of three, nothing read yet: the first is overwritten, and the
  // fourth lies at the ring's start.
  FilledPort f = filledPort(3, 4);
  RTPStreamPort* port = f.port.get();
  const std::vector<unsigned char> stream = expectedStream({0, 1, 2, 3});

  const struct {
    const char* name;
    long long offset;
    int size;
    int bytes;       // held from the offset, up to size
    int secondSpan;  // the part past the ring's end
  } cases[] = {
      {"overwritten", 100, 500, 0, 0},
      {"oldest held, inside the ring", kPayload, 500, 500, 0},
      {"up to the ring's end", 2 * kPayload, kPayload, kPayload, 0},
      {"across the ring's end", 2 * kPayload + 100, 2 * kPayload, 2 * kPayload - 100, kPayload},
      {"more asked than held", 3 * kPayload + 16, 10000, kPayload - 16, 0},
      {"not yet received", 4 * kPayload, 100, 0, 0},
      {"nothing asked", kPayload, 0, 0, 0},
  };
  for (const auto& c : cases) {
    long long at = 0;
    ASSERT_EQ(port->Seek(c.offset, 0, &at), 0);
    RTPStreamSpans spans;
    int bytes = -1;
    ASSERT_EQ(port->PeekSpans(c.size, &spans, &bytes), 0) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
    EXPECT_EQ(spans.size[0] + spans.size[1], c.bytes) << c.name;
    EXPECT_EQ(spans.size[1], c.secondSpan) << c.name;
    if (bytes > 0) {
      const std::vector<unsigned char> got = joined(spans);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin() + c.offset)) << c.name;
    }
    bool intact = false;
    EXPECT_EQ(port->CheckSpans(bytes, &intact), 0);
    // The oldest held byte is still the head: every case that got bytes stayed intact.
    EXPECT_EQ(intact, c.offset >= kPayload) << c.name;
    EXPECT_EQ(RTPStreamPortTestPeer(port).currentOffset(), c.offset) << c.name;
  }

  LogCapture log;
  RTPStreamSpans spans;
  int bytes = 0;
  bool intact = false;
  EXPECT_EQ(port->PeekSpans(-1, &spans, &bytes), 1);
  EXPECT_EQ(port->PeekSpans(10, nullptr, &bytes), 1);
  EXPECT_EQ(port->PeekSpans(10, &spans, nullptr), 1);
  EXPECT_EQ(port->CheckSpans(-1, &intact), 1);
  EXPECT_EQ(port->CheckSpans(10, nullptr), 1);
  EXPECT_EQ(log.countPrefix("RTPStreamPort:PeekSpans refused: size -1,"), 1u);
  EXPECT_EQ(log.countPrefix("RTPStreamPort:CheckSpans refused: -1 bytes,"), 1u);
}

TEST_F(StreamPortSpansTest, PeekedBytesAreKeptFromTheWriterUntilChecked) {
  FilledPort f = filledPort(3, 3);
  RTPStreamPort* port = f.port.get();
  UdpPeer& peer = *f.peer;
  const std::vector<unsigned char> stream = expectedStream({0, 1, 2, 3});

  // The bytes before the offset count as read: a fourth payload would overwrite the peeked
  // ones' neighbour, and is refused as for a reader that is too slow.
  long long at = 0;
  ASSERT_EQ(port->Seek(kPayload, 0, &at), 0);
  RTPStreamSpans spans;
  int bytes = 0;
  ASSERT_EQ(port->PeekSpans(2 * kPayload, &spans, &bytes), 0);
  ASSERT_EQ(bytes, 2 * kPayload);
  peer.send(streamPacket(3));
  android::RTPStatistics stats{};
  ASSERT_TRUE(waitUntil([&] {
    port->GetStatistics(&stats);
    return stats.overwriteDiscards == 1;
  }));
  const std::vector<unsigned char> got = joined(spans);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin() + kPayload));
  bool intact = false;
  EXPECT_EQ(port->CheckSpans(bytes, &intact), 0);
  EXPECT_TRUE(intact);

  // Checked, they count as read: the writer may go on over them.
  peer.send(streamPacket(4));
  peer.send(streamPacket(5));
  ASSERT_TRUE(waitUntil([&] {
    port->GetStatistics(&stats);
    return stats.tailOffset >= 4 * kPayload - 1;
  }));
  EXPECT_EQ(stats.overwriteDiscards, 1);
}

TEST_F(StreamPortSpansTest, SpansOverwrittenWhileInUseAreReported) {
  // Before any byte is read the writer is free to overwrite: spans taken then and overtaken
  // must not pass for the stream.
  FilledPort f = filledPort(3, 3);
  RTPStreamPort* port = f.port.get();
  UdpPeer& peer = *f.peer;
  RTPStreamSpans spans;
  int bytes = 0;
  ASSERT_EQ(port->PeekSpans(3 * kPayload, &spans, &bytes), 0);
  ASSERT_EQ(bytes, 3 * kPayload);
  peer.send(streamPacket(3));
  long long available = 0;
  ASSERT_TRUE(waitUntil(
      [&] { return port->GetNumBytesAvailable(&available) == 0 && available == 4 * kPayload; }));
  LogCapture log;
  bool intact = true;
  EXPECT_EQ(port->CheckSpans(bytes, &intact), 0);
  EXPECT_FALSE(intact);
  EXPECT_TRUE(log.contains("RTPStreamPort:bytes at offset 0 were overwritten while in use"));
}

}  // namespace
}  // namespace rx_test
