// The stream port as the host drives it: the interface table's constants, seeking, reading at the
// port's offset, size queries in every receiver state, the local file, options, and destruction.
#include <fcntl.h>

#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "LogCapture.h"
#include "ResourceCheck.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

class StreamPortTest : public ::testing::Test {
 protected:
  DebugPathsInTempDir paths;
  ResourceCheck resources;
};

// Started, fetching, with its receiver's receives timing out quickly.
std::unique_ptr<RTPStreamPort> startedPort(long port = 0) {
  std::unique_ptr<RTPStreamPort> p(new RTPStreamPort(port));
  RTPStreamPortTestPeer(p.get()).shortenReceiveTimeout();
  EXPECT_EQ(p->Start(), 0);
  EXPECT_TRUE(waitForState(*RTPStreamPortTestPeer(p.get()).receiver(),
                           RTPDataSource::STATE_FETCHING));
  return p;
}

TEST_F(StreamPortTest, HostInterfaceConstantsAndTraces) {
  LogCapture log;
  {
    RTPStreamPort port(0);
    video::iStreamPort& host = port;
    EXPECT_EQ(host.SetObserver(nullptr), 0);
    EXPECT_EQ(host.SetProperty(1, 2), 0);
    long long v = 5;
    EXPECT_EQ(host.GetProperty(1, &v), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(host.Write(nullptr, 4, nullptr), 1);
    EXPECT_EQ(host.Flush(), 1);
    EXPECT_EQ(host.SetBlockingRead(true), 1);
    EXPECT_EQ(RTPStreamPortTestPeer(&port).currentOffset(), 0);
    long long start = 9, length = 9;
    EXPECT_EQ(host.GetStartOffset(&start), 0);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(host.GetStartOffset(nullptr), 0);
    EXPECT_EQ(host.GetContentLength(&length), 0);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(host.GetContentLength(nullptr), 0);
    video::iSourcePort::DataSourceType type = video::iSourcePort::DATA_SOURCE_FILE;
    EXPECT_EQ(host.GetSourceType(&type), 0);
    EXPECT_EQ(static_cast<int>(type), 1);
    EXPECT_EQ(host.Close(), 0);
  }
  const struct {
    const char* text;
    MM_LogLevel level;
  } traces[] = {
      {"RTPStreamPort:constructor", MM_LOG_LEVEL_ERROR},
      {"RTPStreamPort:createRTPDataSource", MM_LOG_LEVEL_ERROR},
      {"RTPStreamPort:GetStartOffset", MM_LOG_LEVEL_DEBUG},
      {"RTPStreamPort:GetContentLength", MM_LOG_LEVEL_DEBUG},
      {"RTPStreamPort:GetSourceType", MM_LOG_LEVEL_DEBUG},
      {"RTPStreamPort:Close", MM_LOG_LEVEL_ERROR},
      {"RTPStreamPort:destructor", MM_LOG_LEVEL_ERROR},
  };
  for (const auto& t : traces) EXPECT_EQ(log.levelOf(t.text), t.level) << t.text;
  // The six constant operations print nothing of their own.
  EXPECT_EQ(log.countPrefix("RTPStreamPort:"), 9u);
  EXPECT_TRUE(inOrder(log.texts(), {"RTPStreamPort:constructor",
                                    "RTPStreamPort:createRTPDataSource",
                                    "RTPDataSource:constructor"}));
  resources.expectAllReleased();
}

TEST_F(StreamPortTest, SeekTable) {
  std::unique_ptr<RTPStreamPort> port = startedPort();
  UdpPeer peer(port->GetLocalPort());
  // A source is taken on its second packet in sequence.
  peer.send(streamPacket(0));
  peer.send(streamPacket(1));
  constexpr long long kSize = 2 * kPayload;
  long long size = 0;
  ASSERT_TRUE(waitUntil([&] { return port->GetNumBytesAvailable(&size) == 0 && size == kSize; }));
  const struct {
    long long start, offset;
    int whence;
    long long want;
  } cases[] = {
      {50, 100, 1, 150}, {50, 0, 2, kSize}, {50, -16, 2, kSize - 16},
      {50, 10, 7, 10},   {50, -5, 0, -5},      {50, 0x7FFFFFFFFFFFFFFFLL, 1, -0x7FFFFFFFFFFFFFCFLL},
  };
  LogCapture log;
  for (const auto& c : cases) {
    long long now = 0;
    ASSERT_EQ(port->Seek(c.start, 0, &now), 0);
    long long got = 12345;
    EXPECT_EQ(port->Seek(c.offset, c.whence, &got), 0);
    EXPECT_EQ(got, c.want) << c.offset << " whence " << c.whence;
    EXPECT_EQ(RTPStreamPortTestPeer(port.get()).currentOffset(), c.want);
  }
  EXPECT_EQ(log.levelOf("RTPStreamPort:Seek with nwhence 7"), MM_LOG_LEVEL_LOW);
}

TEST_F(StreamPortTest, ReadsAtTheCurrentOffsetAndZeroesWhatItCouldNotFill) {
  std::unique_ptr<RTPStreamPort> port = startedPort();
  UdpPeer peer(port->GetLocalPort());
  for (uint64_t k = 0; k < 3; ++k) peer.send(streamPacket(k));
  const std::vector<unsigned char> want = expectedStream({0, 1, 2});
  long long size = 0;
  ASSERT_TRUE(waitUntil([&] {
    return port->GetNumBytesAvailable(&size) == 0 && size == static_cast<long long>(want.size());
  }));
  LogCapture log;
  long long pos = 0;
  std::vector<unsigned char> a(500, 0xAA), b(500, 0xBB);
  int got = -1;
  ASSERT_EQ(port->Seek(1000, 0, &pos), 0);
  ASSERT_EQ(port->Read(a.data(), 500, &got), 0);
  EXPECT_EQ(got, 500);
  ASSERT_EQ(port->Read(b.data(), 500, &got), 0);  // no Seek between: the same bytes
  EXPECT_EQ(a, b);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), want.begin() + 1000));
  EXPECT_EQ(log.levelOf("RTPStreamPort:Read"), MM_LOG_LEVEL_LOW);

  // Past what has arrived: nothing read, the whole buffer zero.
  std::vector<unsigned char> c(100, 0xCC);
  ASSERT_EQ(port->Seek(static_cast<long long>(want.size()) - 50, 0, &pos), 0);
  got = -1;
  EXPECT_EQ(port->Read(c.data(), 100, &got), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(c, std::vector<unsigned char>(100, 0));

  // Bad arguments: status 1, the count untouched, nothing filled.
  got = 77;
  std::fill(c.begin(), c.end(), 0xCC);
  EXPECT_EQ(port->Read(nullptr, 100, &got), 1);
  EXPECT_EQ(got, 77);
  EXPECT_EQ(log.levelOf("RTPStreamPort:Read:Buffer is NULL"), MM_LOG_LEVEL_ERROR);
  // Fault guarded: a negative size became a huge unsigned fill length.
  EXPECT_EQ(port->Read(c.data(), -1, &got), 1);
  EXPECT_EQ(got, 77);
  EXPECT_EQ(c, std::vector<unsigned char>(100, 0xCC));
  EXPECT_TRUE(log.contains("RTPStreamPort:Read:size -1 is negative"));
  EXPECT_EQ(port->Read(c.data(), 100, nullptr), 1);

  // Close changes nothing: reads, seeks and sizes go on.
  EXPECT_EQ(port->Close(), 0);
  ASSERT_EQ(port->Seek(0, 0, &pos), 0);
  EXPECT_EQ(port->Read(a.data(), 500, &got), 0);
  EXPECT_EQ(got, 500);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), want.begin()));
  bool eos = true;
  long long offset = 0;
  EXPECT_EQ(port->GetAvailableOffset(&offset, &eos), 0);
  EXPECT_EQ(offset, static_cast<long long>(want.size()));
  EXPECT_FALSE(eos);
}

