// Datagrams this host dropped (the socket's receive buffer was full), counted apart from the
// network's loss, and the receive buffer the kernel granted against the one asked for.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "datasource_test_support.h"
#include "io/RTPBatchReceive.h"
#include "io/RTPHostDrops.h"
#include "mm_socket.h"

namespace {

using namespace rx_test;
using android::RTPBatchReceive;
using android::RTPHostDrops;

constexpr int kSmallBuffer = 65536;  // holds a few dozen 1328-byte datagrams
constexpr uint64_t kBurst = 300;

int rmemMax() {
  int bytes = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> bytes;
  return bytes;
}

// Whether this process may pass rmem_max (CAP_NET_ADMIN), tried on a socket of its own.
bool canForceReceiveBuffer() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int bytes = 4096;
  const bool can = setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
  close(fd);
  return can;
}

// The kernel's drop count on a UDP socket; an emulator (qemu-user) may not pass it through.
bool dropCountAvailable() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const bool ok = fd >= 0 && MM_Socket_EnableDropCount(fd) == 0;
  if (fd >= 0)
    ::close(fd);
  return ok;
}

#define SKIP_WITHOUT_DROP_COUNT()                                                  \
  do {                                                                             \
    if (!dropCountAvailable())                                                     \
      GTEST_SKIP() << "this system gives no SO_RXQ_OVFL count (qemu-user does not)"; \
  } while (0)

bool socketEmpty(int fd) {
  int pending = 0;
  return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
}

// Guards against socket-buffer drops passing for network loss: the kernel dropped most of a
// burst sent before the receiver read its socket, and the receiver counted them only as lost.
// The burst fills the socket before the start (nothing reads it yet); once the worker has
// emptied it, one more packet carries the kernel's count. Batches of one and of 32 take the
// one-datagram and the batched receive.
TEST(DataSourceHostDropsTest, SocketBufferDropsAreCountedApartFromTheNetworksLoss) {
  SKIP_WITHOUT_DROP_COUNT();
  for (unsigned batch : {1u, 32u}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    SourcePtr s = makeSource();
    // No idle read of the count comes in the test's time: the packet's own count is the one.
    RTPDataSourceTestPeer(s.get()).setReceiveTimeoutMs(60000);
    RTPDataSourceTestPeer(s.get()).reapplySocketTimeout();
    ASSERT_EQ(s->setReceiveBatch(batch), 0);
    ASSERT_EQ(s->setReceiveBufferSize(kSmallBuffer), 0);
    UdpPeer sender(s->getLocalPort());
    for (uint64_t k = 0; k < kBurst; ++k)
      sender.send(streamPacket(k));
    ASSERT_EQ(s->start(), 0);
    const int fd = RTPDataSourceTestPeer(s.get()).socketFd();
    ASSERT_TRUE(waitUntil([&] { return statsOf(*s).datagramsReceived > 0 && socketEmpty(fd); }));
    sender.send(streamPacket(kBurst));
    ASSERT_TRUE(waitUntil([&] { return statsOf(*s).hostDroppedPackets > 0; }));
    const int64_t sent = static_cast<int64_t>(kBurst) + 1;
    const RTPStatistics live = statsOf(*s);
    EXPECT_EQ(live.hostDroppedPackets, sent - live.datagramsReceived);
    s->stop();
    ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));

    const RTPStatistics st = statsOf(*s);
    EXPECT_EQ(st.hostDroppedPackets, live.hostDroppedPackets);
    EXPECT_EQ(st.hostDroppedPackets, sent - st.datagramsReceived);
    // Every sequence gap is one of this host's drops: nothing was lost on the way.
    EXPECT_EQ(st.lost, st.hostDroppedPackets);
    EXPECT_EQ(st.fecHostDroppedPackets, 0);
    // The kernel kept the head of the burst; the stream is it and the last packet.
    std::vector<uint64_t> kept;
    for (int64_t k = 0; k + 1 < st.datagramsReceived; ++k)
      kept.push_back(static_cast<uint64_t>(k));
    kept.push_back(kBurst);
    long long size = 0;
    s->getSize(&size);
    std::vector<unsigned char> stream(static_cast<size_t>(size));
    ASSERT_EQ(s->readAt(0, stream.data(), static_cast<unsigned>(size)), size);
    EXPECT_EQ(stream, expectedStream(kept));
  }
}

// Guards against the drops of a burst's tail going uncounted: no later datagram carries the
// kernel's count, so an idle receiver reads it from the socket, and does again as it stops.
TEST(DataSourceHostDropsTest, DropsNoLaterDatagramShowedAreReadWhenTheSocketFallsIdle) {
  SKIP_WITHOUT_DROP_COUNT();
  SourcePtr s = makeSource();
  ASSERT_EQ(s->setReceiveBufferSize(kSmallBuffer), 0);
  UdpPeer sender(s->getLocalPort());
  for (uint64_t k = 0; k < kBurst; ++k)
    sender.send(streamPacket(k));
  ASSERT_EQ(s->start(), 0);
  const int64_t sent = static_cast<int64_t>(kBurst);
  // The receive timeout is 20 ms here: the idle receiver reads the count on its own.
  EXPECT_TRUE(waitUntil([&] {
    const RTPStatistics st = statsOf(*s);
    return st.datagramsReceived > 0 && st.hostDroppedPackets == sent - st.datagramsReceived;
  }));
  s->stop();
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
  const RTPStatistics st = statsOf(*s);
  EXPECT_GT(st.hostDroppedPackets, 0);
  EXPECT_EQ(st.hostDroppedPackets, sent - st.datagramsReceived);
  // No packet came after the gap: it is not counted lost.
  EXPECT_EQ(st.lost, 0);
}

