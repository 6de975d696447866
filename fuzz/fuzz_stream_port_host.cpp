// Fuzzes the host's side of the stream port: any sequence of Seek, Read and size queries with
// any arguments, on a port whose receiver holds a known stream (received once, over loopback,
// before the first input). Every answer must be what a host may rely on: statuses, counts,
// the bytes at the port's offset and zeros after them, and the offset arithmetic of Seek.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "RTPStreamPort.h"
#include "fuzz_support.h"

namespace {

constexpr int kPackets = 24;
constexpr long long kStreamBytes = kPackets * 1316LL;
constexpr int kMaxOps = 512;
constexpr int kMaxReadSize = 3 * 65536;

unsigned char streamByte(long long offset) {
  return static_cast<unsigned char>(offset * 131 + (offset >> 9) * 7 + 3);
}

// One port for the process: making a receiver (socket, worker thread) per input would cost
// more than the calls under test. The stream is complete before the first input runs.
RTPStreamPort* sharedPort() {
  static RTPStreamPort* port = [] {
    formatAndDiscardAllMessages();
    RTPStreamPortOptions options;
    options.cacheSize = 1 << 20;
    auto* p = new RTPStreamPort(0, options);
    FUZZ_CHECK(p->Start() == 0);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(p->GetLocalPort()));
    // Started means the start signal is set; the worker may still be taking it.
    for (int i = 0; i < 2000; ++i) {
      long long size = -1;
      android::RTPStatistics s{};
      p->GetStatistics(&s);
      if (s.ringCapacity != 0 && p->GetNumBytesAvailable(&size) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    unsigned char d[1328];
    for (int k = 0; k < kPackets; ++k) {
      const uint16_t seq = static_cast<uint16_t>(500 + k);
      const unsigned char header[12] = {0x80, 33, static_cast<unsigned char>(seq >> 8),
                                        static_cast<unsigned char>(seq), 0, 0, 0, 0,
                                        0x12, 0x34, 0x56, 0x78};
      std::memcpy(d, header, sizeof header);
      for (int i = 0; i < 1316; ++i) d[12 + i] = streamByte(k * 1316LL + i);
      sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
    for (int i = 0; i < 5000; ++i) {
      long long size = 0;
      if (p->GetNumBytesAvailable(&size) == 0 && size == kStreamBytes) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FUZZ_CHECK(!"the stream never arrived");
    return p;
  }();
  return port;
}

long long wrappingAdd(long long a, long long b) {
  return static_cast<long long>(static_cast<unsigned long long>(a) +
                                static_cast<unsigned long long>(b));
}

long long anyOffset(FuzzInput& in) {
  switch (in.u8() % 4) {
    case 0: return static_cast<long long>(in.u16() % (kStreamBytes + 2000)) - 1000;
    case 1: return static_cast<long long>(static_cast<int32_t>(in.u32()));
    case 2: return static_cast<long long>((static_cast<uint64_t>(in.u32()) << 32) | in.u32());
    default: return (in.u8() & 1) ? LLONG_MIN + in.u8() : LLONG_MAX - in.u8();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RTPStreamPort* port = sharedPort();
  FuzzInput in(data, size);
  long long expectedOffset = 0;
  long long at = 1;
  FUZZ_CHECK(port->Seek(0, 0, &at) == 0 && at == 0);
  std::vector<unsigned char> buf;

  for (int ops = 0; ops < kMaxOps && !in.empty(); ++ops) {
    switch (in.u8() % 6) {
      case 0: {
        const long long offset = anyOffset(in);
        const int whence = static_cast<int8_t>(in.u8()) % 4;
        const long long base = whence == 1 ? expectedOffset : whence == 2 ? kStreamBytes : 0;
        expectedOffset = wrappingAdd(offset, base);
        at = 1;
        FUZZ_CHECK(port->Seek(offset, whence, &at) == 0);
        FUZZ_CHECK(at == expectedOffset);
        break;
      }
      case 1:
      case 2: {
        const uint8_t form = in.u8();
        int want = static_cast<int>(in.u16()) * (1 + (form >> 4)) % kMaxReadSize;
        if (form & 1) want = -want - 1;
        buf.assign(static_cast<size_t>(want > 0 ? want : 0) + 8, 0xa5);
        int got = -7;
        const bool nullBuffer = (form & 6) == 6;
        const video::PortStatus status = port->Read(nullBuffer ? nullptr : buf.data(), want, &got);
        if (nullBuffer || want < 0) {
          FUZZ_CHECK(status == 1 && got == -7);
          break;
        }
        FUZZ_CHECK(status == 0);
        // Only a request whose bytes are all there is served, and then in full.
        const bool there = expectedOffset >= 0 && expectedOffset <= kStreamBytes - want;
        FUZZ_CHECK(got == (there ? want : 0));
        // Compared by block: per-byte checks under coverage instrumentation dominated.
        static const std::vector<unsigned char> stream = [] {
          std::vector<unsigned char> v(kStreamBytes);
          for (long long x = 0; x < kStreamBytes; ++x) v[x] = streamByte(x);
          return v;
        }();
        static const std::vector<unsigned char> zeros(kMaxReadSize, 0);
        if (got > 0) FUZZ_CHECK(std::memcmp(buf.data(), &stream[expectedOffset], got) == 0);
        FUZZ_CHECK(std::memcmp(buf.data() + got, zeros.data(), want - got) == 0);
        static const unsigned char untouched[8] = {0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};
        FUZZ_CHECK(std::memcmp(buf.data() + want, untouched, 8) == 0);  // nothing past size
        break;
      }
      case 3: {
        long long bytes = -5;
        FUZZ_CHECK(port->GetNumBytesAvailable(&bytes) == 0 && bytes == kStreamBytes);
        bool eos = true;
        long long offset = -5;
        FUZZ_CHECK(port->GetAvailableOffset(&offset, &eos) == 0 && offset == kStreamBytes && !eos);
        break;
      }
      case 4: {
        long long v = 5;
        FUZZ_CHECK(port->GetContentLength(&v) == 0 && v == -1);
        FUZZ_CHECK(port->GetContentLength(nullptr) == 0);
        FUZZ_CHECK(port->GetStartOffset(&v) == 0 && v == 0);
        FUZZ_CHECK(port->GetStartOffset(nullptr) == 0);
        video::iSourcePort::DataSourceType type = video::iSourcePort::DATA_SOURCE_FILE;
        FUZZ_CHECK(port->GetSourceType(&type) == 0 && type == 1);
        FUZZ_CHECK(port->Close() == 0);
        break;
      }
      default: {
        // The operations that only answer a constant, with whatever arguments.
        long long v = 0;
        int n = 0;
        FUZZ_CHECK(port->SetObserver(nullptr) == 0);
        FUZZ_CHECK(port->SetProperty(static_cast<int32_t>(in.u32()), anyOffset(in)) == 0);
        FUZZ_CHECK(port->GetProperty(static_cast<int32_t>(in.u32()), &v) == 0);
        FUZZ_CHECK(port->Write(nullptr, static_cast<int32_t>(in.u32()), &n) == 1);
        FUZZ_CHECK(port->Flush() == 1);
        FUZZ_CHECK(port->SetBlockingRead(in.u8() & 1) == 1);
        break;
      }
    }
  }
  // Reads never move the offset; only Seek does.
  FUZZ_CHECK(port->Seek(0, 1, &at) == 0 && at == expectedOffset);
  return 0;
}
