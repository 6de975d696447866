// Hostile TCP peers: one that connects and says nothing, one that sends garbage, one that
// trickles a byte at a time, one that closes or resets mid-record, an intruder on the listening
// port, a port scan before the sender. The worker must never spin, never crash, keep the stream
// whole while the connection lasts and end (STATE_STOPPED) once the stream's connection is over;
// a connection that never delivered a record is dropped and the next one accepted.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "RTPDataSource.h"
#include "datasource_test_support.h"

namespace {

using android::RTPDataSource;
using android::RTPDataSourceTestPeer;
using rx_test::kPayload;
using Clock = std::chrono::steady_clock;

constexpr int kReceiveTimeoutMs = 20;
const char kPolling[] = "RTPDataSource:Polling over socket to recv RTP packet";

// CPU time (user + system, ms) of the thread named "RTPDataSource"; -1 when there is none.
long workerCpuMs() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return -1;
  long ms = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "RTPDataSource")
      continue;
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &utime, &stime) == 2) {
      ms = static_cast<long>((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
    }
  }
  closedir(dir);
  return ms;
}

std::vector<unsigned char> garbageRecord(unsigned seed) {
  std::vector<unsigned char> g(1328);
  for (size_t i = 0; i < g.size(); ++i)
    g[i] = static_cast<unsigned char>(seed * 31 + i * 17);
  g[0] = 0x3f;  // version 0: never mistaken for a packet, so it cannot lock the source
  return g;
}

class HostileTcpPeer : public ::testing::Test {
 protected:
  void SetUp() override { startReceiver(android::RTP_TCP_FRAMING_NONE); }

  // 10 s: a wait for a peer or its first record that these tests never reach.
  void startReceiver(android::RTPTcpFraming framing, unsigned acceptTimeoutMs = 10000) {
    source_.reset(new RTPDataSource(0, 33, 1));
    RTPDataSourceTestPeer peer(source_.get());
    peer.setReceiveTimeoutMs(kReceiveTimeoutMs);
    peer.reapplySocketTimeout();
    ASSERT_EQ(source_->setAcceptTimeout(acceptTimeoutMs), 0);
    ASSERT_EQ(source_->setTCPFraming(framing), 0);
    ASSERT_EQ(source_->start(), 0);
    ASSERT_TRUE(rx_test::waitForState(*source_, RTPDataSource::STATE_FETCHING));
    ASSERT_TRUE(peer_.connectTo(source_->getLocalPort()));
    // Through the log, which is synchronised: the descriptor itself is the worker's.
    ASSERT_TRUE(rx_test::waitUntil(
        [&] { return log_.countPrefix("RTPDataSource:Accepted connection with port ") == 1; }));
  }

  void sendRecords(uint64_t from, uint64_t count) {
    for (uint64_t k = from; k < from + count; ++k)
      peer_.send(rx_test::streamPacket(k));
  }

  rx_test::RTPStatistics stats() const { return rx_test::statsOf(*source_); }

  rx_test::DebugPathsInTempDir paths_;
  LogCapture log_;
  rx_test::SourcePtr source_;
  rx_test::TcpPeer peer_;
};

// A peer that never sends: the worker waits in its bounded receive, one receive per timeout.
TEST_F(HostileTcpPeer, SilentPeerIsWaitedOnWithoutSpinning) {
  const long cpuBefore = workerCpuMs();
  const size_t pollsBefore = log_.count(kPolling);
  const auto started = Clock::now();
  ASSERT_TRUE(rx_test::waitUntil(
      [&] { return log_.count("RTPDataSource:No data is available for 20 ms") >= 15; }, 5000));
  const long wallMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  const long cpuMs = workerCpuMs() - cpuBefore;
  const size_t polls = log_.count(kPolling) - pollsBefore;

  EXPECT_LE(polls, static_cast<size_t>(wallMs / kReceiveTimeoutMs + 5))
      << "receives in " << wallMs << " ms";
  EXPECT_LE(cpuMs, 20 + wallMs / 4) << "worker CPU over " << wallMs << " ms of silence";
  EXPECT_EQ(source_->getState(), RTPDataSource::STATE_FETCHING);

  // Still listening to the same peer once it speaks.
  sendRecords(0, 2);
  EXPECT_TRUE(rx_test::readWhenThere(*source_, 0, 2 * kPayload) == rx_test::expectedStream({0, 1}));
}

