// Fuzzes recovery-mode admission: originals and retransmissions (SSRC | 1) with chosen sequence
// steps, time passing on the test clock, gaps given up, NACKs collected, a queue small enough to
// overflow. Whatever comes, the stream must be whole packets in increasing sequence order, each
// sent and each there once, and the figures must add up.
#include <set>
#include <vector>

#include "RTPParser.h"
#include "repair/RTPRtcp.h"
#include "fuzz_support.h"
#include "mm_test.h"

namespace {

using android::RTPParser;
using android::RTPStatistics;

constexpr uint32_t kSsrc = 0x11223300;  // even
constexpr int kMaxOps = 4096;
constexpr uint32_t kRing = 1u << 20;  // holds every byte an input can bring (4096 x 82)

// Every 2-byte pair of a payload is its sequence number, and their count follows from it, so
// any byte of the stream says which packet it came from and a packet taken twice shows.
unsigned pairsOf(uint16_t seq) {
  return 1 + seq % 40;
}

std::vector<unsigned char> datagramFor(uint16_t seq, uint32_t ssrc) {
  const unsigned pairs = pairsOf(seq);
  std::vector<unsigned char> d = {
      0x80, 33, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq), 0, 0, 0, 0};
  for (int shift = 24; shift >= 0; shift -= 8)
    d.push_back(static_cast<unsigned char>(ssrc >> shift));
  for (unsigned i = 0; i < pairs; ++i) {
    d.push_back(static_cast<unsigned char>(seq >> 8));
    d.push_back(static_cast<unsigned char>(seq));
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    formatAndDiscardAllMessages();
    return true;
  }();
  (void)quiet;
  const MM_ResourceCounts before = MM_Test_GetResourceCounts();
  MM_Test_UseFakeClock(true);
  MM_Test_SetClockUs(1000000);
  FuzzInput in(data, size);
  // The first byte: buffer 1..256 ms, and a queue of 64 packets or a large one.
  const uint8_t config = in.u8();
  const uint32_t bufferMs = 1 + (config & 0x7f) * 2;
  const uint32_t memory = (config & 0x80) ? 64 * 1340 : 1u << 20;

  RTPParser* parser = RTPParser::create(android::RTP_PAYLOAD_MPEG2TS);
  FUZZ_CHECK(parser != nullptr);
  FUZZ_CHECK(parser->allocatePayloadBuffer(kRing) == 0);
  FUZZ_CHECK(parser->setSourceProbation(1) == 0);
  FUZZ_CHECK(parser->enableRecovery(bufferMs, memory) == 0);
  std::set<uint16_t> sent;
  uint16_t cursor = 0xfff0;  // near the wrap, so short inputs cross it
  android::RTCPNackRange ranges[16];
  for (int ops = 0; ops < kMaxOps && !in.empty(); ++ops) {
    const uint8_t op = in.u8();
    switch (op % 6) {
      case 0:
      case 1:
      case 2: {
        // A packet: a step from the cursor (-128..127), a retransmission or not.
        const uint16_t seq = static_cast<uint16_t>(cursor + static_cast<int8_t>(in.u8()));
        const bool rtx = (op & 0x08) != 0;
        if (!rtx)
          cursor = seq;
        sent.insert(seq);
        std::vector<unsigned char> d = datagramFor(seq, rtx ? kSsrc | 1 : kSsrc);
        const int rc = parser->processRTPPacket(d.data(), static_cast<unsigned int>(d.size()));
        FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2);
        break;
      }
      case 3:
        MM_Test_AdvanceClockUs(static_cast<uint64_t>(in.u8()) * 1000);
        parser->expireRecoveryGaps();
        break;
      case 4: {
        uint64_t now = 0;
        MM_Time_GetTimeUs(&now);
        const unsigned n = parser->collectNacks(static_cast<int64_t>(now), ranges, 16);
        FUZZ_CHECK(n <= 16);
        android::RTCPReportBlock block{};
        parser->fillReportBlock(&block);
        break;
      }
      default:
        if ((op & 0x30) == 0x30)
          parser->flushRTPPacketsQueue();
        break;
    }
    const RTPStatistics s = statsOf(parser);
    FUZZ_CHECK(s.recoveryBufferFill >= 0 && s.recoveryBufferFill < 32768);
    FUZZ_CHECK(s.residualLost == s.lost);
    FUZZ_CHECK(s.recoveredPackets <= s.retransmissionsReceived);
    FUZZ_CHECK(s.retransmissionsDuplicate + s.retransmissionsLate + s.recoveredPackets <=
               s.retransmissionsReceived);
  }
  parser->flushRTPPacketsQueue();
  const RTPStatistics s = statsOf(parser);
  FUZZ_CHECK(s.recoveryBufferFill == 0);

  // The stream: whole packets (runs of one sequence number, of its length), increasing across
  // the wrap within half the numbering, each one sent and none twice, within each numbering the
  // receiver followed (a restart it counted, RFC 3550 A.1's confirmed jump, starts a new one).
  const int64_t length = parser->getNumBytesAvailable();
  FUZZ_CHECK(length >= 0 && length % 2 == 0);
  std::vector<unsigned char> stream(static_cast<size_t>(length) + 1);
  if (length > 0) {
    FUZZ_CHECK(parser->read(0, stream.data(), static_cast<unsigned int>(length)) == length);
  }
  std::set<uint16_t> delivered;
  int64_t numberings = 1;
  bool havePrevious = false;
  uint16_t previous = 0;
  for (int64_t at = 0; at < length;) {
    const uint16_t seq = static_cast<uint16_t>((stream[at] << 8) | stream[at + 1]);
    const int64_t end = at + 2 * static_cast<int64_t>(pairsOf(seq));
    FUZZ_CHECK(end <= length);
    for (; at < end; at += 2) {
      FUZZ_CHECK(static_cast<uint16_t>((stream[at] << 8) | stream[at + 1]) == seq);
    }
    FUZZ_CHECK(sent.count(seq) == 1);
    if (havePrevious) {
      const uint16_t step = static_cast<uint16_t>(seq - previous);
      if (step == 0 || step >= 0x8000) {
        ++numberings;
        delivered.clear();
      }
    }
    FUZZ_CHECK(delivered.insert(seq).second);
    previous = seq;
    havePrevious = true;
  }
  FUZZ_CHECK(numberings <= 1 + s.sequenceRestarts);
  destroyAndCheckReleased(parser, before);
  MM_Test_UseFakeClock(false);
  return 0;
}
