// Fuzzes the direct-receive pair: spans handed out, filled as a receiver would, committed with
// arbitrary counts (zero, short, full, larger than the spans), interleaved with reads. Every
// stream byte x is written as its pattern byte, so a read that returns anything else exposes
// spans that overlap bytes still counted as held, or a commit that covers bytes never written.
#include <algorithm>
#include <cstring>
#include <vector>

#include "RTPParser.h"
#include "fuzz_support.h"
#include "mm_test.h"

namespace {

using android::RTPParser;
using android::RTPStatistics;

constexpr uint32_t kCapacities[] = {0, 100, 1316, 1317, 2632, 3000, 4000, 13160};
constexpr int kMaxOps = 4096;

// Random bytes with a prime period longer than any ring here, so a byte read from x - N (a
// stale byte of the ring's previous lap) differs from the byte of x. Copied by block: per-byte
// loops under coverage instrumentation cost most of the run time.
constexpr size_t kPatternPeriod = 65521;

const std::vector<unsigned char>& patternTable() {
  static const std::vector<unsigned char> table = [] {
    std::vector<unsigned char> t(kPatternPeriod);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (unsigned char& b : t) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<unsigned char>(x >> 56);
    }
    return t;
  }();
  return table;
}

// The pattern bytes of stream offsets [offset, offset + n).
void fillPattern(long long offset, unsigned char* out, size_t n) {
  const std::vector<unsigned char>& t = patternTable();
  size_t at = static_cast<size_t>(offset % static_cast<long long>(kPatternPeriod));
  while (n != 0) {
    const size_t piece = std::min(n, kPatternPeriod - at);
    std::memcpy(out, &t[at], piece);
    out += piece;
    n -= piece;
    at = 0;
  }
}

// Reads [offset, offset + size) and checks every byte against the pattern.
void readAndCheck(RTPParser* parser, long long offset, unsigned int size) {
  std::vector<unsigned char> out(size + 1u), want(size + 1u);
  FUZZ_CHECK(parser->read(offset, out.data(), size) == static_cast<int>(size));
  fillPattern(offset, want.data(), size);
  FUZZ_CHECK(std::memcmp(out.data(), want.data(), size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (formatAndDiscardAllMessages(), true);
  (void)quiet;
  const MM_ResourceCounts before = MM_Test_GetResourceCounts();
  FuzzInput in(data, size);
  const uint8_t config = in.u8();
  const uint32_t capacity = kCapacities[config % 8];

  RTPParser* parser = RTPParser::create(android::RTP_PAYLOAD_MPEG2TS);
  FUZZ_CHECK(parser != nullptr);
  // Capacity 0 stands for "never allocated": both calls must refuse without touching memory.
  if (capacity != 0) FUZZ_CHECK(parser->allocatePayloadBuffer(capacity) == 0);

  RTPStatistics last = statsOf(parser);
  for (int ops = 0; ops < kMaxOps && !in.empty(); ++ops) {
    const uint8_t op = in.u8();
    const RTPStatistics s = statsOf(parser);
    unsigned char* p1 = nullptr;
    unsigned char* p2 = nullptr;
    long l1 = -7, l2 = -7;
    const int rc = parser->getRecvDataPositions(&p1, &l1, &p2, &l2);
    const bool planned = rc == 0 && p1 != nullptr;
    if (planned) {
      FUZZ_CHECK(l1 > 0 && l2 >= 0 && l1 + l2 <= 1316);
      FUZZ_CHECK((l2 == 0) == (p2 == nullptr));
      // The spans are where the next stream bytes go; fill them as a receive would.
      fillPattern(s.tailOffset + 1, p1, static_cast<size_t>(l1));
      if (l2 != 0) fillPattern(s.tailOffset + 1 + l1, p2, static_cast<size_t>(l2));
      // Filling the spans must not have touched any byte still counted as held.
      if ((op & 0x10) && s.tailOffset >= 0 && s.headOffset <= s.tailOffset) {
        readAndCheck(parser, s.headOffset,
                     static_cast<unsigned int>(s.tailOffset - s.headOffset + 1));
      }
    }

    uint32_t count;
    switch (op % 4) {
      case 0: count = 0; break;
      case 1: count = 1316; break;
      case 2: count = 1 + in.u16() % 1316; break;
      default: count = in.u32(); break;  // anything, far past the spans included
    }
    FUZZ_CHECK(parser->processRecvDataVector(count) == 0 || !planned);

    const RTPStatistics now = statsOf(parser);
    FUZZ_CHECK(now.tailOffset >= s.tailOffset);
    if (!planned) {
      FUZZ_CHECK(now.tailOffset == s.tailOffset && now.headOffset == s.headOffset);
    } else {
      // A commit never covers more than the spans handed out.
      FUZZ_CHECK(now.tailOffset - s.tailOffset <= l1 + l2);
      if (count == 0) FUZZ_CHECK(now.tailOffset == s.tailOffset);
    }
    if (now.tailOffset >= 0) {
      // Short commits on a full ring still move the head a whole datagram, so the head may
      // pass the tail; the held range is then empty, never larger than the ring.
      FUZZ_CHECK(now.headOffset >= 0);
      FUZZ_CHECK(now.tailOffset - now.headOffset + 1 <= capacity);
      if ((op & 0x20) && now.headOffset <= now.tailOffset) {
        const long long span = now.tailOffset - now.headOffset + 1;
        const long long from = now.headOffset + in.u16() % span;
        readAndCheck(parser, from, static_cast<unsigned int>(1 + in.u16() % (now.tailOffset - from + 1)));
      }
    } else {
      FUZZ_CHECK(now.headOffset == -1);
    }
    FUZZ_CHECK(now.headOffset >= last.headOffset);
    FUZZ_CHECK(now.totalPackets == 0 && now.queuedPackets == 0);
    last = now;
  }

  destroyAndCheckReleased(parser, before);
  return 0;
}