// Whole records of garbage are refused one by one; the records after them are the stream.
TEST_F(HostileTcpPeer, GarbageRecordsAreRefusedAndTheStreamGoesOn) {
  for (unsigned i = 0; i < 5; ++i)
    peer_.send(garbageRecord(i));
  sendRecords(0, 3);
  EXPECT_TRUE(rx_test::readWhenThere(*source_, 0, 3 * kPayload) ==
              rx_test::expectedStream({0, 1, 2}));
  EXPECT_EQ(stats().invalidPackets, 5);
  EXPECT_EQ(stats().datagramsReceived, 8);
  // One line for the five: the rest within the second are held back by the limiter.
  EXPECT_EQ(log_.count("RTPParser:Unsupported RTP version 0"), 1u);
}

// Guards against a pause inside a record being handed on as a short packet, which misaligned
// every later record.
TEST_F(HostileTcpPeer, OneByteAtATimeWithPausesKeepsRecordsWhole) {
  std::vector<unsigned char> bytes;
  for (uint64_t k = 0; k < 3; ++k) {
    const std::vector<unsigned char> d = rx_test::streamPacket(k);
    bytes.insert(bytes.end(), d.begin(), d.end());
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    peer_.send(&bytes[i], 1);
    // Longer than the receive timeout, so some receives end inside a record (and inside the
    // fixed header: byte 5).
    if (i == 5 || i % 900 == 899) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * kReceiveTimeoutMs));
    }
  }
  EXPECT_TRUE(rx_test::readWhenThere(*source_, 0, 3 * kPayload) ==
              rx_test::expectedStream({0, 1, 2}));
  EXPECT_EQ(stats().invalidPackets, 0);
  EXPECT_EQ(stats().datagramsReceived, 3);
  EXPECT_GE(log_.countPrefix("RTPDataSource:Holding "), 4u) << "no receive ended mid-record";
}

// A second client on the listening port is never accepted; it cannot disturb the stream.
TEST_F(HostileTcpPeer, IntruderOnTheListeningPortIsIgnored) {
  rx_test::TcpPeer intruder;
  ASSERT_TRUE(intruder.connectTo(source_->getLocalPort(), 2000));  // lands in the backlog
  intruder.send(garbageRecord(9));
  sendRecords(0, 2);
  EXPECT_TRUE(rx_test::readWhenThere(*source_, 0, 2 * kPayload) == rx_test::expectedStream({0, 1}));
  EXPECT_EQ(stats().invalidPackets, 0);
  intruder.closeNow();
  sendRecords(2, 1);
  EXPECT_EQ(rx_test::readWhenThere(*source_, 0, 3 * kPayload).size(), 3 * kPayload);
  EXPECT_EQ(source_->getState(), RTPDataSource::STATE_FETCHING);
}

// How a connection ends, and what the stream holds afterwards.
struct Ending {
  const char* name;
  uint64_t records;    // whole records sent first
  size_t tailBytes;    // bytes of the next record sent before the end
  bool reset;          // RST instead of an orderly close
  size_t streamBytes;  // stream length once the worker has stopped
  const char* message;
};

const Ending kEndings[] = {
    {"resets after records", 2, 0, true, 2 * kPayload, "RTPDataSource:Error 104 in receiving data"},
    {"closes after records", 2, 0, false, 2 * kPayload,
     "RTPDataSource:TCP peer closed the connection"},
    // A last record of 700 bytes still carries 688 payload bytes.
    {"closes mid-record", 2, 700, false, 2 * kPayload + 688,
     "RTPDataSource:TCP peer closed the connection"},
    {"closes inside a header", 1, 5, false, kPayload,
     "RTPDataSource:Dropping 5 bytes of an incomplete TCP record at the end of the connection"},
};

