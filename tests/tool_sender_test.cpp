// The sender's own logic: the transport stream check, PCR timing and the seeded impairments.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "TSSender.h"

namespace {

using namespace rtpts;

// TS packets with a PCR (PID 0x100) every `pcrEvery` packets, the clock advancing `stepS` each.
std::vector<uint8_t> streamWithPCRs(size_t packets, size_t pcrEvery, double stepS) {
  std::vector<uint8_t> data(packets * TS_PACKET_SIZE, 0xFF);
  for (size_t i = 0; i < packets; i++) {
    uint8_t* ts = &data[i * TS_PACKET_SIZE];
    ts[0] = TS_SYNC_BYTE;
    ts[1] = 0x01;  // PID 0x100
    ts[2] = 0x00;
    ts[3] = 0x10;  // payload only
    if (i % pcrEvery != 0) continue;
    ts[3] = 0x30;  // adaptation field and payload
    ts[4] = 7;     // adaptation field length
    ts[5] = 0x10;  // PCR flag
    int64_t base = static_cast<int64_t>(static_cast<double>(i / pcrEvery) * stepS * 90000.0);
    ts[6] = static_cast<uint8_t>(base >> 25);
    ts[7] = static_cast<uint8_t>(base >> 17);
    ts[8] = static_cast<uint8_t>(base >> 9);
    ts[9] = static_cast<uint8_t>(base >> 1);
    ts[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);
    ts[11] = 0;
  }
  return data;
}

TEST(ToolSender, TransportStreamCheck) {
  std::vector<uint8_t> good = streamWithPCRs(3, 1, 0.1);
  EXPECT_EQ(checkTransportStream(good), "");
  std::vector<uint8_t> shortOne(good.begin(), good.end() - 1);
  EXPECT_EQ(checkTransportStream(shortOne),
            "is not a transport stream: its size (563 bytes) is not a whole number of 188-byte packets");
  std::vector<uint8_t> badSync = good;
  badSync[2 * TS_PACKET_SIZE] = 0x48;
  EXPECT_EQ(checkTransportStream(badSync), "is not a transport stream: no 0x47 sync byte at offset 376");
  EXPECT_EQ(checkTransportStream({}), "is empty");
}

TEST(ToolSender, MediaTimeFollowsThePCRs) {
  // 70 TS packets = 10 RTP packets; a PCR every 7 packets, 40 ms apart: 40 ms per RTP packet.
  std::vector<uint8_t> data = streamWithPCRs(70, 7, 0.040);
  bool hasPCR = false;
  std::vector<RTPPacketPlan> plans = planPackets(data, 0, &hasPCR);
  ASSERT_TRUE(hasPCR);
  ASSERT_EQ(plans.size(), 10u);
  for (size_t i = 0; i < plans.size(); i++) {
    EXPECT_EQ(plans[i].offset, i * RTP_PAYLOAD_SIZE);
    EXPECT_EQ(plans[i].length, RTP_PAYLOAD_SIZE);
    EXPECT_NEAR(plans[i].mediaTimeS, 0.040 * static_cast<double>(i), 1e-6) << i;
  }
  // Without PCRs the given rate sets the clock: 1316 bytes at 1.316 Mbit/s take 8 ms.
  std::vector<uint8_t> plain = streamWithPCRs(15, 1000, 0);  // only packet 0 has a PCR
  plans = planPackets(plain, 1.316e6, &hasPCR);
  EXPECT_FALSE(hasPCR);
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[2].length, TS_PACKET_SIZE);  // the last payload holds what is left
  EXPECT_NEAR(plans[1].mediaTimeS, 0.008, 1e-9);
}

