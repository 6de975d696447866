// A host that links the library and sets nothing up for its log: a clean reception prints no
// line at all, while a refusal still gets its warning. Its own process, so the levels are the
// library's defaults.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "RTPStreamPort.h"
#include "datasource_test_support.h"
#include "mm_log.h"

namespace {

using rx_test::kPayload;

// The platform sink alone: unlike LogCapture it leaves every level as the library set it.
class SinkOnly {
 public:
  SinkOnly() { previous_ = MM_Log_SetSink(&SinkOnly::take, this); }
  ~SinkOnly() { MM_Log_SetSink(previous_, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  static void take(MM_LogLevel, const char* message, void* context) {
    auto* self = static_cast<SinkOnly*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(message);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
  MM_LogSink previous_ = nullptr;
};

// Guards the library's default of printing its traces (constructor, start, the locked source,
// the worker's signals: twenty lines a run) to every host that had not turned its log down.
TEST(HostLogDefault, ACleanReceptionPrintsNothingAndARefusalItsWarning) {
  rx_test::DebugPathsInTempDir paths;
  SinkOnly sink;
  std::vector<unsigned char> want;
  {
    RTPStreamPort port(0);
    ASSERT_EQ(port.Start(), 0);
    rx_test::UdpPeer peer(port.GetLocalPort());
    for (uint16_t k = 0; k < 10; ++k) {
      const std::vector<unsigned char> payload = rx_test::payloadOf(k);
      want.insert(want.end(), payload.begin(), payload.end());
      peer.send(rx_test::rtpDatagram(static_cast<uint16_t>(500 + k), 3000u * k, 0x1234, payload));
    }
    long long bytes = 0;
    while (bytes < static_cast<long long>(want.size()) &&
           port.WaitForData(bytes, 10000, &bytes) == 0) {
    }
    std::vector<unsigned char> got(want.size());
    int read = 0;
    ASSERT_EQ(port.Read(got.data(), static_cast<int>(got.size()), &read), 0);
    got.resize(static_cast<size_t>(read));
    EXPECT_EQ(got, want);
    EXPECT_EQ(sink.lines(), std::vector<std::string>()) << "a clean reception logged";

    // A packet of another payload type: its warning, once.
    peer.send(rx_test::rtpDatagram(510, 30000, 0x1234, rx_test::payloadOf(10), 96));
    ASSERT_TRUE(rx_test::waitUntil([&] {
      android::RTPStatistics s{};
      port.GetStatistics(&s);
      return s.invalidPackets == 1;
    }));
    EXPECT_EQ(port.Stop(), 0);
  }
  EXPECT_EQ(sink.lines(),
            std::vector<std::string>{"RTPParser:Invalid payload type 96,expected is 33"});
}

}  // namespace
