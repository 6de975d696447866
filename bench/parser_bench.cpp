// Parser throughput on 1316-byte payloads into a 10 MiB ring (appended, received directly, or
// admitted), each beside a plain memcpy of the same bytes into the same ring storage in the
// same run; prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "RTPParser.h"
#include "mm_log.h"

namespace {

using android::RTPParser;
using android::rtp_packet;

constexpr unsigned kRing = 0xA00000;  // the receiver's default cache size
constexpr unsigned kPayload = android::RTP_PAYLOAD_SIZE;

struct Parser {
  Parser() : p(RTPParser::create(33)) { p->allocatePayloadBuffer(kRing); }
  ~Parser() {
    MM_Delete(p);
    delete p;
  }
  // The ring's storage, reached through the direct-receive interface: the first span of a
  // fresh ring starts at index 0.
  unsigned char* storage() {
    unsigned char *p1 = nullptr, *p2 = nullptr;
    long l1 = 0, l2 = 0;
    p->getRecvDataPositions(&p1, &l1, &p2, &l2);
    return p1;
  }
  RTPParser* p;
};

// Copies len bytes into the ring at stream offset `at`, split at the end like the ring does.
void copyIntoRing(unsigned char* ring, int64_t at, const unsigned char* src, unsigned len) {
  const unsigned index = static_cast<unsigned>(at % kRing);
  const unsigned first = std::min(len, kRing - index);
  memcpy(ring + index, src, first);
  if (first < len) memcpy(ring, src + first, len - first);
}
void copyOutOfRing(unsigned char* out, const unsigned char* ring, int64_t at, unsigned len) {
  const unsigned index = static_cast<unsigned>(at % kRing);
  const unsigned first = std::min(len, kRing - index);
  memcpy(out, ring + index, first);
  if (first < len) memcpy(out + first, ring, len - first);
}

std::vector<unsigned char> payloadBytes() {
  std::vector<unsigned char> v(kPayload);
  for (unsigned i = 0; i < kPayload; ++i) v[i] = static_cast<unsigned char>(i * 7);
  return v;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

// ---- pushPayload + read ----

void BM_RingPushRead(benchmark::State& state) {
  Parser parser;
  std::vector<unsigned char> payload = payloadBytes();
  std::vector<unsigned char> out(kPayload);
  rtp_packet record{};
  record.payload = payload.data();
  record.payloadLen = kPayload;
  int64_t at = 0;
  for (auto _ : state) {
    parser.p->pushPayload(&record);
    benchmark::DoNotOptimize(parser.p->read(at, out.data(), kPayload));
    at += kPayload;
  }
  setBytes(state);
}
BENCHMARK(BM_RingPushRead);

void BM_RingMemcpyInOut(benchmark::State& state) {
  Parser parser;
  unsigned char* ring = parser.storage();
  std::vector<unsigned char> payload = payloadBytes();
  std::vector<unsigned char> out(kPayload);
  int64_t at = 0;
  for (auto _ : state) {
    copyIntoRing(ring, at, payload.data(), kPayload);
    copyOutOfRing(out.data(), ring, at, kPayload);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    at += kPayload;
  }
  setBytes(state);
}
BENCHMARK(BM_RingMemcpyInOut);

// ---- direct receive + read ----

// The spans asked for, filled as a receive would, committed whole, then read back.
void BM_DirectReceiveRead(benchmark::State& state) {
  Parser parser;
  std::vector<unsigned char> payload = payloadBytes();
  std::vector<unsigned char> out(kPayload);
  int64_t at = 0;
  for (auto _ : state) {
    unsigned char *p1 = nullptr, *p2 = nullptr;
    long l1 = 0, l2 = 0;
    parser.p->getRecvDataPositions(&p1, &l1, &p2, &l2);
    memcpy(p1, payload.data(), static_cast<size_t>(l1));
    if (l2 != 0) memcpy(p2, payload.data() + l1, static_cast<size_t>(l2));
    parser.p->processRecvDataVector(kPayload);
    benchmark::DoNotOptimize(parser.p->read(at, out.data(), kPayload));
    at += kPayload;
  }
  setBytes(state);
}
BENCHMARK(BM_DirectReceiveRead);

// ---- processRTPPacket ----

// Datagram order over one turn of the 16-bit sequence space: in order, or with 2% of the
// packets swapped with their neighbour (one swap in every 100 packets touches two of them).
std::vector<uint16_t> arrivalOrder(bool swapped) {
  std::vector<uint16_t> order(65536);
  for (unsigned i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i);
  if (swapped) {
    for (unsigned i = 37; i + 1 < order.size(); i += 100) std::swap(order[i], order[i + 1]);
  }
  return order;
}

void admit(benchmark::State& state, bool swapped) {
  Parser parser;
  const std::vector<uint16_t> order = arrivalOrder(swapped);
  std::vector<unsigned char> datagram(android::RTP_PACKET_SIZE);
  const std::vector<unsigned char> payload = payloadBytes();
  const unsigned char header[12] = {0x80, 33, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  memcpy(datagram.data(), header, sizeof header);
  memcpy(datagram.data() + 12, payload.data(), kPayload);
  size_t next = 0;
  for (auto _ : state) {
    const uint16_t s = order[next];
    next = next + 1 == order.size() ? 0 : next + 1;
    datagram[2] = static_cast<unsigned char>(s >> 8);
    datagram[3] = static_cast<unsigned char>(s);
    benchmark::DoNotOptimize(
        parser.p->processRTPPacket(datagram.data(), static_cast<unsigned>(datagram.size())));
  }
  setBytes(state);
}
void BM_AdmitInOrder(benchmark::State& state) { admit(state, false); }
void BM_AdmitSwapped2pct(benchmark::State& state) { admit(state, true); }
BENCHMARK(BM_AdmitInOrder);
BENCHMARK(BM_AdmitSwapped2pct);

void BM_PayloadMemcpy(benchmark::State& state) {
  Parser parser;
  unsigned char* ring = parser.storage();
  std::vector<unsigned char> payload = payloadBytes();
  int64_t at = 0;
  for (auto _ : state) {
    copyIntoRing(ring, at, payload.data(), kPayload);
    benchmark::ClobberMemory();
    at += kPayload;
  }
  setBytes(state);
}
BENCHMARK(BM_PayloadMemcpy);

// Prints each pair's ratio once all runs are reported.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (!run.error_occurred && it != run.counters.end())
        rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios() const {
    ratio("pushPayload+read / memcpy in+out", "BM_RingPushRead", "BM_RingMemcpyInOut", 0);
    ratio("direct receive+read / memcpy in+out", "BM_DirectReceiveRead", "BM_RingMemcpyInOut", 0);
    ratio("in-order admission / memcpy", "BM_AdmitInOrder", "BM_PayloadMemcpy", 0.5);
    ratio("2%-swapped admission / memcpy", "BM_AdmitSwapped2pct", "BM_PayloadMemcpy", 0);
  }

 private:
  void ratio(const char* what, const std::string& a, const std::string& b, double aim) const {
    auto x = rates_.find(a);
    auto y = rates_.find(b);
    if (x == rates_.end() || y == rates_.end() || y->second <= 0) return;
    const double r = x->second / y->second;
    if (aim > 0) {
      printf("ratio %-36s %.3f (aim >= %.2f: %s)\n", what, r, aim, r >= aim ? "met" : "MISSED");
    } else {
      printf("ratio %-36s %.3f\n", what, r);
    }
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // As a host would run it: the statistics print at every 1000th datagram stays off.
  MM_PRIO_ERROR = 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
