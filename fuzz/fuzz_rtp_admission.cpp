// Fuzzes packet admission with the ring and the blocking read: the first byte chooses the ring
// capacity, the rest is a sequence of operations (raw datagrams, well-formed datagrams with
// chosen sequence steps, reads at chosen offsets, flushes). After every operation the ring's
// invariants must hold, and every byte read must be the byte delivered at that offset, as the
// payload dump (written in delivery order, apart from the ring) records it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "RTPParser.h"
#include "fuzz_support.h"
#include "mm_test.h"

namespace {

using android::RTPParser;
using android::RTPStatistics;

constexpr uint32_t kCapacities[] = {10, 100, 1316, 3000, 4096, 13160, 65536, 13167};
constexpr uint32_t kSsrc = 0x11223344;
constexpr int kMaxOps = 4096;

struct Paths {
  std::string enable;
  std::string dump;
};

// One private directory per process (libFuzzer may run several), dump switched on.
const Paths& debugPaths() {
  static const Paths paths = [] {
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir += "/rtpts-fuzz-admission-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    Paths p{dir + "/dumpenable", dir + "/rtpdump.ts"};
    if (FILE* f = std::fopen(p.enable.c_str(), "wb")) std::fclose(f);
    android::setRTPDebugFilePaths(p.enable.c_str(), p.dump.c_str(), nullptr);
    formatAndDiscardAllMessages();
    return p;
  }();
  return paths;
}

class Session {
 public:
  Session(RTPParser* parser, uint32_t capacity, int dumpFd)
      : parser_(parser), capacity_(capacity), dumpFd_(dumpFd), last_(statsOf(parser)) {}

  void datagram(const unsigned char* bytes, size_t len) {
    // Each datagram in a heap block of its own that dies right after the call: a parser that
    // kept a pointer into it would be caught reading freed memory later.
    std::vector<unsigned char> copy(bytes, bytes + len);
    const int rc = parser_->processRTPPacket(len == 0 ? nullptr : copy.data(),
                                             static_cast<unsigned int>(len));
    FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2);
    ++calls_;
  }

  // A well-formed datagram with a chosen sequence step, source, payload type and layout.
  void synthesized(FuzzInput& in, bool absoluteSeq) {
    const uint16_t seq = absoluteSeq ? in.u16()
                                     : static_cast<uint16_t>(++cursor_ + static_cast<int8_t>(in.u8()));
    const uint8_t flags = in.u8();
    const size_t payloadLen = static_cast<size_t>(in.u8()) * 6;  // up to 1530: past one slot
    const bool foreign = flags & 0x01;
    const bool wrongType = (flags & 0x06) == 0x06;
    const bool padded = flags & 0x08;
    const unsigned csrcs = (flags >> 4) & 0x03;
    const bool extension = flags & 0x40;

    std::vector<unsigned char> d;
    d.reserve(1600);
    d.push_back(static_cast<unsigned char>(0x80 | (padded ? 0x20 : 0) | (extension ? 0x10 : 0) |
                                           csrcs));
    d.push_back(wrongType ? 96 : 33);
    d.push_back(static_cast<unsigned char>(seq >> 8));
    d.push_back(static_cast<unsigned char>(seq));
    const uint32_t ts = seq * 3000u;
    const uint32_t ssrc = foreign ? ~kSsrc : kSsrc;
    for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<unsigned char>(ts >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<unsigned char>(ssrc >> shift));
    d.insert(d.end(), 4 * csrcs, 0xcc);
    if (extension) d.insert(d.end(), {0xbe, 0xde, 0x00, 0x01, 0xee, 0xee, 0xee, 0xee});
    // A running byte pattern, copied in one piece (per-byte pushes dominated the run time).
    static const std::vector<unsigned char> ramp = [] {
      std::vector<unsigned char> r(2 * 1536);
      for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(i);
      return r;
    }();
    d.insert(d.end(), ramp.begin() + pattern_, ramp.begin() + pattern_ + payloadLen);
    pattern_ = static_cast<uint8_t>(pattern_ + payloadLen);
    if (padded) d.insert(d.end(), {0x00, 0x00, 0x03});
    datagram(d.data(), d.size());
  }