TEST_F(StreamPortTest, SizeQueriesFollowTheReceiverState) {
  LogCapture log;
  {
    // The receiver cannot open its port: nothing written, failure everywhere.
    UdpPeer holder(0);
    RTPStreamPort port(holder.localPort());
    long long n = 42;
    bool eos = true;
    EXPECT_EQ(port.GetNumBytesAvailable(&n), 1);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(port.GetAvailableOffset(&n, &eos), 1);
    EXPECT_FALSE(eos);
    long long pos = 3;
    EXPECT_EQ(port.Seek(0, 2, &pos), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(port.Start(), 1);
    int got = 5;
    unsigned char buf[10];
    EXPECT_EQ(port.Read(buf, 10, &got), 0);
    EXPECT_EQ(got, 0);
  }
  {
    // Constructed, not started: 0 bytes; stopped: the length, but failure.
    std::unique_ptr<RTPStreamPort> port = startedPort();
    UdpPeer peer(port->GetLocalPort());
    peer.send(streamPacket(0));
    peer.send(streamPacket(1));
    long long n = 0;
    ASSERT_TRUE(
        waitUntil([&] { return port->GetNumBytesAvailable(&n) == 0 && n == 2 * kPayload; }));
    RTPDataSource* receiver = RTPStreamPortTestPeer(port.get()).receiver();
    receiver->stop();
    ASSERT_TRUE(waitForState(*receiver, RTPDataSource::STATE_STOPPED));
    n = 0;
    EXPECT_EQ(port->GetNumBytesAvailable(&n), 1);
    EXPECT_EQ(n, 2 * kPayload);
    bool eos = true;
    EXPECT_EQ(port->GetAvailableOffset(&n, &eos), 1);
    EXPECT_FALSE(eos);
    EXPECT_EQ(port->Start(), 1);
  }
  {
    RTPStreamPort port(0);
    long long n = 9;
    EXPECT_EQ(port.GetNumBytesAvailable(&n), 0);
    EXPECT_EQ(n, 0);
  }
  resources.expectAllReleased();
}

TEST_F(StreamPortTest, LocalPlaybackFileIsServedInsteadOfTheNetwork) {
  std::vector<unsigned char> file(5000);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<unsigned char>(i * 3);
  FILE* f = fopen(paths.localFile().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  std::unique_ptr<RTPStreamPort> port = startedPort();
  long long n = 0;
  EXPECT_EQ(port->GetNumBytesAvailable(&n), 0);
  EXPECT_EQ(n, -1);
  long long pos = 0;
  EXPECT_EQ(port->Seek(0, 2, &pos), 0);
  EXPECT_EQ(pos, -1);
  // The network is still received and counted; reads come from the file.
  UdpPeer peer(port->GetLocalPort());
  peer.send(streamPacket(0));
  peer.send(streamPacket(1));
  RTPStatistics st{};
  ASSERT_TRUE(waitUntil([&] {
    port->GetStatistics(&st);
    return st.bytesReceived == 2 * kPayload;
  }));
  std::vector<unsigned char> buf(1000);
  int got = 0;
  ASSERT_EQ(port->Seek(4500, 0, &pos), 0);
  ASSERT_EQ(port->Read(buf.data(), 1000, &got), 0);
  EXPECT_EQ(got, 500);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 500, file.begin() + 4500));
  EXPECT_EQ(buf[500], 0);
}

