// Hostile host calls: reads at the extreme offsets a host can seek to must answer without
// undefined arithmetic and must not disturb the stream that follows.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "LogCapture.h"
#include "RTPStreamPort.h"
#include "datasource_test_support.h"

namespace {

using rx_test::kPayload;

struct ExtremeRead {
  long long offset;
  int size;
};

// Offsets a host reaches with Seek(whence 0); the stream holds 2 packets when each is tried.
const ExtremeRead kExtremeReads[] = {
    {LLONG_MIN, 0},     {LLONG_MIN, 100},
    {LLONG_MIN + 1, 0}, {LLONG_MAX, 0},
    {LLONG_MAX, 100},   {-1, 0},
    {-1, 1316},         {0, 0},
    {2 * kPayload, 0},  {2 * kPayload - 1, 2},
};

// Guards against a zero-byte read at the lowest offset computing offset - 1 in signed
// arithmetic: it overflowed, and the wrapped end raised the reader's mark past the stream, so
// every later packet was discarded as unread data about to be overwritten.
TEST(HostileHostCalls, ExtremeReadsLeaveTheStreamAlone) {
  rx_test::DebugPathsInTempDir paths;
  LogCapture log;
  for (const ExtremeRead& r : kExtremeReads) {
    SCOPED_TRACE("read of " + std::to_string(r.size) + " at " + std::to_string(r.offset));
    RTPStreamPortOptions options;
    options.cacheSize = 8 * kPayload;  // small, so a wrong mark shows within a few packets
    RTPStreamPort port(0, options);
    RTPStreamPortTestPeer(&port).shortenReceiveTimeout();
    ASSERT_EQ(port.Start(), 0);
    rx_test::UdpPeer sender(port.GetLocalPort());
    for (uint64_t k = 0; k < 2; ++k)
      sender.send(rx_test::streamPacket(k));
    ASSERT_EQ(rx_test::readThroughPort(port, 2 * kPayload), rx_test::expectedStream({0, 1}));

    long long at = 0;
    port.Seek(r.offset, 0, &at);
    std::vector<unsigned char> buf(static_cast<size_t>(r.size) + 1, 0xee);
    int got = -1;
    EXPECT_EQ(port.Read(buf.data(), r.size, &got), 0);
    EXPECT_EQ(got, 0);  // none of these names bytes that are all there

    android::RTPStatistics s{};
    port.GetStatistics(&s);
    EXPECT_LE(s.maxReadOffset, s.tailOffset);

    // Three rings' worth more, each read as it comes: all must arrive and read back.
    for (uint64_t k = 2; k < 26; ++k) {
      sender.send(rx_test::streamPacket(k));
      const long long end = static_cast<long long>((k + 1) * kPayload);
      long long available = 0;
      ASSERT_TRUE(rx_test::waitUntil(
          [&] { return port.GetNumBytesAvailable(&available) == 0 && available >= end; }, 5000))
          << "packet " << k << " never arrived";
      port.Seek(end - kPayload, 0, &at);
      std::vector<unsigned char> chunk(kPayload);
      ASSERT_EQ(port.Read(chunk.data(), static_cast<int>(kPayload), &got), 0);
      ASSERT_EQ(got, static_cast<int>(kPayload));
      EXPECT_TRUE(chunk == rx_test::payloadOf(k)) << "packet " << k;
    }
    port.GetStatistics(&s);
    EXPECT_EQ(s.overwriteDiscards, 0);
  }
}

}  // namespace
