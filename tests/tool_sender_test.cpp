// The sender's own logic: reading a transport stream (sync, damage, PCR timing, bounded memory),
// the seeded impairments and the figures that report them, how a send ends, DSCP marking, and
// sending to several destinations.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackReceivers.h"
#include "TSSender.h"
#include "ToolRun.h"
#include "mm_socket.h"

namespace {

using namespace rtpts;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// TS packets of PID 0x100 with a PCR every `pcrEvery` packets, the k-th at pcrTimesS[k].
Bytes streamWithClock(size_t packets, size_t pcrEvery, const std::vector<double>& pcrTimesS) {
  Bytes data(packets * TS_PACKET_SIZE, 0xFF);
  for (size_t i = 0; i < packets; i++) {
    uint8_t* ts = &data[i * TS_PACKET_SIZE];
    ts[0] = TS_SYNC_BYTE;
    ts[1] = 0x01;  // PID 0x100
    ts[2] = 0x00;
    ts[3] = 0x10;  // payload only
    if (i % pcrEvery != 0 || i / pcrEvery >= pcrTimesS.size()) continue;
    ts[3] = 0x30;  // adaptation field and payload
    ts[4] = 7;     // adaptation field length
    ts[5] = 0x10;  // PCR flag
    int64_t base = std::llround(pcrTimesS[i / pcrEvery] * 90000.0);
    ts[6] = static_cast<uint8_t>(base >> 25);
    ts[7] = static_cast<uint8_t>(base >> 17);
    ts[8] = static_cast<uint8_t>(base >> 9);
    ts[9] = static_cast<uint8_t>(base >> 1);
    ts[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);
    ts[11] = 0;
  }
  return data;
}

// The clock advancing `stepS` from one PCR to the next.
Bytes streamWithPCRs(size_t packets, size_t pcrEvery, double stepS) {
  std::vector<double> times;
  for (size_t k = 0; k * pcrEvery < packets; k++) times.push_back(static_cast<double>(k) * stepS);
  return streamWithClock(packets, pcrEvery, times);
}

// TS packets without PCRs whose other bytes are random (0x47 among them, as in real payloads).
std::vector<Bytes> randomPackets(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> packets(count, Bytes(TS_PACKET_SIZE));
  for (Bytes& ts : packets) {
    for (uint8_t& b : ts) b = static_cast<uint8_t>(rng());
    ts[0] = TS_SYNC_BYTE;
    ts[3] = 0x10;  // payload only: no adaptation field, so no PCR
  }
  return packets;
}

// A file of the test's own, removed at the end.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    char name[] = "/tmp/rtpts-sender-test-XXXXXX";
    int fd = ::mkstemp(name);
    path = name;
    for (size_t at = 0; fd >= 0 && at < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

// Every payload of an opened input, in order, released as it goes.
Bytes readAllPayloads(TSInput* input, std::vector<double>* times = nullptr) {
  Bytes stream;
  Payload payload{};
  std::string error;
  for (size_t index = 0; input->fetch(index, &payload, &error); index++) {
    stream.insert(stream.end(), payload.bytes, payload.bytes + payload.length);
    if (times) times->push_back(payload.mediaTimeS);
    input->release(index + 1);
  }
  EXPECT_EQ(error, "");
  return stream;
}

// How a test damages a stream of 40 packets; `kept` are the packets a reader must still find.
struct DamageCase {
  const char* name;
  std::function<Bytes(const std::vector<Bytes>&)> build;
  std::vector<size_t> lost;  // indices of the 40 packets that are not kept
  uint64_t damagedPackets;
  uint64_t damagedBytes;
  uint64_t trailingBytes;
  int64_t firstSkippedAt;
  const char* warning;  // the skippedSummary
  const char* strictProblem;
};

Bytes join(const std::vector<Bytes>& packets, size_t from, size_t to) {
  Bytes out;
  for (size_t i = from; i < to; i++) out.insert(out.end(), packets[i].begin(), packets[i].end());
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ToolSender, ReaderKeepsEveryValidPacketAndCountsWhatItSkips) {
  const Bytes junk50(50, 0x00);
  const DamageCase cases[] = {
      {"clean", [](const std::vector<Bytes>& p) { return join(p, 0, 40); }, {}, 0, 0, 0, -1, "",
       ""},
      {"a bad sync byte in packet 10",
       [](const std::vector<Bytes>& p) {
         Bytes b = join(p, 0, 40);
         b[10 * 188] = 0x48;
         return b;
       },
       {10}, 1, 188, 0, 1880, "skipped 1 damaged packet (188 bytes) at byte 1880",
       "is not a transport stream: no 0x47 sync byte at offset 1880"},
      // Fault guarded: the packet before two damaged ones was skipped with them.
      {"bad sync bytes in packets 10 and 11",
       [](const std::vector<Bytes>& p) {
         Bytes b = join(p, 0, 40);
         b[10 * 188] = b[11 * 188] = 0x00;
         return b;
       },
       {10, 11}, 2, 376, 0, 1880, "skipped 2 damaged packets (376 bytes); the first at byte 1880",
       "is not a transport stream: no 0x47 sync byte at offset 1880"},
      {"a trailing partial packet",
       [](const std::vector<Bytes>& p) {
         return join(p, 0, 40) + Bytes(p[0].begin(), p[0].begin() + 100);
       },
       {}, 0, 0, 100, 7520, "skipped a trailing 100-byte partial packet at byte 7520",
       "is not a transport stream: its size (7620 bytes) is not a whole number of 188-byte "
       "packets"},
      {"a bad sync byte and a trailing partial packet",
       [](const std::vector<Bytes>& p) {
         Bytes b = join(p, 0, 40) + Bytes(p[0].begin(), p[0].begin() + 100);
         b[10 * 188] = 0x48;
         return b;
       },
       {10}, 1, 188, 100, 1880,
       "skipped 1 damaged packet (188 bytes) and a trailing 100-byte partial packet; the first at "
       "byte 1880",
       "is not a transport stream: its size (7620 bytes) is not a whole number of 188-byte "
       "packets"},
      {"50 bytes inserted after packet 10",
       [&](const std::vector<Bytes>& p) { return join(p, 0, 11) + junk50 + join(p, 11, 40); },
       {}, 1, 50, 0, 2068, "skipped 1 damaged packet (50 bytes) at byte 2068",
       "is not a transport stream: its size (7570 bytes) is not a whole number of 188-byte "
       "packets"},
      // Fault guarded: a packet cut short (a capture that ended, then another appended) was
      // sent glued to the head of the next one, and that one was lost.
      {"packet 10 cut to 100 bytes, the rest follows",
       [](const std::vector<Bytes>& p) {
         return join(p, 0, 10) + Bytes(p[10].begin(), p[10].begin() + 100) + join(p, 11, 40);
       },
       {10}, 1, 100, 0, 1880, "skipped 1 damaged packet (100 bytes) at byte 1880",
       "is not a transport stream: its size (7432 bytes) is not a whole number of 188-byte "
       "packets"},
      {"30 bytes before the first packet",
       [](const std::vector<Bytes>& p) { return Bytes(30, 0x47) + join(p, 0, 40); },
       {}, 1, 30, 0, 0, "skipped 1 damaged packet (30 bytes) at byte 0",
       "is not a transport stream: its size (7550 bytes) is not a whole number of 188-byte "
       "packets"},
  };
  const std::vector<Bytes> packets = randomPackets(40, 7);
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.build(packets));
    Bytes expected;
    for (size_t i = 0; i < packets.size(); i++) {
      if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) {
        expected.insert(expected.end(), packets[i].begin(), packets[i].end());
      }
    }
    TSInput input;
    std::string error;
    ASSERT_TRUE(input.open(file.path, false, &error)) << error;
    const StreamScan& scan = input.scan();
    EXPECT_EQ(scan.packets, 40u - c.lost.size());
    EXPECT_EQ(scan.damagedPackets, c.damagedPackets);
    EXPECT_EQ(scan.damagedBytes, c.damagedBytes);
    EXPECT_EQ(scan.trailingBytes, c.trailingBytes);
    EXPECT_EQ(scan.firstSkippedAt, c.firstSkippedAt);
    EXPECT_EQ(skippedSummary(scan), c.warning);
    EXPECT_TRUE(readAllPayloads(&input) == expected);

