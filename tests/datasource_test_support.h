// Shared by the receiver and stream-port tests: field access through the friend peer, RTP
// datagrams with checkable payload, loopback UDP and TCP peers, bounded waits, temp debug paths.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FreePorts.h"
#include "RTPDataSource.h"
#include "RTPParser.h"
#include "mm_test.h"

namespace android {

class RTPDataSourceTestPeer {
 public:
  explicit RTPDataSourceTestPeer(RTPDataSource* source) : s_(source) {}
  int socketFd() const { return s_->socketFd; }
  int connectionFd() const { return s_->connectionFd; }
  int32_t cacheSize() const { return s_->cacheSize; }
  void setCacheSizeField(int32_t v) { s_->cacheSize = v; }
  FILE* localFile() const { return s_->localFile; }
  RTPParser* parser() const { return s_->rtpParser; }
  MM_HANDLE thread() const { return s_->rtpThread; }
  unsigned char* packetBuffer() const { return s_->packetBuffer; }
  MM_HANDLE fetchDataSignal() const { return s_->fetchDataSignal; }
  // Shortens every later receive timeout; before start.
  void setReceiveTimeoutMs(int ms) { s_->receiveTimeoutMs = ms; }
  // Lowers the room a UDP receive offers (never above the buffer), so that the kernel cuts a
  // datagram a test can still send; before start.
  void setDatagramCapacity(uint32_t bytes) {
    if (bytes < s_->datagramCapacity) s_->datagramCapacity = bytes;
  }
  // The receive loop: passes so far, and the timeout of its last wait (ms).
  uint64_t loopPasses() const { return s_->loopPasses(); }
  int lastLoopWaitMs() const { return s_->loopLastWaitMs(); }
  // Applies the (shortened) receive timeout to the socket made at init.
  void reapplySocketTimeout() { setSocketTimeoutMs(s_->receiveTimeoutMs); }
  // The socket's own timeout alone, which a running worker's next receive takes up.
  void setSocketTimeoutMs(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s_->socketFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

 private:
  RTPDataSource* s_;
};

}  // namespace android

namespace rx_test {

using android::RTPDataSource;
using android::RTPDataSourceTestPeer;
using android::RTPStatistics;

constexpr unsigned kPayload = 1316;
constexpr uint32_t kSsrc = 0x11223344;

// Byte i of the stream made of consecutive payloads of packets 0, 1, 2, ...: every byte says
// where it belongs, so a misplaced or stale byte is caught.
inline unsigned char streamByte(uint64_t offset) {
  return static_cast<unsigned char>((offset * 7 + (offset >> 8) * 13 + 1) & 0xFF);
}

// The payload of the packet with logical index k (stream offset k * 1316 when all arrive).
inline std::vector<unsigned char> payloadOf(uint64_t k, unsigned len = kPayload) {
  std::vector<unsigned char> p(len);
  for (unsigned i = 0; i < len; ++i) p[i] = streamByte(k * kPayload + i);
  return p;
}

inline std::vector<unsigned char> rtpDatagram(uint16_t seq, uint32_t ts, uint32_t ssrc,
                                              const std::vector<unsigned char>& payload,
                                              uint8_t payloadType = 33) {
  std::vector<unsigned char> d(12 + payload.size());
  d[0] = 0x80;         // V=2, no padding, no extension, CC=0
  d[1] = payloadType;  // M=0, PT
  d[2] = static_cast<unsigned char>(seq >> 8);  // sequence number
  d[3] = static_cast<unsigned char>(seq);
  for (int i = 0; i < 4; ++i) {
    d[4 + i] = static_cast<unsigned char>(ts >> (24 - 8 * i));     // timestamp
    d[8 + i] = static_cast<unsigned char>(ssrc >> (24 - 8 * i));   // SSRC
  }
  std::copy(payload.begin(), payload.end(), d.begin() + 12);
  return d;
}

// What grows an RTP datagram around its payload without changing the payload.
struct Growth {
  unsigned csrcCount;       // 0..15 contributing sources
  unsigned extensionWords;  // with an extension: its length in 32-bit words (0: none)
  unsigned padding;         // 0, or 1..255 padding bytes, the last one their count
};

// The datagram of rtpDatagram(seq, ts, ssrc, payload) grown as g says.
inline std::vector<unsigned char> grownDatagram(uint16_t seq, uint32_t ts, uint32_t ssrc,
                                                const std::vector<unsigned char>& payload,
                                                const Growth& g) {
  const std::vector<unsigned char> plain = rtpDatagram(seq, ts, ssrc, {});
  std::vector<unsigned char> d(plain.begin(), plain.end());
  d[0] = static_cast<unsigned char>(0x80 | (g.padding != 0 ? 0x20 : 0) |
                                    (g.extensionWords != 0 ? 0x10 : 0) | g.csrcCount);
  for (unsigned i = 0; i < 4 * g.csrcCount; ++i) d.push_back(static_cast<unsigned char>(0xC0 + i));
  if (g.extensionWords != 0) {
    // Profile-defined 16 bits (0xBEDE, one-byte header elements), then the length in words.
    const unsigned char head[4] = {0xBE, 0xDE, static_cast<unsigned char>(g.extensionWords >> 8),
                                   static_cast<unsigned char>(g.extensionWords)};
    d.insert(d.end(), head, head + 4);
    for (unsigned i = 0; i < 4 * g.extensionWords; ++i) d.push_back(0x47);  // looks like TS
  }
  d.insert(d.end(), payload.begin(), payload.end());
  if (g.padding != 0) {
    d.insert(d.end(), g.padding - 1, 0x47);
    d.push_back(static_cast<unsigned char>(g.padding));
  }
  return d;
}

// Packet k of the test stream, sequence numbers starting at firstSeq.
inline std::vector<unsigned char> streamPacket(uint64_t k, uint16_t firstSeq = 100,
                                               uint32_t ssrc = kSsrc) {
  return rtpDatagram(static_cast<uint16_t>(firstSeq + k), static_cast<uint32_t>(3000 * k), ssrc,
                     payloadOf(k));
}

// A local UDP port that is even, with room for P+1 to P+4 after it (free when asked).
// Polls cond every millisecond until it holds or capMs of real time passed.
inline bool waitUntil(const std::function<bool()>& cond, int capMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(capMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool waitForState(RTPDataSource& s, int state, int capMs = 10000) {
  return waitUntil([&] { return s.getState() == state; }, capMs);
}

// The platform's test clock from startMs while alive, the real clock again however a test ends.
class FakeClock {
 public:
  explicit FakeClock(uint64_t startMs) {
    MM_Test_UseFakeClock(true);
    MM_Test_SetClock(startMs);
  }
  ~FakeClock() { MM_Test_UseFakeClock(false); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  void advance(uint64_t ms) { MM_Test_AdvanceClock(ms); }
};

// Moves the clock by ms, then waits until count() (of a line the worker logs each time it looks
// at the clock) has grown by two, so that the worker has seen the new time at least once.
inline bool advanceAndWatch(FakeClock& clock, uint64_t ms, const std::function<size_t()>& count) {
  clock.advance(ms);
  const size_t seen = count();
  return waitUntil([&] { return count() >= seen + 2; });
}

struct SourceDelete {
  void operator()(RTPDataSource* s) const { delete s; }
};
using SourcePtr = std::unique_ptr<RTPDataSource, SourceDelete>;

// Receives time out after 20 ms instead of 500, so that stopping a fetching worker is quick.
inline SourcePtr makeSource(long port = 0, long payloadType = 33, unsigned char tcp = 0) {
  SourcePtr s(new RTPDataSource(port, payloadType, tcp));
  RTPDataSourceTestPeer peer(s.get());
  peer.setReceiveTimeoutMs(20);
  if (peer.socketFd() >= 0) peer.reapplySocketTimeout();
  return s;
}

// True when the texts appear in this order (others may come between).
inline bool inOrder(const std::vector<std::string>& log, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const std::string& t : log) {
    if (i < want.size() && t == want[i]) ++i;
  }
  return i == want.size();
}

inline RTPStatistics statsOf(const RTPDataSource& s) {
  RTPStatistics st{};
  s.getStatistics(&st);
  return st;
}

// A UDP socket on 127.0.0.1 (port of its own) sending to one local port.
class UdpPeer {
 public:
  explicit UdpPeer(int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<uint16_t>(port));
  }
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  void send(const std::vector<unsigned char>& d) {
    ASSERT_EQ(sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(d.size()));
  }
  int localPort() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// A TCP client on loopback. connect() retries while the receiver has not listened yet.
class TcpPeer {
 public:
  ~TcpPeer() { closeNow(); }
  bool connectTo(int port, int capMs = 10000) {
    return waitUntil(
        [&] {
          fd_ = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(static_cast<uint16_t>(port));
          if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            const int on = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return true;
          }
          close(fd_);
          fd_ = -1;
          return false;
        },
        capMs);
  }
  void send(const unsigned char* p, size_t n) {
    while (n != 0) {
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      ASSERT_GT(w, 0);
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void send(const std::vector<unsigned char>& d) { send(d.data(), d.size()); }
  void closeNow() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closeNow();
  }

 private:
  int fd_ = -1;
};

// Points the debugging aids into a fresh temp dir (no dump marker, no local file) for each test.
class DebugPathsInTempDir {
 public:
  DebugPathsInTempDir() {
    char tmpl[] = "/tmp/rtpts-rx-XXXXXX";
    dir_ = mkdtemp(tmpl);
    android::setRTPDebugFilePaths((dir_ + "/dumpenable").c_str(), (dir_ + "/rtpdump.ts").c_str(),
                                  (dir_ + "/play_local.ts").c_str());
  }
  ~DebugPathsInTempDir() {
    unlink(localFile().c_str());
    unlink((dir_ + "/rtpdump.ts").c_str());
    rmdir(dir_.c_str());
  }
  std::string localFile() const { return dir_ + "/play_local.ts"; }

 private:
  std::string dir_;
};

// Reads [offset, offset+n) through readAt once all of it has arrived; empty on timeout.
inline std::vector<unsigned char> readWhenThere(RTPDataSource& s, long long offset, unsigned n,
                                                int capMs = 10000) {
  std::vector<unsigned char> out(n);
  long long size = 0;
  if (!waitUntil([&] { return s.getSize(&size) == 0 && size >= offset + n; }, capMs)) return {};
  const int got = s.readAt(offset, out.data(), n);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

inline std::vector<unsigned char> expectedStream(const std::vector<uint64_t>& packets) {
  std::vector<unsigned char> out;
  for (uint64_t k : packets) {
    std::vector<unsigned char> p = payloadOf(k);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace rx_test

#include "RTPStreamPort.h"

class RTPStreamPortTestPeer {
 public:
  explicit RTPStreamPortTestPeer(RTPStreamPort* port) : p_(port) {}
  android::RTPDataSource* receiver() const { return p_->dataSource; }
  long long currentOffset() const { return p_->currentOffset; }
  // As makeSource does for a bare receiver.
  void shortenReceiveTimeout() {
    if (p_->dataSource == nullptr) return;
    android::RTPDataSourceTestPeer peer(p_->dataSource);
    peer.setReceiveTimeoutMs(20);
    if (peer.socketFd() >= 0) peer.reapplySocketTimeout();
  }

 private:
  RTPStreamPort* p_;
};

namespace rx_test {

// Reads the first `total` stream bytes through the port the way a demuxer does: ask how much has
// arrived, read at the current offset once a chunk is there, seek on by what was read. Stops
// early (short result) when nothing new arrives within capMs.
inline std::vector<unsigned char> readThroughPort(RTPStreamPort& port, size_t total,
                                                  int chunk = 3000, int capMs = 10000) {
  std::vector<unsigned char> out;
  std::vector<unsigned char> buf(static_cast<size_t>(chunk));
  long long position = 0;
  port.Seek(0, 0, &position);
  while (out.size() < total) {
    const int want = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunk), total - out.size()));
    long long available = 0;
    if (!waitUntil([&] {
          return port.GetNumBytesAvailable(&available) == 0 && available >= position + want;
        }, capMs)) {
      break;
    }
    int got = -1;
    if (port.Read(buf.data(), want, &got) != 0 || got <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    port.Seek(got, 1, &position);
  }
  return out;
}

}  // namespace rx_test