class HostileTcpPeerEnding : public HostileTcpPeer, public ::testing::WithParamInterface<Ending> {};

TEST_P(HostileTcpPeerEnding, WorkerStopsWithTheStreamItHad) {
  const Ending& e = GetParam();
  sendRecords(0, e.records);
  if (e.tailBytes != 0) {
    const std::vector<unsigned char> next = rx_test::streamPacket(e.records);
    peer_.send(next.data(), e.tailBytes);
  }
  if (e.records != 0) {
    // Everything sent is in the receiver before the end comes.
    ASSERT_TRUE(rx_test::waitUntil(
        [&] { return stats().datagramsReceived == static_cast<int64_t>(e.records); }));
  }
  if (e.reset) {
    peer_.reset();
  } else {
    peer_.closeNow();
  }
  ASSERT_TRUE(rx_test::waitForState(*source_, RTPDataSource::STATE_STOPPED, 5000));
  EXPECT_EQ(log_.count(e.message), 1u) << e.message;
  EXPECT_EQ(log_.count("RTPDataSource:Error in fetchData. Stopping RTP thread"), 1u);
  long long size = -5;
  EXPECT_EQ(source_->getSize(&size), android::ERROR_END_OF_STREAM);
  EXPECT_EQ(size, static_cast<long long>(e.streamBytes));
  if (e.streamBytes != 0) {
    std::vector<unsigned char> want = rx_test::expectedStream({0, 1, 2});
    want.resize(e.streamBytes);
    android::RTPParser* parser = RTPDataSourceTestPeer(source_.get()).parser();
    std::vector<unsigned char> got(e.streamBytes);
    ASSERT_EQ(parser->read(0, got.data(), static_cast<unsigned>(got.size())),
              static_cast<int>(got.size()));
    EXPECT_TRUE(got == want);
  }
}

// A case's name as a test name: spaces and dashes become underscores.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
  std::string n = param.param.name;
  for (char& c : n) {
    if (c == ' ' || c == '-')
      c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Endings,
                         HostileTcpPeerEnding,
                         ::testing::ValuesIn(kEndings),
                         caseName<Ending>);

// A port scan (or a failed client) takes the connection before the sender, which waits in the
// backlog with its whole stream sent. Fault guarded: the scan's close ended the receiver and the
// sender's stream was never received.
struct Scan {
  const char* name;
  android::RTPTcpFraming framing;
  size_t bytes;  // sent before the end
  bool reset;
  const char* message;
};

const char kClosedEarly[] =
    "RTPDataSource:TCP peer closed the connection before sending a complete record";

const Scan kScans[] = {
    {"connect and close", android::RTP_TCP_FRAMING_NONE, 0, false, kClosedEarly},
    {"five bytes and close", android::RTP_TCP_FRAMING_NONE, 5, false, kClosedEarly},
    {"connect and reset", android::RTP_TCP_FRAMING_NONE, 0, true,
     "RTPDataSource:Error 104 on a TCP connection before a complete record"},
    {"five framed bytes and close", android::RTP_TCP_FRAMING_RFC4571, 5, false, kClosedEarly},
};