TEST_F(StreamPortTest, OptionsReachTheReceiverBeforeItStarts) {
  RTPStreamPortOptions options;
  options.cacheSize = 64 * 1024;
  options.reorderTimeoutMs = 30;
  options.receiveBufferSize = 100000;
  RTPStreamPort port(0, options);
  ASSERT_EQ(port.Start(), 0);
  RTPStatistics st{};
  port.GetStatistics(&st);
  EXPECT_EQ(st.ringCapacity, 64 * 1024);
  EXPECT_GE(st.socketReceiveBuffer, 100000);

  LogCapture log;
  RTPStreamPortOptions tooSmall;
  tooSmall.cacheSize = 1000;
  RTPStreamPort refused(0, tooSmall);
  EXPECT_EQ(refused.Start(), 1);
  EXPECT_TRUE(log.contains("RTPStreamPort:Start refused: the receiver did not take every option"));
  RTPStatistics none{};
  refused.GetStatistics(&none);
  EXPECT_EQ(none.ringCapacity, 0);

  // TCP with RFC 4571 framing end to end through the port.
  RTPStreamPortOptions tcp;
  tcp.tcp = true;
  tcp.tcpFraming = android::RTP_TCP_FRAMING_RFC4571;
  RTPStreamPort tcpPort(0, tcp);
  RTPStreamPortTestPeer(&tcpPort).shortenReceiveTimeout();
  ASSERT_EQ(tcpPort.Start(), 0);
  TcpPeer client;
  ASSERT_TRUE(client.connectTo(tcpPort.GetLocalPort()));
  std::vector<unsigned char> want;
  for (uint64_t k = 0; k < 4; ++k) {
    const std::vector<unsigned char> p = streamPacket(k);
    std::vector<unsigned char> f = {static_cast<unsigned char>(p.size() >> 8),
                                    static_cast<unsigned char>(p.size())};
    f.insert(f.end(), p.begin(), p.end());
    client.send(f);
  }
  want = expectedStream({0, 1, 2, 3});
  EXPECT_TRUE(readThroughPort(tcpPort, want.size()) == want);
}