    TSInput strict;
    EXPECT_EQ(strict.open(file.path, true, &error), std::string(c.strictProblem).empty());
    if (*c.strictProblem) {
      EXPECT_EQ(error, file.path + " " + c.strictProblem);
    }
  }
}

TEST(ToolSender, InputWithoutAValidPacketIsRefusedWithWhatIsWrong) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* problem;
  };
  const Case cases[] = {
      {"empty", {}, "is empty"},
      {"text", Bytes(38, 'x'), "is not a transport stream: its size (38 bytes) is not a whole "
                               "number of 188-byte packets"},
      {"two packets of zeros", Bytes(376, 0), "is not a transport stream: no 0x47 sync byte at "
                                              "offset 0"},
      {"shorter than a packet", Bytes(100, 0x47), "is not a transport stream: its size (100 "
                                                  "bytes) is not a whole number of 188-byte "
                                                  "packets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.bytes);
    TSInput input;
    std::string error;
    EXPECT_FALSE(input.open(file.path, false, &error));
    EXPECT_EQ(error, file.path + " " + c.problem);
  }
  TSInput missing;
  std::string error;
  EXPECT_FALSE(missing.open("/nonexistent/x.ts", false, &error));
  EXPECT_EQ(error, "cannot open /nonexistent/x.ts: No such file or directory");
}

