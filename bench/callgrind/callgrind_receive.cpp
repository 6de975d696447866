// A fixed receive workload for counting instructions per packet under callgrind: datagrams in
// order, with neighbours swapped, or with 1 % lost, fed to the parser as the receiver's worker
// feeds it (processRTPPacketFrom with the sender's address) and read back out.
//
//   rtpts_callgrind_receive --pattern inorder|swap|loss --count N
//
// The datagrams are made before the receive loop (receiveAll), so its inclusive cost is the
// receiver's and the reader's alone. swap: one neighbour swap in every 100 packets (2 % out of
// order, as in parser_bench); loss: one packet in every 100 never sent, its gap given up when the
// reorder queue fills (the default receiver has no reorder timeout).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RTPParser.h"
#include "e2e_common.h"
#include "mm_log.h"

namespace {

std::vector<uint64_t> sendOrder(const std::string& pattern, uint64_t count) {
  const bool loss = pattern == "loss";
  std::vector<uint64_t> order;
  for (uint64_t i = 0; i < count; ++i) {
    if (loss && i % 100 == 63)
      continue;
    order.push_back(i);
  }
  if (pattern == "swap") {
    for (size_t i = 37; i + 1 < order.size(); i += 100)
      std::swap(order[i], order[i + 1]);
  }
  return order;
}

struct Totals {
  long long reads = 0;
  long long shortReads = 0;
};

// What the worker does per datagram on the default path, and a reader taking every byte as
// soon as it is there.
__attribute__((noinline)) Totals receiveAll(android::RTPParser* parser,
                                            uint8_t* datagrams,
                                            size_t count,
                                            const sockaddr_storage& from) {
  Totals t;
  std::vector<unsigned char> out(e2e::kPayload);
  long long offset = 0;
  for (size_t k = 0; k < count; ++k) {
    // Each datagram is given once, from where it was made, as from the worker's receive buffer.
    parser->processRTPPacketFrom(datagrams + k * e2e::kDatagram, e2e::kDatagram, &from);
    while (parser->getNumBytesAvailable() >= offset + static_cast<long long>(e2e::kPayload)) {
      if (parser->read(offset, out.data(), e2e::kPayload) != static_cast<int>(e2e::kPayload)) {
        ++t.shortReads;
      }
      ++t.reads;
      offset += e2e::kPayload;
    }
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // As a host would run it: the statistics print at every 1000th datagram stays off.
  MM_PRIO_ERROR = 0;
  e2e::Options opt(argc, argv);
  const std::string pattern = opt.str("pattern", "inorder");
  const long long count = opt.num("count", 20000);
  if ((pattern != "inorder" && pattern != "swap" && pattern != "loss") || count < 0) {
    fprintf(stderr, "usage: %s --pattern inorder|swap|loss --count N\n", argv[0]);
    return 2;
  }
  const std::vector<uint64_t> order = sendOrder(pattern, static_cast<uint64_t>(count));
  // Null TS packets, the same in every datagram: making them stays a small part of the process.
  e2e::TsSource nulls;
  uint8_t payload[e2e::kPayload];
  nulls.fill(payload, 0);
  // Not zeroed first: every byte is written below, and a memset would count once more per byte.
  std::unique_ptr<uint8_t[]> datagrams(new uint8_t[order.size() * e2e::kDatagram]);
  for (size_t k = 0; k < order.size(); ++k) {
    uint8_t* p = &datagrams[k * e2e::kDatagram];
    e2e::writeRtpHeader(p, order[k], 10000);
    memcpy(p + e2e::kRtpHeader, payload, sizeof payload);
  }
  sockaddr_storage from{};
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&from);
  in->sin_family = AF_INET;
  in->sin_port = htons(40000);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  android::RTPParser* parser = android::RTPParser::create(android::RTP_PAYLOAD_MPEG2TS);
  if (parser == nullptr || parser->allocatePayloadBuffer(10u << 20) != 0)
    return 1;
  const Totals t = receiveAll(parser, datagrams.get(), order.size(), from);
  android::RTPStatistics stats{};
  parser->getStatistics(&stats);
  printf(
      "{\"pattern\": \"%s\", \"packets\": %lld, \"fed\": %zu, \"reads\": %lld, "
      "\"short_reads\": %lld, \"dropped\": %lld}\n",
      pattern.c_str(), count, order.size(), t.reads, t.shortReads,
      static_cast<long long>(stats.droppedPackets));
  MM_Delete(parser);
  delete parser;
  return t.shortReads == 0 ? 0 : 1;
}