// The payload type option: a dynamic type is taken in place of 33 (and 33 refused as another
// type), one above 127 makes Start fail.
TEST_F(StreamPortTest, PayloadTypeOptionTakesTheStreamsTypeInPlaceOf33) {
  RTPStreamPortOptions dynamic;
  dynamic.payloadType = 96;
  RTPStreamPort port(0, dynamic);
  ASSERT_EQ(port.Start(), 0);
  UdpPeer peer(port.GetLocalPort());
  for (uint16_t k = 0; k < 3; ++k) peer.send(rtpDatagram(100 + k, 0, 0x77, payloadOf(k), 96));
  peer.send(rtpDatagram(103, 0, 0x77, payloadOf(3), 33));
  EXPECT_TRUE(readThroughPort(port, 3 * kPayload) == expectedStream({0, 1, 2}));
  RTPStatistics st{};
  ASSERT_TRUE(waitUntil([&] {
    port.GetStatistics(&st);
    // The refusal is counted first and its type published after it.
    return st.invalidPackets == 1 && st.refusedPayloadType != -1;
  }));
  EXPECT_EQ(st.invalidPayloadType, 1);
  EXPECT_EQ(st.refusedPayloadType, 33);
  EXPECT_EQ(st.payloadType, 96);

  LogCapture log;
  RTPStreamPortOptions tooHigh;
  tooHigh.payloadType = 128;
  RTPStreamPort refused(0, tooHigh);
  EXPECT_EQ(refused.Start(), 1);
  EXPECT_TRUE(log.contains(
      "RTPDataSource:setPayloadType refused: 128 is not an RTP payload type (0-127)"));
}

TEST_F(StreamPortTest, DestroyingAFetchingPortStopsAndReleasesTheReceiverFirst) {
  LogCapture log;
  {
    std::unique_ptr<RTPStreamPort> port = startedPort();
    UdpPeer peer(port->GetLocalPort());
    peer.send(streamPacket(0));
    peer.send(streamPacket(2));  // left in the reorder queue
    RTPStatistics st{};
    ASSERT_TRUE(waitUntil([&] {
      port->GetStatistics(&st);
      return st.queuedPackets == 1;
    }));
  }
  EXPECT_TRUE(inOrder(log.texts(), {"RTPStreamPort:destructor",
                                    "RTPDataSource:destructor",
                                    "RTPDataSource:THREAD_EXIT_SIGNAL received",
                                    "RTPDataSource:Closing RTPDataSource completed"}));
  resources.expectAllReleased();
}

// Read answers 0 bytes both for bytes the ring has overwritten and for bytes not yet received;
// the oldest offset tells the host which, without reading the statistics.
// Runs `action` once, on the thread that called arm(), when it is about to block in a wait: the
// event a waiting reader must be woken by happens only once it waits.
class OnReaderWait {
 public:
  explicit OnReaderWait(std::function<void()> what) : action(std::move(what)) {
    MM_Test_SetWaitHook(&OnReaderWait::hook, this);
  }
  ~OnReaderWait() { MM_Test_SetWaitHook(nullptr, nullptr); }
  void arm() { reader = std::this_thread::get_id(); }

 private:
  static void hook(MM_HANDLE, int, void* context) {
    auto* self = static_cast<OnReaderWait*>(context);
    if (std::this_thread::get_id() != self->reader || self->done) return;
    self->done = true;
    self->action();
  }
  std::function<void()> action;
  std::thread::id reader;
  bool done = false;
};

// WaitForData on another thread, with a minute's timeout; true when it returned within 10 s, so
// that a wake-up left to the timeout fails (the thread is still joined).
bool waitReturnsEarly(RTPStreamPort& port, long long offset, int* status, long long* available,
                      OnReaderWait& event) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread reader([&] {
    event.arm();
    *status = port.WaitForData(offset, 60000, available);
    returned.set_value();
  });
  const bool early = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  reader.join();
  return early;
}