// The impairment order as every earlier release gave it, for the same seed and packet count:
// tests and users rely on it. The figures were taken from the order computed whole.
TEST(ToolSender, ImpairmentOrderIsTheOneUsersRelyOn) {
  struct Case {
    size_t count;
    double loss, reorder, duplicate;
    size_t spacing;
    uint64_t seed;
    size_t dropped, reordered, duplicated;
    uint64_t orderHash;  // FNV-1a over the indices, 8 bytes each, little end first
  };
  const Case cases[] = {
      {1369, 0, 5, 5, 25, 1, 0, 29, 5, 0xabb63c7a20f502edull},
      {1369, 0, 5, 5, 0, 1, 0, 58, 60, 0xba3834ba7ffa237eull},
      {1369, 0, 20, 20, 25, 1, 0, 43, 0, 0x7eda0347845b5658ull},
      {1369, 0, 20, 20, 0, 1, 0, 213, 176, 0x3ee7fd012bf1305cull},
      {2000, 3, 5, 4, 0, 99, 60, 98, 60, 0x30110b899049aa5dull},
      {3000, 10, 20, 20, 25, 5, 84, 4, 0, 0xf9dc06892730aa38ull},
      {1369, 2, 3, 3, 0, 7, 35, 41, 40, 0x4291a40328793c19ull},
      {1369, 3, 3, 3, 0, 42, 34, 48, 40, 0xd165d93a46b5760full},
      {5, 50, 50, 50, 0, 3, 1, 1, 0, 0x6e0dedd6cf7606a5ull},
      {3, 0, 100, 100, 0, 4, 0, 0, 1, 0x017c961808ae1ea1ull},
      {2, 0, 100, 100, 0, 4, 0, 0, 0, 0x842360170b01e222ull},
      {1, 100, 0, 0, 0, 1, 1, 0, 0, 0x14650fb0739d0383ull},
      {10000, 1, 100, 100, 0, 11, 85, 4420, 1073, 0x42b3bfe76a97d75bull},
      {10000, 30, 60, 60, 2, 12, 1854, 350, 325, 0x06d79ab1ce77d54cull},
      {777, 0, 0, 50, 5, 13, 0, 0, 111, 0x80980fd04abb9d10ull},
      {50000, 0.5, 2, 1, 100, 14, 166, 151, 17, 0xa4e6582d503c989full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + ", seed " + std::to_string(c.seed));
    ImpairmentOptions options;
    options.lossPercent = c.loss;
    options.reorderPercent = c.reorder;
    options.duplicatePercent = c.duplicate;
    options.spacing = c.spacing;
    options.seed = c.seed;
    ImpairmentSchedule schedule(c.count, options);
    std::vector<size_t> order;
    std::vector<size_t> floors;
    size_t index = 0;
    bool copy = false;
    while (schedule.next(&index, &copy)) {
      order.push_back(index);
      floors.push_back(schedule.floor());
    }
    uint64_t hash = 1469598103934665603ull;
    for (size_t x : order) {
      for (int b = 0; b < 8; b++) {
        hash ^= (static_cast<uint64_t>(x) >> (8 * b)) & 0xFF;
        hash *= 1099511628211ull;
      }
    }
    EXPECT_EQ(hash, c.orderHash);
    EXPECT_EQ(schedule.plan().dropped, c.dropped);
    EXPECT_EQ(schedule.plan().reordered, c.reordered);
    EXPECT_EQ(schedule.plan().duplicated, c.duplicated);
    // The floor lets the sender drop what will not go out again: nothing later is below it.
    size_t lowestLater = SIZE_MAX;
    for (size_t k = order.size(); k-- > 0;) {
      EXPECT_LE(floors[k], lowestLater) << "position " << k;
      lowestLater = std::min(lowestLater, order[k]);
    }
  }
}