std::vector<unsigned char> wireOf(android::RTPTcpFraming framing, uint64_t count) {
  std::vector<unsigned char> wire;
  for (uint64_t k = 0; k < count; ++k) {
    const std::vector<unsigned char> p = rx_test::streamPacket(k);
    if (framing == android::RTP_TCP_FRAMING_RFC4571) {
      wire.push_back(static_cast<unsigned char>(p.size() >> 8));
      wire.push_back(static_cast<unsigned char>(p.size()));
    }
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

class PortScanBeforeTheSender : public HostileTcpPeer, public ::testing::WithParamInterface<Scan> {
 protected:
  void SetUp() override { startReceiver(GetParam().framing); }  // peer_ is the scan
};

TEST_P(PortScanBeforeTheSender, SenderAfterTheScanIsReceivedWhole) {
  const Scan& scan = GetParam();
  rx_test::TcpPeer sender;
  ASSERT_TRUE(sender.connectTo(source_->getLocalPort()));
  const std::vector<unsigned char> wire = wireOf(scan.framing, 5);
  sender.send(wire);
  // The scan's bytes: the start of a record (or of a length prefix and its frame).
  peer_.send(wire.data(), scan.bytes);
  if (scan.reset) {
    peer_.reset();
  } else {
    peer_.closeNow();
  }
  const std::vector<unsigned char> want = rx_test::expectedStream({0, 1, 2, 3, 4});
  EXPECT_TRUE(rx_test::readWhenThere(*source_, 0, 5 * kPayload) == want);
  EXPECT_EQ(source_->getState(), RTPDataSource::STATE_FETCHING);
  EXPECT_EQ(log_.count(scan.message), 1u) << scan.message;
  EXPECT_EQ(log_.countPrefix("RTPDataSource:Dropping 5 bytes of an incomplete TCP record"),
            scan.bytes == 5 ? 1u : 0u);
  EXPECT_TRUE(rx_test::inOrder(log_.texts(),
                               {scan.message, "RTPDataSource:Accepting another TCP connection",
                                "RTPDataSource:Ready to accept connection on TCP port"}));
  EXPECT_EQ(log_.countPrefix("RTPDataSource:Accepted connection with port "), 2u);
  EXPECT_EQ(stats().invalidPackets, 0);
  EXPECT_EQ(stats().datagramsReceived, 5);

  // The sender's close still ends the stream, every byte readable.
  sender.closeNow();
  ASSERT_TRUE(rx_test::waitForState(*source_, RTPDataSource::STATE_STOPPED, 5000));
  EXPECT_EQ(log_.count("RTPDataSource:TCP peer closed the connection"), 1u);
  long long size = -5;
  EXPECT_EQ(source_->getSize(&size), android::ERROR_END_OF_STREAM);
  EXPECT_EQ(size, static_cast<long long>(5 * kPayload));
}

INSTANTIATE_TEST_SUITE_P(Scans,
                         PortScanBeforeTheSender,
                         ::testing::ValuesIn(kScans),
                         caseName<Scan>);

const char kReady[] = "RTPDataSource:Ready to accept connection on TCP port";

// An accept timeout of 200 ms on the test clock, which the tests move.
class ShortBudgetTcpPeer : public HostileTcpPeer {
 protected:
  void SetUp() override { startReceiver(android::RTP_TCP_FRAMING_NONE, 200); }

  rx_test::FakeClock clock_{100000};
};

// A peer that connects and sends nothing holds the port for the accept timeout, no longer.
TEST_F(ShortBudgetTcpPeer, SilentPeerIsDroppedAfterTheAcceptTimeoutAndTheSenderIsReceived) {
  rx_test::TcpPeer sender;
  ASSERT_TRUE(sender.connectTo(source_->getLocalPort()));
  sender.send(wireOf(android::RTP_TCP_FRAMING_NONE, 3));
  const std::string dropped =
      "RTPDataSource:No complete TCP record in 200 ms; dropping the connection";
  ASSERT_TRUE(rx_test::advanceAndWatch(clock_, 199, [&] {
    return log_.count("RTPDataSource:No data is available for 20 ms");
  }));
  EXPECT_EQ(log_.count(dropped), 0u);
  EXPECT_EQ(log_.countPrefix("RTPDataSource:Accepted connection with port "), 1u);

  clock_.advance(1);
  const std::vector<unsigned char> want = rx_test::expectedStream({0, 1, 2});
  EXPECT_TRUE(rx_test::readWhenThere(*source_, 0, 3 * kPayload) == want);
  EXPECT_EQ(log_.count(dropped), 1u);
  EXPECT_EQ(log_.countPrefix("RTPDataSource:Accepted connection with port "), 2u);
  EXPECT_EQ(source_->getState(), RTPDataSource::STATE_FETCHING);
}

// After a scan the wait starts again, its own 200 ms from the new listen; with no sender in
// them the receiver ends, empty, counted as a wait with no peer.
TEST_F(ShortBudgetTcpPeer, NoSenderAfterAScanEndsTheReceiverAfterTheAcceptTimeout) {
  clock_.advance(150);  // spent on the scan's connection, not on the next wait
  peer_.closeNow();
  ASSERT_TRUE(rx_test::waitUntil([&] { return log_.count(kReady) == 2; }));
  ASSERT_TRUE(rx_test::advanceAndWatch(
      clock_, 199, [&] { return log_.count("RTPDataSource:Polling over accept"); }));
  EXPECT_EQ(source_->getState(), RTPDataSource::STATE_FETCHING);

  clock_.advance(1);
  ASSERT_TRUE(rx_test::waitForState(*source_, RTPDataSource::STATE_STOPPED, 5000));
  EXPECT_TRUE(rx_test::inOrder(log_.texts(),
                               {kClosedEarly, "RTPDataSource:Accepting another TCP connection",
                                kReady,
                                "RTPDataSource:No TCP peer connected in 200 ms; ending reception",
                                "RTPDataSource:Error in accepting TCP connection",
                                "RTPDataSource:Error in fetchData. Stopping RTP thread"}));
  EXPECT_EQ(stats().tcpAcceptTimeouts, 1);
  long long size = -5;
  EXPECT_EQ(source_->getSize(&size), android::ERROR_END_OF_STREAM);
  EXPECT_EQ(size, 0);
}

// With length-prefixed framing a peer can announce anything: empty frames, frames longer than a
// packet, frames too short for a header. Each is refused alone and the next frame is whole.
class HostileFramedTcpPeer : public HostileTcpPeer {
 protected:
  void SetUp() override { startReceiver(android::RTP_TCP_FRAMING_RFC4571); }

  void sendFrame(const std::vector<unsigned char>& body, size_t announced) {
    const unsigned char prefix[2] = {static_cast<unsigned char>(announced >> 8),
                                     static_cast<unsigned char>(announced)};
    peer_.send(prefix, 2);
    peer_.send(body);
  }
  void sendFrame(const std::vector<unsigned char>& body) { sendFrame(body, body.size()); }
};

TEST_F(HostileFramedTcpPeer, HostileFramesAreRefusedAndTheNextFrameIsWhole) {
  sendFrame(rx_test::streamPacket(0));
  sendFrame({});                                       // empty frame
  sendFrame(std::vector<unsigned char>(65535, 0x80));  // the longest frame: received whole
  sendFrame(std::vector<unsigned char>(5, 0x80));      // shorter than a header
  sendFrame(garbageRecord(3));
  sendFrame(rx_test::streamPacket(1));
  EXPECT_TRUE(rx_test::readWhenThere(*source_, 0, 2 * kPayload) == rx_test::expectedStream({0, 1}));
  EXPECT_EQ(stats().invalidPackets, 3);
  EXPECT_EQ(log_.count("RTPParser:Dropping packet with sequence number 32896: 65523 payload "
                       "bytes are more than 1316"),
            1u);
  EXPECT_EQ(source_->getState(), RTPDataSource::STATE_FETCHING);
}

// A frame cut by the close is dropped whole (a framed stream never delivers half a frame).
TEST_F(HostileFramedTcpPeer, FrameCutByTheCloseIsDropped) {
  sendFrame(rx_test::streamPacket(0));
  const std::vector<unsigned char> next = rx_test::streamPacket(1);
  const unsigned char prefix[2] = {static_cast<unsigned char>(next.size() >> 8),
                                   static_cast<unsigned char>(next.size())};
  peer_.send(prefix, 2);
  peer_.send(next.data(), 600);
  ASSERT_TRUE(rx_test::waitUntil([&] { return stats().datagramsReceived == 1; }));
  peer_.closeNow();
  ASSERT_TRUE(rx_test::waitForState(*source_, RTPDataSource::STATE_STOPPED, 5000));
  long long size = -5;
  EXPECT_EQ(source_->getSize(&size), android::ERROR_END_OF_STREAM);
  EXPECT_EQ(size, static_cast<long long>(kPayload));
  EXPECT_EQ(log_.count("RTPDataSource:TCP peer closed the connection"), 1u);
}

}  // namespace
