// Fuzzes the direct-receive pair and its mix with appends: spans handed out, filled as a
// receiver would, committed with arbitrary counts (zero, short, full, larger than the spans),
// appends of any length between them, and reads. Every stream byte x is its pattern byte, and
// the bytes of the spans past the count are not: the oracle checks that the ring holds exactly
// the newest bytes the rules allow (all N after appends, all but the 1316 planned bytes after
// direct receive) and that each one read is the stream's byte at its offset.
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

// The pattern shifted by half its period: what a receive puts in the spans past its count.
void fillNoise(long long offset, unsigned char* out, size_t n) {
  fillPattern(offset + static_cast<long long>(kPatternPeriod / 2), out, n);
}

}  // namespace

// Ops: the low two bits choose the count (0 none, 1 full, 2 short (+u16), 3 any (+u32)); 0x10
// reads the held range before the commit, 0x20 reads a piece after it (+u16 +u16). 0x40 turns
// the op into an append of u16 % (3 N + 1) bytes instead of a commit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (formatAndDiscardAllMessages(), true);
  (void)quiet;
  const MM_ResourceCounts before = MM_Test_GetResourceCounts();
  FuzzInput in(data, size);
  const uint8_t config = in.u8();
  const uint32_t capacity = kCapacities[config % 8];
  const long long directMost = capacity > 1316 ? capacity - 1316 : 0;

  RTPParser* parser = RTPParser::create(android::RTP_PAYLOAD_MPEG2TS);
  FUZZ_CHECK(parser != nullptr);
  // Capacity 0 stands for "never allocated": both calls must refuse without touching memory.
  if (capacity != 0) FUZZ_CHECK(parser->allocatePayloadBuffer(capacity) == 0);

  long long length = 0;  // stream bytes written
  long long held = 0;    // how many of the newest the ring must hold
  std::vector<unsigned char> bytes;
  for (int ops = 0; ops < kMaxOps && !in.empty(); ++ops) {
    const uint8_t op = in.u8();
    const RTPStatistics s = statsOf(parser);
    if (op & 0x40) {
      const uint32_t n = in.u16() % (3 * capacity + 1);
      bytes.resize(n);
      fillPattern(length, bytes.data(), n);
      android::rtp_packet record{};
      record.payloadType = 33;
      record.payload = bytes.data();
      record.payloadLen = n;
      parser->pushPayload(&record);
      if (capacity != 0) {
        length += n;
        held = std::min<long long>(held + n, capacity);
      }
    } else {
      uint32_t count;
      switch (op % 4) {
        case 0: count = 0; break;
        case 1: count = 1316; break;
        case 2: count = 1 + in.u16() % 1316; break;
        default: count = in.u32(); break;  // anything, far past the spans included
      }
      unsigned char* p1 = nullptr;
      unsigned char* p2 = nullptr;
      long l1 = -7, l2 = -7;
      const int rc = parser->getRecvDataPositions(&p1, &l1, &p2, &l2);
      const bool planned = rc == 0 && p1 != nullptr;
      FUZZ_CHECK(planned == (capacity >= 1316));
      if (planned) {
        FUZZ_CHECK(l1 > 0 && l2 >= 0 && l1 + l2 == 1316);
        FUZZ_CHECK((l2 == 0) == (p2 == nullptr));
        // The count's bytes are the stream's next ones; the rest of the spans is noise.
        const size_t taken = std::min<uint32_t>(count, 1316);
        unsigned char span[1316];
        fillPattern(length, span, taken);
        fillNoise(length + static_cast<long long>(taken), span + taken, 1316 - taken);
        std::memcpy(p1, span, static_cast<size_t>(l1));
        if (l2 != 0) std::memcpy(p2, span + l1, static_cast<size_t>(l2));
        // Filling the spans must not have touched any byte still counted as held.
        if (length != 0) held = std::min(held, directMost);
        const RTPStatistics p = statsOf(parser);
        FUZZ_CHECK(p.tailOffset == s.tailOffset);
        FUZZ_CHECK(length == 0 || p.tailOffset - p.headOffset + 1 == held);
        if ((op & 0x10) && held != 0) {
          readAndCheck(parser, p.headOffset, static_cast<unsigned int>(held));
        }
      }
      FUZZ_CHECK(parser->processRecvDataVector(count) == 0 || !planned);
      if (planned && count != 0) {
        const long long taken = std::min<uint32_t>(count, 1316);
        length += taken;
        held = std::min(held + taken, directMost);
      }
    }

    const RTPStatistics now = statsOf(parser);
    FUZZ_CHECK(now.tailOffset == length - 1);
    if (length != 0) {
      FUZZ_CHECK(now.tailOffset - now.headOffset + 1 == held);
      if ((op & 0x20) && held != 0) {
        const long long from = now.headOffset + in.u16() % held;
        readAndCheck(parser, from,
                     static_cast<unsigned int>(1 + in.u16() % (now.tailOffset - from + 1)));
      }
    } else {
      FUZZ_CHECK(now.headOffset == -1);
    }
    FUZZ_CHECK(now.headOffset >= s.headOffset);
    FUZZ_CHECK(now.totalPackets == 0 && now.queuedPackets == 0);
  }
  // The whole held range, once per input.
  if (held != 0) {
    const RTPStatistics end = statsOf(parser);
    readAndCheck(parser, end.headOffset, static_cast<unsigned int>(held));
  }

  destroyAndCheckReleased(parser, before);
  return 0;
}