TEST(ToolSender, ImpairmentsAreSeededBoundedAndAccounted) {
  const size_t count = 2000;
  ImpairmentOptions options;
  options.lossPercent = 3;
  options.reorderPercent = 5;
  options.duplicatePercent = 4;
  options.seed = 99;
  ImpairmentReport report;
  std::vector<size_t> order = impairSendOrder(count, options, &report);

  // Every index goes out once, twice when duplicated, never when dropped.
  std::map<size_t, int> times;
  for (size_t index : order) times[index]++;
  size_t twice = 0;
  for (size_t i = 0; i < count; i++) {
    bool dropped = std::binary_search(report.droppedIndices.begin(), report.droppedIndices.end(), i);
    EXPECT_EQ(times.count(i) == 0, dropped) << i;
    twice += times[i] == 2 ? 1 : 0;
    EXPECT_LE(times[i], 2);
  }
  EXPECT_EQ(report.dropped, report.droppedIndices.size());
  EXPECT_EQ(twice, report.duplicated);
  EXPECT_EQ(order.size(), count - report.dropped + report.duplicated);
  EXPECT_GT(report.dropped, 0u);
  EXPECT_GT(report.reordered, 0u);
  EXPECT_GT(report.duplicated, 0u);

  // First and last stay in place; nothing goes out more than the window late.
  EXPECT_EQ(order.front(), 0u);
  EXPECT_EQ(order.back(), count - 1);
  std::vector<size_t> firstSeen;
  std::vector<bool> seen(count, false);
  for (size_t index : order) {
    if (!seen[index]) firstSeen.push_back(index);
    seen[index] = true;
  }
  for (size_t p = 0; p < firstSeen.size(); p++) {
    // A packet sent after a later-numbered one: at most `window` places among the sent ones.
    size_t laterBefore = 0;
    for (size_t k = 0; k < p; k++) laterBefore += firstSeen[k] > firstSeen[p] ? 1 : 0;
    EXPECT_LE(laterBefore, options.reorderWindow) << firstSeen[p];
  }

  // The same seed gives the same order; another seed another.
  ImpairmentReport again;
  EXPECT_EQ(impairSendOrder(count, options, &again), order);
  options.seed = 100;
  EXPECT_NE(impairSendOrder(count, options, &again), order);
}

TEST(ToolSender, SpacingKeepsImpairmentsApart) {
  ImpairmentOptions options;
  options.lossPercent = 10;
  options.reorderPercent = 20;
  options.duplicatePercent = 20;
  options.spacing = 25;
  options.seed = 5;
  ImpairmentReport report;
  impairSendOrder(3000, options, &report);
  size_t events = report.dropped + report.reordered + report.duplicated;
  // Dense probabilities, yet each impairment claims its own stretch of 25 packets either side
  // (a swap claims two packets within the window).
  EXPECT_GT(events, 20u);
  EXPECT_LE(events, 3000u / options.spacing);
  for (size_t k = 1; k < report.droppedIndices.size(); k++) {
    EXPECT_GT(report.droppedIndices[k] - report.droppedIndices[k - 1], options.spacing);
  }
}

// A stop request ends the send promptly and the report counts only what went on the wire.
// Guards two faults: a paced send slept through its whole inter-packet wait (10 s at
// 0.001 Mbit/s) before looking at the stop flag, and an interrupted send reported the whole
// stream as sent.
TEST(ToolSender, StopEndsPromptlyAndReportsOnlyWhatWasSent) {
  struct Case {
    const char* name;
    double rateMbitPerS;
    int stopAfterMs;  // < 0: stopped before the send starts
    size_t datagrams;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"stopped before the first packet", 100, -1, 0, 0},
      {"stopped while waiting for the second packet", 0.001, 50, 1, RTP_PAYLOAD_SIZE},
  };
  int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sink, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<uint8_t> data = streamWithPCRs(70, 7, 0.040);  // 10 RTP packets
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{c.stopAfterMs < 0};
    SendOptions options;
    options.host = "127.0.0.1";
    options.port = ntohs(address.sin_port);
    options.rateMbitPerS = c.rateMbitPerS;
    options.stop = &stop;
    std::thread stopper([&] {
      if (c.stopAfterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
      stop = true;
    });
    auto begin = std::chrono::steady_clock::now();
    SendReport report;
    std::string error;
    bool ok = sendTransportStream(data, options, &report, &error);
    double tookS = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    stopper.join();
    EXPECT_TRUE(ok) << error;
    EXPECT_TRUE(report.stopped);
    EXPECT_LT(tookS, 2.0);
    EXPECT_EQ(report.packets, 10u);
    EXPECT_EQ(report.datagrams, c.datagrams);
    EXPECT_EQ(report.sent, c.datagrams);
    EXPECT_EQ(report.bytes, c.bytes);
  }
  ::close(sink);
}

}  // namespace
