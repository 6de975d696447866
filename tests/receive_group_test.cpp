// Many receivers on a few shared receive loops: each ring is its own sender's stream, and the
// start, stop or failure of one receiver leaves the others receiving.
#include <sys/socket.h>

#include <atomic>
#include <random>
#include <thread>

#include "FecStreams.h"
#include "LogCapture.h"
#include "RTPReceiveGroup.h"
#include "datasource_test_support.h"
#include "group/RTPReceiveGroupCore.h"

namespace rx_test {
namespace {

// One stream: a port on the group, a loopback sender, and every payload byte it sent.
struct Stream {
  Stream(RTPReceiveGroup& group,
         unsigned int index,
         const RTPStreamPortOptions& options = {},
         long localPort = 0)
      : port(group.CreatePort(localPort, options)), random(index + 1), ssrc(0x5000 + index) {}

  bool start() {
    if (port == nullptr || port->Start() != 0)
      return false;
    sender.reset(new UdpPeer(port->GetLocalPort()));
    return true;
  }
  // Packets with random payloads, in order.
  void send(unsigned int count) {
    for (unsigned int i = 0; i < count; ++i)
      sendOne(next++);
  }
  void sendOne(uint64_t k) { sender->send(packet(k)); }
  // Packet k of the stream, its payload counted as sent.
  std::vector<unsigned char> packet(uint64_t k) {
    std::vector<unsigned char> payload(kPayload);
    for (unsigned char& b : payload)
      b = static_cast<unsigned char>(random());
    sent.insert(sent.end(), payload.begin(), payload.end());
    return rtpDatagram(static_cast<uint16_t>(k), static_cast<uint32_t>(k * 3000), ssrc, payload);
  }
  long long available() {
    long long n = 0;
    port->GetNumBytesAvailable(&n);
    return n;
  }
  bool hasAll() { return available() == static_cast<long long>(sent.size()); }
  // Every byte the ring holds from 0 (read as a stopped port is read too).
  std::vector<unsigned char> ring() {
    const long long length = available();
    std::vector<unsigned char> out(static_cast<size_t>(length));
    const int got = RTPStreamPortTestPeer(port.get())
                        .receiver()
                        ->readAt(0, out.data(), static_cast<unsigned int>(length));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
  bool ringIsSent() { return ring() == sent; }

  std::unique_ptr<RTPStreamPort> port;
  std::unique_ptr<UdpPeer> sender;
  std::mt19937 random;
  uint32_t ssrc;
  uint64_t next = 0;
  std::vector<unsigned char> sent;
};

std::vector<std::unique_ptr<Stream>> startStreams(RTPReceiveGroup& group, unsigned int count) {
  std::vector<std::unique_ptr<Stream>> streams;
  for (unsigned int i = 0; i < count; ++i) {
    streams.emplace_back(new Stream(group, i));
    EXPECT_TRUE(streams.back()->start()) << "stream " << i;
  }
  return streams;
}

bool allHaveAll(std::vector<std::unique_ptr<Stream>>& streams) {
  return waitUntil([&] {
    for (auto& s : streams) {
      if (s != nullptr && !s->hasAll())
        return false;
    }
    return true;
  });
}

// Started, and `packets` each received.
std::vector<std::unique_ptr<Stream>> fedStreams(RTPReceiveGroup& group,
                                                unsigned int count,
                                                unsigned int packets) {
  std::vector<std::unique_ptr<Stream>> streams = startStreams(group, count);
  for (auto& s : streams)
    s->send(packets);
  EXPECT_TRUE(allHaveAll(streams));
  return streams;
}

// Every stream but `skip` sends `count` more; then each ring left is what its sender sent.
void sendToOthersAndCheck(std::vector<std::unique_ptr<Stream>>& streams,
                          unsigned int skip,
                          unsigned int count) {
  for (unsigned int i = 0; i < streams.size(); ++i) {
    if (i != skip)
      streams[i]->send(count);
  }
  ASSERT_TRUE(allHaveAll(streams));
  for (unsigned int i = 0; i < streams.size(); ++i) {
    if (streams[i] != nullptr) {
      EXPECT_TRUE(streams[i]->ringIsSent()) << "stream " << i;
    }
  }
}

// The final length once the port reports the end of its stream; -1 if it never does.
long long endedLength(Stream& s) {
  long long length = -1;
  if (!waitUntil([&] { return s.port->GetNumBytesAvailable(&length) != 0; }))
    return -1;
  return length;
}

// A loopback address whose port had a socket a moment ago and has none now.
sockaddr_in closedLoopbackPort() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return a;
}

// Every object, handle and block taken since `before` has been given back.
void expectNothingLeftSince(const MM_ResourceCounts& before) {
  const MM_ResourceCounts after = MM_Test_GetResourceCounts();
  EXPECT_EQ(after.liveObjects, before.liveObjects);
  EXPECT_EQ(after.liveHandles, before.liveHandles);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

RTPReceiveGroupOptions loops(unsigned int workers, unsigned int coalescingUs = 500) {
  RTPReceiveGroupOptions o;
  o.workers = workers;
  o.coalescingUs = coalescingUs;
  return o;
}

TEST(ReceiveGroupTest, ManyReceiversOnTwoLoops_each_ring_is_its_senders_stream) {
  RTPReceiveGroup group(loops(2));
  ASSERT_EQ(group.InitCheck(), 0);
  ASSERT_EQ(group.Workers(), 2u);
  auto streams = startStreams(group, 32);
  // Spread evenly: each start goes to the loop serving the fewest.
  EXPECT_EQ(group.ReceiversOn(0), 16u);
  EXPECT_EQ(group.ReceiversOn(1), 16u);
  EXPECT_EQ(group.ReceiversOn(2), 0u);
  for (int round = 0; round < 5; ++round) {
    for (auto& s : streams)
      s->send(8);
  }
  ASSERT_TRUE(allHaveAll(streams));
  for (unsigned int i = 0; i < streams.size(); ++i)
    EXPECT_TRUE(streams[i]->ringIsSent()) << "stream " << i;
  for (unsigned int w = 0; w < 2; ++w)
    EXPECT_GT(group.core()->passesOn(w), 0u);
}

TEST(ReceiveGroupTest, StopAndStartOfOne_leave_the_others_receiving) {
  RTPReceiveGroup group(loops(2));
  auto streams = fedStreams(group, 8, 10);

  ASSERT_EQ(streams[3]->port->Stop(), 0);
  EXPECT_EQ(endedLength(*streams[3]), 10 * kPayload);
  EXPECT_TRUE(waitUntil([&] { return group.ReceiversOn(0) + group.ReceiversOn(1) == 7; }));

  // A new one while the others run.
  streams.emplace_back(new Stream(group, 8));
  ASSERT_TRUE(streams.back()->start());
  EXPECT_EQ(group.ReceiversOn(0) + group.ReceiversOn(1), 8u);
  sendToOthersAndCheck(streams, 3, 10);
}

TEST(ReceiveGroupTest, ReceiverWhoseSocketFails_ends_alone_with_its_message) {
  RTPReceiveGroup group(loops(1));
  auto streams = fedStreams(group, 4, 5);

  LogCapture log;
  // The receiver's socket, connected to a port nobody listens on, takes the ICMP refusal of a
  // datagram sent from it as a pending error: its next receive fails with ECONNREFUSED.
  const int fd =
      android::RTPDataSourceTestPeer(RTPStreamPortTestPeer(streams[1]->port.get()).receiver())
          .socketFd();
  ASSERT_GE(fd, 0);
  const sockaddr_in to = closedLoopbackPort();
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(send(fd, "x", 1, 0), 1);

  EXPECT_EQ(endedLength(*streams[1]), 5 * kPayload);
  EXPECT_TRUE(log.contains("RTPDataSource:Error 111 in receiving data"));
  EXPECT_EQ(log.count("RTPDataSource:Error in fetchData. Stopping RTP thread"), 1u);
  EXPECT_EQ(group.ReceiversOn(0), 3u);
  sendToOthersAndCheck(streams, 1, 5);
}

TEST(ReceiveGroupTest, FecReceiversOnOneLoop_rebuild_their_losses) {
  // Three sockets each (media, column and row FEC), whose FEC a receiver holds back and stops
  // reading until its media is in: the loop follows each receiver's interest.
  RTPReceiveGroup group(loops(1));
  RTPStreamPortOptions options;
  options.fec = true;
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::unique_ptr<UdpPeer>> columnPeers;
  std::vector<std::unique_ptr<UdpPeer>> rowPeers;
  for (unsigned int i = 0; i < 4; ++i) {
    const int port = freeEvenPort();
    streams.emplace_back(new Stream(group, i, options, port));
    ASSERT_TRUE(streams.back()->start()) << "stream " << i;
    columnPeers.emplace_back(new UdpPeer(port + 2));
    rowPeers.emplace_back(new UdpPeer(port + 4));
  }
  std::vector<std::vector<std::vector<uint8_t>>> media(streams.size());
  for (unsigned int i = 0; i < streams.size(); ++i) {
    for (uint64_t k = 0; k < 16; ++k)
      media[i].push_back(streams[i]->packet(k));
  }
  // Packet 5 + i of stream i is lost; FEC follows the media it protects, streams interleaved.
  for (size_t k = 0; k < 16; ++k) {
    for (unsigned int i = 0; i < streams.size(); ++i) {
      if (k != 5 + i)
        streams[i]->sender->send(media[i][k]);
    }
    for (unsigned int i = 0; i < streams.size(); ++i) {
      for (const fec_streams::FecOut& f : fec_streams::fecFor(media[i], 4, 4, true)) {
        if (f.afterIndex == k)
          (f.row ? rowPeers : columnPeers)[i]->send(f.bytes);
      }
    }
  }
  ASSERT_TRUE(allHaveAll(streams));
  for (unsigned int i = 0; i < streams.size(); ++i)
    EXPECT_TRUE(streams[i]->ringIsSent()) << "stream " << i;
}

TEST(ReceiveGroupTest, DatagramsForManyReceivers_are_taken_in_few_passes) {
  // A long gathering wait: datagrams that come for every receiver meanwhile wait for one pass.
  RTPReceiveGroup group(loops(1, 200000));
  auto streams = fedStreams(group, 16, 2);  // a source is taken on its second packet in sequence
  const uint64_t before = group.core()->passesOn(0);
  for (auto& s : streams)
    s->send(2);
  ASSERT_TRUE(allHaveAll(streams));
  // The first datagram may wake a wait before the others are sent: one pass for it, one for
  // the rest after the gathering, and one that finds the sockets empty.
  EXPECT_LE(group.core()->passesOn(0) - before, 4u);
  for (auto& s : streams)
    EXPECT_TRUE(s->ringIsSent());
}

TEST(ReceiveGroupTest, IdleLoop_does_not_spin) {
  // Fault guarded: a socket left readable in the set while its receiver does not read it (or a
  // wake-up never cleared) made every wait end at once.
  RTPReceiveGroup group(loops(1));
  auto streams = fedStreams(group, 8, 2);
  const uint64_t before = group.core()->passesOn(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Idle receivers wake the loop once per receive timeout (500 ms) each, at most.
  EXPECT_LE(group.core()->passesOn(0) - before, 20u);
}

TEST(ReceiveGroupTest, Stop_puts_the_reorder_queue_in_the_ring_and_wakes_readers) {
  RTPReceiveGroup group(loops(2));
  auto streams = startStreams(group, 4);
  Stream& s = *streams[2];
  s.send(2);
  ASSERT_TRUE(waitUntil([&] { return s.hasAll(); }));
  // Packet 2 never comes: 3 and 4 wait behind the gap.
  std::vector<unsigned char> expected = s.sent;
  s.next = 3;
  s.send(2);
  expected.insert(expected.end(), s.sent.end() - 2 * kPayload, s.sent.end());
  android::RTPDataSource* receiver = RTPStreamPortTestPeer(s.port.get()).receiver();
  ASSERT_TRUE(waitUntil([&] { return statsOf(*receiver).datagramsReceived == 4; }));
  EXPECT_EQ(s.available(), 2 * kPayload);

  std::atomic<bool> woken{false};
  std::atomic<int> waited{-1};
  std::thread reader([&] {
    long long bytes = 0;
    // More than the stop puts in the ring: only the end of the stream ends this wait.
    waited = s.port->WaitForData(4 * kPayload, 20000, &bytes);
    woken = true;
  });
  // Parked in its wait (or about to be: a wake before the wait is not lost either).
  MM_Test_WaitForBlockedWaiter(2000);
  ASSERT_EQ(s.port->Stop(), 0);
  ASSERT_TRUE(waitUntil([&] { return woken.load(); }, 5000));
  reader.join();
  EXPECT_NE(waited.load(), 0);  // the stream has ended
  EXPECT_EQ(endedLength(s), static_cast<long long>(expected.size()));
  EXPECT_EQ(s.ring(), expected);
  streams[2].reset();  // the others go on
  sendToOthersAndCheck(streams, 2, 3);
}

TEST(ReceiveGroupTest, PortsDestroyedInAnyOrder_then_the_group) {
  const MM_ResourceCounts before = MM_Test_GetResourceCounts();
  for (unsigned int seed = 1; seed <= 3; ++seed) {
    RTPReceiveGroup group(loops(3));
    auto streams = startStreams(group, 12);
    // One never started, one stopped, one ended by its own failure's absence: plain running.
    streams.emplace_back(new Stream(group, 12));
    for (unsigned int i = 0; i < 12; ++i)
      streams[i]->send(3);
    ASSERT_TRUE(allHaveAll(streams));
    streams[seed]->port->Stop();
    std::mt19937 order(seed);
    std::shuffle(streams.begin(), streams.end(), order);
    // Destroyed while the rest keep receiving from their senders.
    for (auto& s : streams) {
      for (auto& other : streams) {
        if (other != nullptr && other != s && other->sender != nullptr)
          other->sender->send(
              rtpDatagram(static_cast<uint16_t>(other->next++), 0, other->ssrc, payloadOf(0)));
      }
      s.reset();
    }
    EXPECT_EQ(group.ReceiversOn(0) + group.ReceiversOn(1) + group.ReceiversOn(2), 0u);
  }
  expectNothingLeftSince(before);
}

TEST(ReceiveGroupTest, PortsStartedAndStoppedFromManyThreads_keep_their_streams) {
  // Attach and detach from several host threads at once, against the loops' own passes.
  RTPReceiveGroup group(loops(2));
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (unsigned int t = 0; t < 4; ++t) {
    hosts.emplace_back([&group, &failures, t] {
      for (unsigned int round = 0; round < 6; ++round) {
        Stream s(group, 10 * t + round);
        if (!s.start()) {
          ++failures;
          return;
        }
        s.send(4);
        if (!waitUntil([&s] { return s.hasAll(); }) || !s.ringIsSent())
          ++failures;
        if (round % 2 == 0)
          s.port->Stop();  // else the destructor ends it
      }
    });
  }
  for (std::thread& h : hosts)
    h.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(group.ReceiversOn(0) + group.ReceiversOn(1), 0u);
}

// A stop while another thread is inside the start could be lost (its detach reaching the loop
// before the attach) or end the reception beside the start: start and stop now take turns.
// The window was a few instructions wide and this never hit it; under TSan it checks that the
// two sides stay ordered.
TEST(ReceiveGroupTest, StopDuringAStart_is_never_lost) {
  RTPReceiveGroup group(loops(1));
  for (unsigned int round = 0; round < 100; ++round) {
    std::unique_ptr<RTPStreamPort> port = group.CreatePort(0, RTPStreamPortOptions());
    std::atomic<bool> go{false};
    std::thread starter([&] {
      while (!go.load())
        std::this_thread::yield();
      port->Start();
    });
    go = true;
    port->Stop();  // before, during or after the start: the port ends either way
    starter.join();
    long long length = 0;
    EXPECT_TRUE(waitUntil([&] { return port->GetNumBytesAvailable(&length) != 0; }))
        << "round " << round << ": the stop was lost";
  }
  EXPECT_EQ(group.ReceiversOn(0), 0u);
}

// Fault guarded: ports that outlived their group used its freed loops at their stop and
// destruction.
TEST(ReceiveGroupTest, GroupDestroyedBeforeItsPorts_ends_them_and_refuses_starts) {
  const MM_ResourceCounts before = MM_Test_GetResourceCounts();
  {
    LogCapture log;
    std::unique_ptr<RTPReceiveGroup> group(new RTPReceiveGroup(loops(2)));
    auto streams = fedStreams(*group, 3, 5);
    std::unique_ptr<Stream> idle(new Stream(*group, 3));
    group.reset();
    for (auto& s : streams) {
      EXPECT_EQ(endedLength(*s), static_cast<long long>(s->sent.size()));
      EXPECT_TRUE(s->ringIsSent());
      s->port->Stop();
    }
    EXPECT_NE(idle->port->Start(), 0);
    EXPECT_TRUE(log.contains("RTPReceiveGroup:start refused: loop 0 has no thread") ||
                log.contains("RTPReceiveGroup:start refused: loop 1 has no thread"));
  }
  expectNothingLeftSince(before);
}

TEST(ReceiveGroupTest, PortOptionsGroup_and_tcp_keep_their_own_loop) {
  RTPReceiveGroup group(loops(1));
  RTPStreamPortOptions options;
  options.group = &group;
  RTPStreamPort onGroup(0, options);
  options.tcp = true;
  RTPStreamPort tcp(0, options);
  ASSERT_EQ(onGroup.Start(), 0);
  ASSERT_EQ(tcp.Start(), 0);
  EXPECT_EQ(group.ReceiversOn(0), 1u);
  EXPECT_EQ(RTPStreamPortTestPeer(&onGroup).receiver()->getState(), RTPDataSource::STATE_FETCHING);
  EXPECT_EQ(android::RTPDataSourceTestPeer(RTPStreamPortTestPeer(&onGroup).receiver()).thread(),
            nullptr);
  EXPECT_NE(android::RTPDataSourceTestPeer(RTPStreamPortTestPeer(&tcp).receiver()).thread(),
            nullptr);
}

TEST(ReceiveGroupTest, GroupWithoutItsThread_says_so_and_refuses_starts) {
  LogCapture log;
  MM_Test_FailAllocation(1);  // the loop's thread
  RTPReceiveGroup group(loops(1));
  MM_Test_FailAllocation(0);
  EXPECT_EQ(group.InitCheck(), 1);
  EXPECT_TRUE(log.contains("RTPReceiveGroup:Error in creating the thread of loop 0"));
  std::unique_ptr<RTPStreamPort> port = group.CreatePort(0, RTPStreamPortOptions());
  ASSERT_NE(port, nullptr);
  EXPECT_NE(port->Start(), 0);
  EXPECT_TRUE(log.contains("RTPReceiveGroup:start refused: loop 0 has no thread"));
  EXPECT_EQ(group.ReceiversOn(0), 0u);
}

TEST(ReceiveGroupTest, DefaultWorkers_one_per_256_streams_within_the_cores) {
  const unsigned int cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(RTPReceiveGroup::DefaultWorkers(0), 1u);
  EXPECT_EQ(RTPReceiveGroup::DefaultWorkers(256), 1u);
  EXPECT_EQ(RTPReceiveGroup::DefaultWorkers(257), std::min(2u, cores));
  EXPECT_EQ(RTPReceiveGroup::DefaultWorkers(100000), cores);
}

}  // namespace
}  // namespace rx_test