// A pipe cannot be read twice: it is sent as it comes, and what it skipped is known at its end.
TEST(ToolSender, PipeIsReadOnceAsItComes) {
  std::vector<Bytes> packets = randomPackets(30, 3);
  Bytes stream = join(packets, 0, 30);
  stream[5 * 188] = 0x00;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < stream.size();) {
      ssize_t n = ::write(fds[1], stream.data() + at, std::min<size_t>(1000, stream.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  TSInput strict;
  std::string error;
  EXPECT_FALSE(strict.open(path, true, &error));
  EXPECT_EQ(error, path + " is not a regular file: --strict checks the whole file before sending");
  TSInput input;
  ASSERT_TRUE(input.open(path, false, &error)) << error;
  EXPECT_FALSE(input.regularFile());
  Bytes got = readAllPayloads(&input);
  writer.join();
  ::close(fds[0]);
  EXPECT_TRUE(got == join(packets, 0, 5) + join(packets, 6, 30));
  EXPECT_TRUE(input.scan().ended);
  EXPECT_EQ(skippedSummary(input.scan()), "skipped 1 damaged packet (188 bytes) at byte 940");
}

TEST(ToolSender, MediaTimeFollowsThePCRs) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t lookahead;
    double fallbackBytesPerS;  // < 0: the input's average
    double perPayloadS;  // the media time of payload i is i times this
  };
  const double fortyMs = 0.040;
  Bytes lateFirstPCR = streamWithPCRs(71, 7, fortyMs);
  lateFirstPCR.erase(lateFirstPCR.begin(), lateFirstPCR.begin() + TS_PACKET_SIZE);
  const Case cases[] = {
      // 70 TS packets = 10 payloads; a PCR every 7 packets, 40 ms apart: 40 ms a payload.
      {"a PCR every payload", streamWithPCRs(70, 7, fortyMs), TSInput::DEFAULT_LOOKAHEAD, 0,
       fortyMs},
      // The times before the first PCR run back along the line of the first two.
      {"the first PCR after the first bytes", lateFirstPCR, TSInput::DEFAULT_LOOKAHEAD, 0, fortyMs},
      // PCRs 10 payloads apart, looked ahead for at most 3: the file's average rate until two
      // are known, then the line of the last two carries on.
      {"PCRs sparser than the lookahead", streamWithPCRs(700, 70, 10 * fortyMs),
       3 * RTP_PAYLOAD_SIZE, -1, fortyMs},
      // Only packet 0 has a PCR: the fallback rate, 1316 bytes at 1.316 Mbit/s in 8 ms.
      {"without two PCRs", streamWithPCRs(15, 1000, 0), TSInput::DEFAULT_LOOKAHEAD, 1.316e6 / 8,
       0.008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.stream);
    TSInput input(c.lookahead);
    std::string error;
    ASSERT_TRUE(input.open(file.path, false, &error)) << error;
    input.setFallbackRate(c.fallbackBytesPerS < 0 ? input.averageBytesPerS() : c.fallbackBytesPerS);
    std::vector<double> times;
    EXPECT_TRUE(readAllPayloads(&input, &times) == c.stream);
    ASSERT_EQ(times.size(), (c.stream.size() + RTP_PAYLOAD_SIZE - 1) / RTP_PAYLOAD_SIZE);
    for (size_t i = 0; i < times.size(); i++) {
      EXPECT_NEAR(times[i], c.perPayloadS * static_cast<double>(i), 1e-6) << i;
    }
  }
}

// PCRs further apart than the lookahead, in a stream that speeds up: the line of the slow
// segment runs ahead of the clock, and the time waits for the clock rather than go back.
TEST(ToolSender, MediaTimeNeverGoesBack) {
  // A PCR every 10 payloads: 100 ms a payload up to payload 20, then 10 ms.
  Bytes stream = streamWithClock(490, 70, {0, 1.0, 2.0, 2.1, 2.2, 2.3, 2.4});
  TempFile file(stream);
  TSInput input(2 * RTP_PAYLOAD_SIZE);
  std::string error;
  ASSERT_TRUE(input.open(file.path, false, &error)) << error;
  input.setFallbackRate(input.averageBytesPerS());
  std::vector<double> times;
  EXPECT_TRUE(readAllPayloads(&input, &times) == stream);
  ASSERT_EQ(times.size(), 70u);
  for (size_t i = 1; i < times.size(); i++) EXPECT_GE(times[i], times[i - 1]) << i;
  EXPECT_NEAR(times[10], 1.0, 1e-6);
  EXPECT_NEAR(times[20], 2.0, 1e-6);
  // Payloads 20 to 28 follow the slow line, unaware of the PCR 10 payloads on; from 29 on
  // the clock is behind that line, and the time stays until the stream's end.
  EXPECT_NEAR(times[28], 2.8, 1e-6);
  EXPECT_NEAR(times[69], 2.8, 1e-6);
}