// A reader that has everything so far waits on the data itself: woken by the next bytes or by
// the end of reception as they happen, not by its timeout.
TEST_F(StreamPortTest, WaitForDataWakesOnTheNextBytesAndOnTheEnd) {
  std::unique_ptr<RTPStreamPort> port = startedPort();
  UdpPeer peer(port->GetLocalPort());
  long long available = -1;
  EXPECT_EQ(port->WaitForData(0, 0, &available), 0);  // nothing yet: at once, 0 bytes
  EXPECT_EQ(available, 0);
  {
    // Two: a new source locks on its second packet in sequence.
    OnReaderWait sendOnWait([&] {
      peer.send(streamPacket(0));
      peer.send(streamPacket(1));
    });
    // Both are appended when the second locks the source, one signal each: wait for the second.
    int status = -1;
    EXPECT_TRUE(waitReturnsEarly(*port, kPayload, &status, &available, sendOnWait));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(available, static_cast<long long>(2 * kPayload));
  }
  // Nothing new: the timeout ends the wait.
  EXPECT_EQ(port->WaitForData(2 * kPayload, 50, &available), 0);
  EXPECT_EQ(available, static_cast<long long>(2 * kPayload));
  {
    OnReaderWait stopOnWait([&] { port->Stop(); });
    int status = -1;
    EXPECT_TRUE(waitReturnsEarly(*port, 2 * kPayload, &status, &available, stopOnWait));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(available, static_cast<long long>(2 * kPayload));
  }
  EXPECT_EQ(port->WaitForData(0, 60000, nullptr), 1);
}

TEST_F(StreamPortTest, OldestOffsetTellsOverwrittenFromNotYetReceived) {
  RTPStreamPortOptions options;
  options.cacheSize = 3 * kPayload;
  RTPStreamPort port(0, options);
  RTPStreamPortTestPeer(&port).shortenReceiveTimeout();
  long long oldest = 7;
  EXPECT_EQ(port.GetOldestOffset(&oldest), 0);
  EXPECT_EQ(oldest, -1);
  ASSERT_EQ(port.Start(), 0);
  ASSERT_TRUE(
      waitForState(*RTPStreamPortTestPeer(&port).receiver(), RTPDataSource::STATE_FETCHING));
  EXPECT_EQ(port.GetOldestOffset(&oldest), 0);
  EXPECT_EQ(oldest, -1);

  // Five payloads into a ring of three, before any read: the first two are overwritten.
  UdpPeer peer(port.GetLocalPort());
  for (uint64_t k = 0; k < 5; ++k) peer.send(streamPacket(k));
  long long available = 0;
  ASSERT_TRUE(waitUntil([&] {
    return port.GetNumBytesAvailable(&available) == 0 && available == 5 * kPayload;
  }));
  ASSERT_EQ(port.GetOldestOffset(&oldest), 0);
  EXPECT_EQ(oldest, 2 * kPayload);

  const std::vector<unsigned char> stream = expectedStream({0, 1, 2, 3, 4});
  const struct {
    const char* name;
    long long offset;
    int size;
    int bytes;  // what Read answers
  } reads[] = {
      {"first byte, overwritten", 0, 100, 0},
      {"last byte overwritten", 2 * kPayload - 1, 1, 0},
      {"oldest byte held", 2 * kPayload, 100, 100},
      {"newest byte", 5 * kPayload - 1, 1, 1},
      {"not yet received", 5 * kPayload, 100, 0},
  };
  for (const auto& r : reads) {
    std::vector<unsigned char> buf(static_cast<size_t>(r.size));
    long long at = 0;
    int got = -1;
    ASSERT_EQ(port.Seek(r.offset, 0, &at), 0);
    ASSERT_EQ(port.Read(buf.data(), r.size, &got), 0);
    EXPECT_EQ(got, r.bytes) << r.name;
    if (got > 0) {
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got, stream.begin() + r.offset)) << r.name;
    }
  }
  // The reads changed nothing, and the bytes stay held once reception ends.
  ASSERT_EQ(port.Stop(), 0);
  ASSERT_TRUE(
      waitForState(*RTPStreamPortTestPeer(&port).receiver(), RTPDataSource::STATE_STOPPED));
  EXPECT_EQ(port.GetOldestOffset(&oldest), 0);
  EXPECT_EQ(oldest, 2 * kPayload);
  EXPECT_EQ(port.GetOldestOffset(nullptr), 1);
}

}  // namespace
}  // namespace rx_test