// The kernel's count is a wrapping 32-bit number read now and then: the total grows by what
// it grew, across the wrap, and a reading older than the last adds nothing.
TEST(DataSourceHostDropsTest, TheRunningTotalFollowsTheKernelsCountAcrossItsWrap) {
  struct Step {
    uint32_t reading;
    int64_t total;
  };
  const Step steps[] = {
      {0, 0},
      {5, 5},
      {3, 5},            // a datagram queued before a direct read
      {0xFFFFFFF0u, 5},  // far behind (2^32 - 11): taken as old, not as growth
      {12, 12},
      {0x7FFFFFF0u, 0x7FFFFFF0LL},
      {0xBFFFFFF8u, 0xBFFFFFF8LL},
      {0xFFFFFFF8u, 0xFFFFFFF8LL},
      {0x10, 0x100000010LL},  // wrapped: 0x18 more
  };
  RTPHostDrops drops;
  for (const Step& step : steps) {
    drops.observe(step.reading);
    EXPECT_EQ(drops.total(), step.total) << "after reading " << step.reading;
  }
  // A new socket counts from 0; the total keeps what the old one dropped.
  drops.restart();
  drops.observe(2);
  EXPECT_EQ(drops.total(), 0x100000012LL);
}

// The batch hands over the count its newest datagram carries: none while nothing was dropped.
TEST(DataSourceHostDropsTest, ABatchCarriesTheDropCountOfItsNewestDatagram) {
  SKIP_WITHOUT_DROP_COUNT();
  SourcePtr owner = makeSource();  // a bound socket and a peer for it
  const int fd = RTPDataSourceTestPeer(owner.get()).socketFd();
  ASSERT_EQ(MM_Socket_EnableDropCount(fd), 0);
  ASSERT_EQ(MM_Socket_SetReceiveBuffer(fd, kSmallBuffer, nullptr, nullptr), 0);
  UdpPeer sender(owner->getLocalPort());
  for (uint64_t k = 0; k < kBurst; ++k)
    sender.send(streamPacket(k));
  RTPBatchReceive batch;
  ASSERT_TRUE(batch.init(8, 2048));
  int kept = 0;
  uint32_t count = 0;
  for (int got; (got = batch.receive(fd, 2048, true)) > 0;) {
    kept += got;
    EXPECT_FALSE(batch.dropCount(&count)) << "queued before any drop";
  }
  ASSERT_GT(kept, 0);
  uint32_t direct = 0;
  ASSERT_EQ(MM_Socket_ReadDropCount(fd, &direct), 0);
  EXPECT_EQ(direct, kBurst - static_cast<uint64_t>(kept));
  sender.send(streamPacket(kBurst));
  sender.send(streamPacket(kBurst + 1));
  ASSERT_EQ(batch.receive(fd, 2048, false), 2);
  ASSERT_TRUE(batch.dropCount(&count));
  EXPECT_EQ(count, direct);
}

// Guards against a grant taken at Linux's doubled figure: 1.5 x rmem_max asked read back as
// 2 x rmem_max, so a shortfall went unsaid, and the privileged request past the cap was never
// made. The grant is in the request's terms; the log says it falls short, with the real size.
TEST(DataSourceHostDropsTest, TheGrantIsComparedWithTheRequestInTheSameTerms) {
  const int cap = rmemMax();
  ASSERT_GT(cap, 0);
  const bool force = canForceReceiveBuffer();
  struct Case {
    int asked;
    bool withinCap;
  };
  const Case cases[] = {{cap / 2, true}, {cap + cap / 2, false}, {INT_MAX / 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("asked " + std::to_string(c.asked));
    SourcePtr s = makeSource();
    LogCapture log;
    ASSERT_EQ(s->setReceiveBufferSize(c.asked), 0);
    const RTPStatistics st = statsOf(*s);
    EXPECT_EQ(st.receiveBufferRequested, c.asked);
    EXPECT_EQ(st.socketReceiveBuffer, 2 * st.receiveBufferGranted);
    const bool full = c.withinCap || force;
    EXPECT_EQ(st.receiveBufferGranted, full ? c.asked : cap);
    EXPECT_EQ(log.contains("RTPDataSource:Asked for a socket receive buffer of " +
                           std::to_string(c.asked) + " bytes but the kernel granted " +
                           std::to_string(cap) +
                           " bytes; raise net.core.rmem_max or run with CAP_NET_ADMIN"),
              !full);
  }
}

}  // namespace