// The impairment order as every earlier release gave it, for the same seed and packet count:
// tests and users rely on it. The figures were taken from the order computed whole.
TEST(ToolSender, ImpairmentOrderIsTheOneUsersRelyOn) {
  struct Case {
    size_t count;
    double loss, reorder, duplicate;
    size_t spacing;
    uint64_t seed;
    // `reordered`: packets out of order (a swap over k places makes k); `swapped`: swaps.
    size_t dropped, reordered, swapped, duplicated;
    uint64_t orderHash;  // FNV-1a over the indices, 8 bytes each, little end first
  };
  const Case cases[] = {
      {1369, 0, 5, 5, 25, 1, 0, 62, 29, 5, 0xabb63c7a20f502edull},
      {1369, 0, 5, 5, 0, 1, 0, 117, 58, 60, 0xba3834ba7ffa237eull},
      {1369, 0, 20, 20, 25, 1, 0, 94, 43, 0, 0x7eda0347845b5658ull},
      {1369, 0, 20, 20, 0, 1, 0, 407, 213, 176, 0x3ee7fd012bf1305cull},
      {2000, 3, 5, 4, 0, 99, 60, 199, 98, 60, 0x30110b899049aa5dull},
      {3000, 10, 20, 20, 25, 5, 84, 6, 4, 0, 0xf9dc06892730aa38ull},
      {1369, 2, 3, 3, 0, 7, 35, 75, 41, 40, 0x4291a40328793c19ull},
      {1369, 3, 3, 3, 0, 42, 34, 101, 48, 40, 0xd165d93a46b5760full},
      {5, 50, 50, 50, 0, 3, 1, 1, 1, 0, 0x6e0dedd6cf7606a5ull},
      {3, 0, 100, 100, 0, 4, 0, 0, 0, 1, 0x017c961808ae1ea1ull},
      {2, 0, 100, 100, 0, 4, 0, 0, 0, 0, 0x842360170b01e222ull},
      // The one packet is the first and the last: never dropped (it was, and no receiver saw it).
      {1, 100, 0, 0, 0, 1, 0, 0, 0, 0, 0x47fe0d7eaf8e51e3ull},
      {10000, 1, 100, 100, 0, 11, 85, 5776, 4420, 1073, 0x42b3bfe76a97d75bull},
      {10000, 30, 60, 60, 2, 12, 1854, 608, 350, 325, 0x06d79ab1ce77d54cull},
      {777, 0, 0, 50, 5, 13, 0, 0, 0, 111, 0x80980fd04abb9d10ull},
      {50000, 0.5, 2, 1, 100, 14, 166, 310, 151, 17, 0xa4e6582d503c989full},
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
    EXPECT_EQ(schedule.plan().swapped, c.swapped);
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

// Guards against a sender that held the whole file: a 48 MiB stream, with impairments, goes
// out through a window of a few MiB.
TEST(ToolSender, MemoryDoesNotGrowWithTheFile) {
  Bytes chunk = streamWithPCRs(7000, 7, 0.001);
  Bytes big;
  for (int i = 0; i < 38; i++) big.insert(big.end(), chunk.begin(), chunk.end());
  TempFile file(big);
  big = Bytes();
  UDPSink sink;
  TSInput input;
  std::string error;
  ASSERT_TRUE(input.open(file.path, false, &error)) << error;
  SendOptions options;
  options.host = "127.0.0.1";
  options.port = sink.port;  // unpaced: no rate, no PCR pacing
  options.impairments.lossPercent = 1;
  options.impairments.reorderPercent = 2;
  options.impairments.duplicatePercent = 2;
  SendReport report;
  ASSERT_TRUE(sendTransportStream(input, options, &report, &error)) << error;
  EXPECT_EQ(report.packets, 38u * 1000);
  EXPECT_EQ(report.sent, report.packets - report.impairments.dropped);
  EXPECT_EQ(report.bytes + report.droppedBytes, 38u * 7000 * TS_PACKET_SIZE);
  EXPECT_EQ(report.datagrams, report.sent + report.impairments.duplicated);
  EXPECT_GT(report.peakBufferBytes, TSInput::DEFAULT_LOOKAHEAD);
  EXPECT_LT(report.peakBufferBytes, 3 * TSInput::DEFAULT_LOOKAHEAD);
}

// A stop request ends the send promptly and the report counts only what went on the wire.
// Guards three faults: a paced send slept through its whole inter-packet wait (10 s at
// 0.001 Mbit/s) before looking at the stop flag, an interrupted send reported the whole stream
// as sent, and a TCP write to a receiver that does not read never saw the flag.
TEST(ToolSender, StopEndsPromptlyAndReportsOnlyWhatWasSent) {
  struct Case {
    const char* name;
    double rateMbitPerS;
    bool tcp;
    int stopAfterMs;  // < 0: stopped before the send starts; 0: once the TCP receiver is full;
                      // > 0: once the first packet came
    size_t payloads;  // in the stream
  };
  const Case cases[] = {
      {"stopped before the first packet", 100, false, -1, 10},
      {"stopped while waiting for the second packet", 0.001, false, 50, 10},
      {"stopped while a TCP write waits for room", 0, true, 0, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UDPSink sink;
    StalledReceiver receiver;
    TempFile file(streamWithPCRs(c.payloads * 7, 7, 0.040));
    TSInput input;
    std::string error;
    ASSERT_TRUE(input.open(file.path, false, &error)) << error;
    std::atomic<bool> stop{c.stopAfterMs < 0};
    SendOptions options;
    options.host = "127.0.0.1";
    options.port = c.tcp ? receiver.port : sink.port;
    options.tcp = c.tcp;
    options.rateMbitPerS = c.rateMbitPerS;
    options.stop = &stop;
    SendReport report;
    std::future<bool> sent = std::async(std::launch::async, [&] {
      return sendTransportStream(input, options, &report, &error);
    });
    if (c.tcp) {
      ASSERT_TRUE(receiver.waitUntilFull());
    } else if (c.stopAfterMs > 0) {
      // Once the first packet is out the send waits 10 s for the second; a loaded machine may
      // take a while to send the first.
      pollfd first{sink.fd, POLLIN, 0};
      EXPECT_EQ(::poll(&first, 1, 10000), 1) << "the first packet never came";
    }
    stop = true;
    bool prompt = sent.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!prompt) receiver.reset();
    bool ok = sent.get();
    EXPECT_TRUE(prompt);
    EXPECT_TRUE(ok) << error;
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(report.packets, c.payloads);
    EXPECT_EQ(report.sent, report.datagrams);
    EXPECT_EQ(report.bytes, report.datagrams * RTP_PAYLOAD_SIZE);
    if (c.stopAfterMs < 0) {
      EXPECT_EQ(report.datagrams, 0u);
    } else if (!c.tcp) {
      EXPECT_EQ(report.datagrams, 1u);
    }
    if (c.tcp) {
      EXPECT_GT(report.datagrams, 0u);
      EXPECT_LT(report.datagrams, c.payloads);
    }
  }
}

// Fault guarded: --loss could drop the last packet, which no receiver can see missing (27
// dropped against 26 lost), or the first, before the receiver has locked on.
TEST(ToolSender, LossNeverDropsTheFirstOrTheLastPacket) {
  size_t drops = 0;
  for (size_t count : {2, 3, 5, 12, 40}) {
    for (uint64_t seed = 1; seed <= 60; seed++) {
      ImpairmentOptions options;
      options.lossPercent = 50;
      options.reorderPercent = seed % 2 ? 20 : 0;
      options.seed = seed;
      ImpairmentReport report;
      std::vector<size_t> order = impairSendOrder(count, options, &report);
      drops += report.dropped;
      ASSERT_FALSE(order.empty());
      EXPECT_EQ(order.front(), 0u) << "count " << count << ", seed " << seed;
      EXPECT_EQ(order.back(), count - 1) << "count " << count << ", seed " << seed;
    }
  }
  EXPECT_GT(drops, 1000u);  // half of the inner packets
}

// The packets a receiver saw of a send: sequence numbers as indices from the first.
struct Seen {
  std::set<size_t> indices;
  size_t highest = 0;
  size_t outOfOrder = 0;  // arrived after a packet with a higher index
  size_t copies = 0;
  size_t datagrams = 0;
  void add(size_t index) {
    datagrams++;
    if (!indices.insert(index).second) {
      copies++;
      return;
    }
    if (indices.size() > 1 && index < highest)
      outOfOrder++;
    highest = std::max(highest, index);
  }
};

int receiveSocket(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_storage local{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    length = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
}

nlohmann::json readJson(const std::string& path) {
  return nlohmann::json::parse(tooltest::readFile(path), nullptr, false);
}

// Fault guarded: a send stopped by Ctrl-C reported the impairments planned for the whole file,
// not those it had applied, so its figures disagreed with what the receiver saw.
TEST(ToolSender, InterruptedSendReportsTheImpairmentsItApplied) {
  tooltest::TempDir dir;
  int fd = receiveSocket(AF_INET, 0);
  ASSERT_GE(fd, 0);
  tooltest::ToolProcess send(dir, "send");
  send.start({"send", tooltest::kSample, "--to", "127.0.0.1:" + std::to_string(localPort(fd)),
              "--rate", "10", "--loss", "5", "--reorder", "5", "--duplicate", "5", "--seed", "3",
              "--stats-json", dir.file("send.json")});
  std::vector<uint16_t> sequences;
  uint8_t datagram[2048];
  while (sequences.size() < 300) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0)
      break;
    ssize_t n = ::recv(fd, datagram, sizeof datagram, 0);
    if (n >= 12)
      sequences.push_back(static_cast<uint16_t>((datagram[2] << 8) | datagram[3]));
  }
  ::kill(send.pid, SIGINT);
  // The summary comes after the last datagram, which loopback has delivered by then.
  EXPECT_NE(send.waitForStderr("rtpts send: sent "), "");
  for (ssize_t n; (n = ::recv(fd, datagram, sizeof datagram, MSG_DONTWAIT)) >= 0;) {
    if (n >= 12)
      sequences.push_back(static_cast<uint16_t>((datagram[2] << 8) | datagram[3]));
  }
  ::close(fd);
  ASSERT_EQ(send.wait(), 0) << send.stderrText();
  nlohmann::json j = readJson(dir.file("send.json"));
  ASSERT_TRUE(j["interrupted"].get<bool>()) << send.stderrText();
  const uint16_t first = j["first_sequence"].get<uint16_t>();
  Seen seen;
  for (uint16_t s : sequences)
    seen.add(static_cast<uint16_t>(s - first));
  ASSERT_LT(seen.highest, j["packets"].get<size_t>() / 2) << "stopped too late to tell";

  // Each drop reported is a packet the receiver found missing; what else it misses is a packet
  // moved back by a swap, not yet sent when the stop came (at most the window behind the last).
  std::vector<size_t> dropped = j["dropped_packets"].get<std::vector<size_t>>();
  EXPECT_EQ(dropped.size(), j["dropped"].get<size_t>());
  EXPECT_GT(dropped.size(), 0u);
  std::set<size_t> missing;
  for (size_t i = 0; i <= seen.highest; i++) {
    if (seen.indices.count(i) == 0)
      missing.insert(i);
  }
  for (size_t i : dropped)
    EXPECT_EQ(missing.count(i), 1u) << "reported dropped: " << i;
  for (size_t i : missing) {
    if (!std::binary_search(dropped.begin(), dropped.end(), i)) {
      EXPECT_GE(i + 3, seen.highest) << i;
    }
  }
  EXPECT_EQ(j["reordered"].get<size_t>(), seen.outOfOrder);
  EXPECT_EQ(j["duplicated"].get<size_t>(), seen.copies);
  EXPECT_EQ(j["datagrams"].get<size_t>(), seen.datagrams);
  EXPECT_NE(send.stderrText().find("rtpts send: impaired: " + std::to_string(dropped.size()) +
                                   " dropped, " + std::to_string(seen.outOfOrder) + " reordered, " +
                                   std::to_string(seen.copies) + " duplicated;"),
            std::string::npos)
      << send.stderrText();
}

// The demo's two sides in one line. Faults guarded: with --rist the sender said "dropped 0"
// although it had lost 63 first sendings on purpose, and the receiver's "out of order" counted
// every copy that "duplicates" counted already.
TEST(ToolSender, DemoFiguresSayWhatEachSideDid) {
  struct Case {
    std::vector<std::string> args;
    bool rist;
  };
  const Case cases[] = {{{"--rist", "--loss", "5"}, true},
                        {{"--reorder", "0", "--duplicate", "20"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rist ? "rist" : "duplicates");
    tooltest::TempDir dir;
    std::vector<std::string> args{"demo", "-o", dir.file("demo.ts"), "--stats-json",
                                  dir.file("demo.json")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tooltest::Result r = tooltest::runTool(dir, args);
    ASSERT_EQ(r.code, 0) << r.err;
    nlohmann::json j = readJson(dir.file("demo.json"));
    const nlohmann::json& sender = j["sender"];
    if (c.rist) {
      const size_t lostOnTheWire = sender["rist"]["first_sendings_dropped"].get<size_t>();
      EXPECT_GT(lostOnTheWire, 30u);
      EXPECT_NE(r.err.find("rtpts demo: sender dropped " + std::to_string(lostOnTheWire) + ","),
                std::string::npos)
          << r.err;
      continue;
    }
    // Copies of delivered packets are duplicates, not also out of order; the library's figure
    // (the JSON's out_of_order) still counts them, as its callers expect.
    const long long copies = j["duplicates"].get<long long>();
    EXPECT_GT(copies, 100);
    EXPECT_NE(r.err.find("rtpts demo: packets " + std::to_string(j["packets"].get<long long>()) +
                         ", lost 0, reordered 0, late 0, duplicates " + std::to_string(copies) +
                         ", out of order 0,"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(j["out_of_order"].get<long long>(), copies);
    EXPECT_EQ(j["out_of_order_without_copies"], 0);
  }
}

// The DSCP a datagram carried, from IP_RECVTOS / IPV6_RECVTCLASS; -1 when none came in 5 s.
int receiveDscp(int fd, int family) {
  int on = 1;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1)
    return -1;
  uint8_t bytes[2048];
  iovec io{bytes, sizeof bytes};
  alignas(cmsghdr) uint8_t control[256];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(fd, &message, 0) < 0)
    return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
      return *CMSG_DATA(c) >> 2;
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      int tclass = 0;
      std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
      return tclass >> 2;
    }
  }
  return -2;
}

// --dscp marks every stream the sender puts out: media, RIST's reports, FEC.
TEST(ToolSender, DscpMarksEveryDatagramSent) {
  struct Case {
    const char* name;
    int family;
    std::vector<std::string> args;
    std::vector<int> offsets;  // ports beside P to check
  };
  const Case cases[] = {
      {"ipv4", AF_INET, {}, {0}},
      {"ipv6", AF_INET6, {}, {0}},
      {"rist media and reports", AF_INET, {"--rist", "--buffer", "20"}, {0, 1}},
      {"fec", AF_INET, {"--fec", "5,5"}, {0, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tooltest::TempDir dir;
    std::vector<int> fds;
    uint16_t base = 0;
    // P even with its neighbours free.
    for (int attempt = 0; attempt < 50 && fds.empty(); attempt++) {
      int probe = receiveSocket(c.family, 0);
      base = static_cast<uint16_t>(localPort(probe) & ~1u);
      ::close(probe);
      for (int offset : c.offsets) {
        int fd = receiveSocket(c.family, static_cast<uint16_t>(base + offset));
        if (fd < 0)
          break;
        fds.push_back(fd);
      }
      if (fds.size() != c.offsets.size()) {
        for (int fd : fds)
          ::close(fd);
        fds.clear();
      }
    }
    ASSERT_EQ(fds.size(), c.offsets.size());
    const std::string host = c.family == AF_INET6 ? "[::1]" : "127.0.0.1";
    std::vector<std::string> args{
        "send", tooltest::kSample, "--to", host + ":" + std::to_string(base), "--rate",
        "20",   "--dscp",          "34"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tooltest::ToolProcess send(dir, "send");
    send.start(args);
    for (size_t k = 0; k < fds.size(); k++) {
      EXPECT_EQ(receiveDscp(fds[k], c.family), 34) << "port P+" << c.offsets[k];
    }
    ::kill(send.pid, SIGINT);
    EXPECT_EQ(send.wait(), 0) << send.stderrText();
    for (int fd : fds)
      ::close(fd);
  }
  // Out of range: a usage error.
  tooltest::TempDir dir;
  for (const char* bad : {"64", "-1", "af41"}) {
    tooltest::Result r = tooltest::runTool(
        dir, {"send", tooltest::kSample, "--to", "127.0.0.1:5004", "--dscp", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_NE(r.err.find("--dscp"), std::string::npos) << r.err;
  }
}

// The platform call sets what the kernel then reports, for both families, and refuses a DSCP
// that does not fit six bits.
TEST(ToolSender, PlatformSetsAndReadsTheDscp) {
  for (int family : {AF_INET, AF_INET6}) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int dscp = -1;
    ASSERT_EQ(MM_Socket_GetDscp(fd, &dscp), 0);
    EXPECT_EQ(dscp, 0);
    for (int value : {34, 46, 63, 0}) {
      ASSERT_EQ(MM_Socket_SetDscp(fd, value), 0) << value;
      ASSERT_EQ(MM_Socket_GetDscp(fd, &dscp), 0);
      EXPECT_EQ(dscp, value) << "family " << family;
    }
    for (int value : {64, -1}) {
      errno = 0;
      EXPECT_EQ(MM_Socket_SetDscp(fd, value), -1);
      EXPECT_EQ(errno, EINVAL);
    }
    ::close(fd);
  }
  EXPECT_EQ(MM_Socket_SetDscp(-1, 34), -1);
}

// One datagram's answer, in process: the NACK (400 ranges over the whole sequence space)
// against 396 packets held across the wrap of the numbers, then the same again within the
// hold-off and after it, and against a budget smaller than the ring.
TEST(ToolSender, NackAnswerTakesEachHeldPacketOnceWithinItsBudget) {
  using RingClock = RetransmitRing::Clock;
  const RingClock::time_point t0{std::chrono::seconds(10)};
  RetransmitRing ring(512);
  uint8_t bytes[100] = {0x80, 33};
  const uint16_t first = 65400;
  for (unsigned k = 0; k < 396; k++) {
    const uint16_t s = static_cast<uint16_t>(first + k);
    bytes[2] = static_cast<uint8_t>(s >> 8);
    bytes[3] = static_cast<uint8_t>(s);
    ring.store(s, bytes, sizeof bytes, t0);
  }
  FeedbackRequests hostile;
  hostile.ranges.assign(400, SequenceRange{first, 0xffff});
  struct Step {
    const char* name;
    int atMs;
    double budgetPerS;
    uint64_t answered, repeated, refused;
  };
  const Step steps[] = {
      {"first", 0, 1e6, 396, 399 * 396, 0},
      {"within the hold-off", 5, 1e6, 0, 400 * 396, 0},
      {"after it", 20, 1e6, 396, 399 * 396, 0},
      {"over the budget", 40, 100, 100, 399 * 396, 296},
  };
  NackAnswer answer(400);
  auto batch = std::make_unique<NackAnswer::Batch>();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A fresh budget of `budgetPerS` with a burst of as many.
    RetransmitBudget budget(step.budgetPerS, step.budgetPerS);
    const RingClock::time_point now = t0 + std::chrono::milliseconds(step.atMs);
    AnswerCounts counts;
    answer.begin(hostile, ring, &counts);
    std::set<uint16_t> sent;
    while (
        answer.next(&ring, now, t0, std::chrono::milliseconds(10), &budget, batch.get(), &counts)) {
      for (size_t k = 0; k < batch->count; k++) {
        const uint16_t s =
            static_cast<uint16_t>((batch->packets[k][2] << 8) | batch->packets[k][3]);
        EXPECT_TRUE(sent.insert(s).second) << s;
        EXPECT_LT(static_cast<uint16_t>(s - first), 396u) << s;
      }
    }
    EXPECT_EQ(counts.requested, 400u * 65536);
    EXPECT_EQ(counts.lookups, 396u);
    EXPECT_EQ(counts.answered, step.answered);
    EXPECT_EQ(sent.size(), step.answered);
    EXPECT_EQ(counts.repeated, step.repeated);
    EXPECT_EQ(counts.rateRefused, step.refused);
    EXPECT_EQ(counts.notHeld, 400u * (65536 - 396));
  }
  // The hold-off is half the round trip, within its bounds; 10 ms before one is known.
  EXPECT_EQ(resendHoldOff(-1), std::chrono::milliseconds(10));
  EXPECT_EQ(resendHoldOff(0.5), std::chrono::milliseconds(2));
  EXPECT_EQ(resendHoldOff(80), std::chrono::milliseconds(40));
  EXPECT_EQ(resendHoldOff(5000), std::chrono::milliseconds(1000));
}

}  // namespace

namespace {

// What one destination socket received: each datagram by its sequence number, with the
// kernel's receive time, so that reading late does not change the arrival times compared.
struct PathCapture {
  std::map<uint16_t, Bytes> datagrams;
  std::map<uint16_t, int64_t> arrivedNs;
  size_t count = 0;  // datagrams, repeats included
};

std::vector<PathCapture> captureWhileSending(std::vector<UDPSink*> sinks,
                                             tooltest::TempDir& dir,
                                             const std::vector<std::string>& args,
                                             tooltest::Result* result) {
  for (UDPSink* sink : sinks) {
    int on = 1;
    ::setsockopt(sink->fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  std::future<tooltest::Result> run =
      std::async(std::launch::async, [&] { return tooltest::runTool(dir, args); });
  std::vector<PathCapture> captures(sinks.size());
  std::vector<pollfd> fds;
  for (UDPSink* sink : sinks)
    fds.push_back({sink->fd, POLLIN, 0});
  // Until the sender has ended and the sockets have been quiet for a moment; bounded by the
  // sender's own cap (runTool gives up after 30 s).
  for (;;) {
    const bool ended = run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (::poll(fds.data(), fds.size(), 300) <= 0) {
      if (ended)
        break;
      continue;
    }
    for (size_t k = 0; k < fds.size(); k++) {
      if ((fds[k].revents & POLLIN) == 0)
        continue;
      uint8_t buffer[2048];
      alignas(cmsghdr) char control[256];
      iovec iov{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fds[k].fd, &message, MSG_DONTWAIT);
      if (n < 12)
        continue;
      int64_t at = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
        }
      }
      uint16_t sequence = static_cast<uint16_t>(buffer[2] << 8 | buffer[3]);
      captures[k].datagrams[sequence] = Bytes(buffer, buffer + n);
      captures[k].arrivedNs[sequence] = at;
      captures[k].count++;
    }
  }
  *result = run.get();
  return captures;
}

// Of the stream's `packets` packets numbered from `first`, the indices a path never received.
std::set<size_t> missingIndices(const PathCapture& capture, uint16_t first, size_t packets) {
  std::set<size_t> missing;
  for (size_t i = 0; i < packets; i++) {
    if (capture.datagrams.count(static_cast<uint16_t>(first + i)) == 0)
      missing.insert(i);
  }
  return missing;
}

}  // namespace

// --to twice: each destination gets the file's packets, byte for byte the same datagrams on
// both, less its own seeded drops, which repeat with the seed and differ between the paths;
// the delayed path's copies arrive `delay` later.
TEST(ToolSender, EveryDestinationGetsTheSameDatagramsLessItsOwnDrops) {
  const std::string file = tooltest::readFile(tooltest::kSample);
  const size_t packets = (file.size() + tooltest::kPayload - 1) / tooltest::kPayload;
  std::map<uint64_t, std::vector<std::set<size_t>>> missingBySeed;
  for (uint64_t seed : {7u, 7u, 8u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    tooltest::TempDir dir;
    UDPSink a;
    UDPSink b;
    const std::string json = dir.file("send.json");
    tooltest::Result r;
    std::vector<PathCapture> got = captureWhileSending(
        {&a, &b}, dir,
        {"send", tooltest::kSample, "--rate", "20", "--seed", std::to_string(seed), "--stats-json",
         json, "--to", "rtp://" + a.to() + "?loss=20", "--to",
         "rtp://" + b.to() + "?delay=120&loss=20"},
        &r);
    ASSERT_EQ(r.code, 0) << r.err;
    nlohmann::json figures = nlohmann::json::parse(tooltest::readFile(json));
    const uint16_t first = figures["first_sequence"].get<uint16_t>();
    ASSERT_EQ(figures["destinations"].size(), 2u);
    std::vector<std::set<size_t>> missing;
    for (size_t k = 0; k < 2; k++) {
      const PathCapture& path = got[k];
      EXPECT_EQ(path.count, path.datagrams.size()) << "a path got a datagram twice";
      EXPECT_EQ(path.count, figures["destinations"][k]["datagrams"].get<size_t>());
      for (const auto& [sequence, datagram] : path.datagrams) {
        const size_t index = static_cast<uint16_t>(sequence - first);
        ASSERT_LT(index, packets);
        const std::string payload = file.substr(index * tooltest::kPayload, tooltest::kPayload);
        ASSERT_EQ(std::string(datagram.begin() + 12, datagram.end()), payload) << index;
        // The other path's copy, when it has one, is the same datagram: header and all.
        const auto other = got[1 - k].datagrams.find(sequence);
        if (other != got[1 - k].datagrams.end()) {
          ASSERT_EQ(other->second, datagram) << index;
        }
      }
      missing.push_back(missingIndices(path, first, packets));
      // 20 % of ~1370 with room for chance; never the first or the last.
      EXPECT_GT(missing[k].size(), packets / 10);
      EXPECT_LT(missing[k].size(), packets * 3 / 10);
      EXPECT_EQ(missing[k].count(0), 0u);
      EXPECT_EQ(missing[k].count(packets - 1), 0u);
    }
    // Independent paths share about a fifth of their drops, not all of them.
    std::vector<size_t> both;
    std::set_intersection(missing[0].begin(), missing[0].end(), missing[1].begin(),
                          missing[1].end(), std::back_inserter(both));
    EXPECT_LT(both.size(), missing[0].size() / 2);
    // The delay, from the receive times of the same packet on both sockets.
    std::vector<double> laterMs;
    for (const auto& [sequence, at] : got[0].arrivedNs) {
      auto other = got[1].arrivedNs.find(sequence);
      if (other != got[1].arrivedNs.end())
        laterMs.push_back(static_cast<double>(other->second - at) / 1e6);
    }
    ASSERT_GT(laterMs.size(), packets / 2);
    std::sort(laterMs.begin(), laterMs.end());
    EXPECT_NEAR(laterMs[laterMs.size() / 2], 120.0, 40.0);
    EXPECT_GT(laterMs.front(), 60.0) << "a delayed datagram went out well ahead of its time";
    if (missingBySeed.count(seed)) {
      EXPECT_EQ(missingBySeed[seed], missing) << "the same seed dropped other packets";
    }
    missingBySeed[seed] = missing;
  }
  EXPECT_NE(missingBySeed[7], missingBySeed[8]);
}

// Several destinations and what they are given: what cannot be done is a usage error naming it.
TEST(ToolSender, SeveralDestinationsRefuseWhatTheyCannotDo) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::string a = "rtp://127.0.0.1:5004";
  const std::string b = "rtp://127.0.0.1:5006";
  const Case cases[] = {
      {{"--to", a + "?dealy=100"}, "unknown key 'dealy'"},
      {{"--to", a + "?delay=100&delay=5"}, "'delay' is given twice"},
      {{"--to", a + "?delay=-5"}, "delay=-5"},
      {{"--to", a + "?delay=20000"}, "delay=20000"},
      {{"--to", a + "?loss=101"}, "loss=101"},
      {{"--to", a + "?loss"}, "is not KEY=VALUE"},
      {{"--to", a + "?iface=lo"}, "iface= is for a multicast destination"},
      {{"--to", a, "--to", b, "--rist"}, "--rist takes one --to"},
      {{"--to", a, "--to", b, "--fec", "5,5"}, "--fec takes one --to"},
      {{"--to", a, "--to", b, "--tcp"}, "--tcp takes one --to"},
      {{"--to", a, "--to", "udp://127.0.0.1:5006"}, "every destination takes one format"},
      {{"--to", a, "--to", a, "--to", a, "--to", a, "--to", a}, "at most 4 destinations"},
  };
  tooltest::TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> args{"send", tooltest::kSample, "--rate", "20"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tooltest::Result r = tooltest::runTool(dir, args);
    EXPECT_EQ(r.code, 2) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}