  void read(FuzzInput& in) {
    const RTPStatistics s = statsOf(parser_);
    const uint8_t kind = in.u8() % 4;
    const uint16_t a = in.u16();
    const uint16_t b = in.u16();
    long long offset;
    unsigned int size;
    if (kind == 0 && s.tailOffset >= 0) {
      // Inside the held range, never past the newest byte (that read would wait 15 s).
      offset = s.headOffset + a % (s.tailOffset - s.headOffset + 1);
      size = static_cast<unsigned int>(1 + b % (s.tailOffset - offset + 1));
    } else if (kind == 1 && s.tailOffset >= 0) {
      offset = s.headOffset;
      size = static_cast<unsigned int>(s.tailOffset - s.headOffset + 1);
    } else if (kind == 2) {
      // Below the head (or -1 before anything arrived): answered at once as overwritten.
      offset = s.headOffset - 1 - a;
      size = b;
    } else {
      // Zero bytes: near the tail, or at the lowest offsets a host can seek to.
      offset = (b & 1) ? LLONG_MIN + (b & 2 ? 0 : a) : s.tailOffset + 2 - static_cast<long long>(a);
      size = 0;
    }

    std::vector<unsigned char> out(size + 1u, 0);
    const int got = parser_->read(offset, out.data(), size);
    if (kind <= 1 && s.tailOffset >= 0) {
      // One thread: nothing moves the head between the offsets taken above and the read.
      FUZZ_CHECK(got == static_cast<int>(size));
      expectDelivered(offset, out.data(), size);
    } else {
      FUZZ_CHECK(got == 0);
    }
    // The end of a zero-byte read at the lowest offset lies before every byte: nothing to raise.
    // A zero-byte read past the newest byte marks no further than the newest byte.
    if (got == static_cast<int>(size) && (size != 0 || offset != LLONG_MIN)) {
      int64_t end = offset + size - 1;
      if (size == 0) end = std::min<int64_t>(end, s.tailOffset);
      maxRead_ = std::max<int64_t>(maxRead_, end);
    }
    FUZZ_CHECK(statsOf(parser_).maxReadOffset == maxRead_);
  }

  void flush() { FUZZ_CHECK(parser_->flushRTPPacketsQueue() == 0); }

  // Invariants that hold after every operation.
  void check() {
    const RTPStatistics s = statsOf(parser_);
    FUZZ_CHECK(s.ringCapacity == capacity_);
    FUZZ_CHECK(s.totalPackets == calls_);
    FUZZ_CHECK(s.bytesReceived == s.tailOffset + 1);
    FUZZ_CHECK(parser_->getNumBytesAvailable() == s.tailOffset + 1);
    if (s.tailOffset < 0) {
      FUZZ_CHECK(s.tailOffset == -1 && s.headOffset == -1);
    } else {
      FUZZ_CHECK(s.headOffset >= 0 && s.headOffset <= s.tailOffset);
      FUZZ_CHECK(s.tailOffset - s.headOffset + 1 <= capacity_);
    }
    FUZZ_CHECK(s.headOffset >= last_.headOffset && s.tailOffset >= last_.tailOffset);
    FUZZ_CHECK(s.queuedPackets >= 0 && s.queuedPackets < 20);
    FUZZ_CHECK(s.invalidPackets >= last_.invalidPackets);
    FUZZ_CHECK(s.outOfOrderPackets >= last_.outOfOrderPackets);
    FUZZ_CHECK(s.droppedPackets >= last_.droppedPackets);
    last_ = s;
  }

  // The dump holds every delivered byte in stream order, so it must be as long as the stream.
  void checkDumpLength() {
    std::fflush(nullptr);
    struct stat st;
    FUZZ_CHECK(fstat(dumpFd_, &st) == 0);
    FUZZ_CHECK(st.st_size == statsOf(parser_).tailOffset + 1);
  }

 private:
  void expectDelivered(long long offset, const unsigned char* bytes, unsigned int size) {
    if (size == 0) return;
    std::fflush(nullptr);
    std::vector<unsigned char> want(size);
    FUZZ_CHECK(pread(dumpFd_, want.data(), size, offset) == static_cast<ssize_t>(size));
    FUZZ_CHECK(std::memcmp(want.data(), bytes, size) == 0);
  }

  RTPParser* parser_;
  uint32_t capacity_;
  int dumpFd_;
  RTPStatistics last_;
  int64_t calls_ = 0;
  int64_t maxRead_ = -1;
  uint16_t cursor_ = 0xfff0;  // near the wrap, so short inputs cross it
  uint8_t pattern_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Paths& paths = debugPaths();
  const MM_ResourceCounts before = MM_Test_GetResourceCounts();
  FuzzInput in(data, size);
  const uint32_t capacity = kCapacities[in.u8() % 8];

  RTPParser* parser = RTPParser::create(android::RTP_PAYLOAD_MPEG2TS);
  FUZZ_CHECK(parser != nullptr);
  FUZZ_CHECK(parser->allocatePayloadBuffer(capacity) == 0);
  const int dumpFd = open(paths.dump.c_str(), O_RDONLY);
  FUZZ_CHECK(dumpFd >= 0);
  {
    Session session(parser, capacity, dumpFd);
    for (int ops = 0; ops < kMaxOps && !in.empty(); ++ops) {
      switch (in.u8() % 8) {
        case 0:
        case 1: {
          size_t got;
          const uint8_t* bytes = in.take(in.u16() % 1600, &got);
          session.datagram(bytes, got);
          break;
        }
        case 2:
        case 3:
        case 4:
          session.synthesized(in, false);
          break;
        case 5:
          session.synthesized(in, true);
          break;
        case 6:
          session.read(in);
          break;
        default:
          session.flush();
          break;
      }
      session.check();
    }
    session.flush();
    session.check();
    session.checkDumpLength();
  }
  close(dumpFd);
  destroyAndCheckReleased(parser, before);
  return 0;
}
