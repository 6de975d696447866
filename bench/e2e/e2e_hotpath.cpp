// A fixed, in-order workload for counting instructions per packet under callgrind.
//
//   rtpts_e2e_hotpath parser --count N   admission and read on a parser, no socket
//   rtpts_e2e_hotpath port --count N [--rate R] [--batch N]
//                                        the whole receiver: loopback datagrams from a thread
//                                        of this process, read back through the stream port
//
// The benchmark driver runs it under valgrind --tool=callgrind and divides the inclusive cost
// of processRTPPacket, fetchData, the worker loop and the reads by the packet count.
#include <sys/prctl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "RTPParser.h"
#include "RTPStreamPort.h"
#include "e2e_common.h"

namespace {

int runParser(long long count) {
  android::RTPParser* parser = android::RTPParser::create(android::RTP_PAYLOAD_MPEG2TS);
  if (parser == nullptr || parser->allocatePayloadBuffer(10u << 20) != 0) return 1;
  uint8_t d[e2e::kDatagram];
  std::vector<unsigned char> out(e2e::kPayload);
  e2e::TsSource nulls;
  long long offset = 0, short_reads = 0;
  for (long long i = 0; i < count; ++i) {
    e2e::writeRtpHeader(d, static_cast<uint64_t>(i), 10000);
    nulls.fill(d + e2e::kRtpHeader, static_cast<uint64_t>(i));
    parser->processRTPPacket(d, sizeof d);
    // A source is taken on its second packet, which delivers both: read what has arrived.
    while (parser->getNumBytesAvailable() >= offset + static_cast<long long>(e2e::kPayload)) {
      if (parser->read(offset, out.data(), e2e::kPayload) != static_cast<int>(e2e::kPayload)) {
        ++short_reads;
      }
      offset += e2e::kPayload;
    }
  }
  android::RTPStatistics stats{};
  parser->getStatistics(&stats);
  printf("{\"mode\": \"parser\", \"packets\": %lld, \"short_reads\": %lld, \"dropped\": %lld}\n",
         count, short_reads, static_cast<long long>(stats.droppedPackets));
  MM_Delete(parser);
  delete parser;
  return short_reads == 0 ? 0 : 1;
}

int runPort(long long count, double rate, unsigned batch) {
  RTPStreamPortOptions options;
  options.receiveBufferSize = 4 << 20;
  options.receiveBatch = batch;
  RTPStreamPort port(0, options);
  const int local = port.GetLocalPort();
  if (local <= 0 || port.Start() != 0) return 1;
  std::thread sender([local, count, rate] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = e2e::loopbackAddress(local);
    uint8_t d[e2e::kDatagram];
    e2e::TsSource nulls;
    e2e::Pacer pacer(rate, e2e::nowNs() + 200000000);
    for (long long i = 0; i < count; ++i) {
      pacer.waitFor(static_cast<uint64_t>(i));
      e2e::writeRtpHeader(d, static_cast<uint64_t>(i), rate);
      nulls.fill(d + e2e::kRtpHeader, static_cast<uint64_t>(i));
      sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
  });
  // The reader sleeps between polls, as a demuxer that finds nothing new would.
  std::vector<unsigned char> out(e2e::kPayload);
  const long long total = count * static_cast<long long>(e2e::kPayload);
  const int64_t deadline = e2e::nowNs() + static_cast<int64_t>((static_cast<double>(count) / rate * 20 + 30) * 1e9);
  long long offset = 0, reads = 0;
  while (offset < total && e2e::nowNs() < deadline) {
    long long available = 0;
    bool eos = false;
    port.GetAvailableOffset(&available, &eos);
    if (available < offset + static_cast<long long>(e2e::kPayload)) {
      usleep(1000);
      continue;
    }
    int n = 0;
    port.Read(out.data(), static_cast<int>(out.size()), &n);
    long long ignored = 0;
    port.Seek(n, 1, &ignored);
    offset += n;
    ++reads;
  }
  sender.join();
  android::RTPStatistics stats{};
  port.GetStatistics(&stats);
  printf("{\"mode\": \"port\", \"packets\": %lld, \"reads\": %lld, \"read_bytes\": %lld, "
         "\"dropped\": %lld}\n",
         count, reads, offset, static_cast<long long>(stats.droppedPackets));
  return offset == total ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s parser|port [--count N] [--rate R] [--batch N]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  e2e::Options opt(argc - 1, argv + 1);
  MM_PRIO_ERROR = static_cast<int>(opt.num("log", 0));
  const long long count = opt.num("count", 20000);
  if (mode == "parser") return runParser(count);
  if (mode == "port") {
    return runPort(count, opt.real("rate", 2000), static_cast<unsigned>(opt.num("batch", 0)));
  }
  fprintf(stderr, "unknown mode '%s'\n", mode.c_str());
  return 2;
}
