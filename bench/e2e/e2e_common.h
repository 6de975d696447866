// Pieces shared by the end-to-end benchmark programs: options, clocks, RTP framing, pacing and
// a looping transport-stream source whose timestamps and continuity run on across loops.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rtp_packet.h"

namespace e2e {

constexpr unsigned kTsPacket = android::TS_PACKET_SIZE;
constexpr unsigned kTsPerDatagram = android::TS_PACKETS_PER_DATAGRAM;
constexpr unsigned kRtpHeader = android::RTP_HEADER_SIZE;
constexpr unsigned kPayload = android::RTP_PAYLOAD_SIZE;
constexpr unsigned kDatagram = android::RTP_PACKET_SIZE;
constexpr uint32_t kSsrc = 0x5254AA01;

// "--name value" pairs; a lone "--name" reads as "1".
class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) != 0) {
        fprintf(stderr, "unexpected argument '%s'\n", argv[i]);
        exit(2);
      }
      a = a.substr(2);
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
        values_[a] = argv[++i];
      } else {
        values_[a] = "1";
      }
    }
  }
  std::string str(const char* name, const char* fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  long long num(const char* name, long long fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : strtoll(it->second.c_str(), nullptr, 0);
  }
  double real(const char* name, double fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : strtod(it->second.c_str(), nullptr);
  }

 private:
  std::map<std::string, std::string> values_;
};

inline int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void sleepUntilNs(int64_t t) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(t / 1000000000);
  ts.tv_nsec = static_cast<long>(t % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

inline void writeBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void writeBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t readBE16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
inline uint64_t readBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
inline void writeBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// RTP fixed header for datagram number `index` of a stream sent at `rate` packets/s: version 2,
// payload type 33, sequence index mod 2^16, a 90 kHz timestamp that follows the pacing.
inline void writeRtpHeader(uint8_t* p, uint64_t index, double rate) {
  p[0] = 0x80;
  p[1] = 33;
  writeBE16(p + 2, static_cast<uint32_t>(index & 0xFFFF));
  writeBE32(p + 4, static_cast<uint32_t>(static_cast<double>(index) * 90000.0 / rate));
  writeBE32(p + 8, kSsrc);
}

// The buffers and headers of one sendmmsg/recvmmsg batch: message i points at datagram i,
// and at the destination `to` when one is given.
struct MessageBatch {
  std::vector<uint8_t> buffers;
  std::vector<iovec> iov;
  std::vector<mmsghdr> msgs;

  explicit MessageBatch(unsigned batch, sockaddr_in* to = nullptr)
      : buffers(static_cast<size_t>(batch) * kDatagram), iov(batch), msgs(batch) {
    for (unsigned b = 0; b < batch; ++b) {
      iov[b].iov_base = datagram(b);
      iov[b].iov_len = kDatagram;
      memset(&msgs[b], 0, sizeof msgs[b]);
      if (to != nullptr) {
        msgs[b].msg_hdr.msg_name = to;
        msgs[b].msg_hdr.msg_namelen = sizeof *to;
      }
      msgs[b].msg_hdr.msg_iov = &iov[b];
      msgs[b].msg_hdr.msg_iovlen = 1;
    }
  }
  uint8_t* datagram(size_t i) { return &buffers[i * kDatagram]; }
};

inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Due times of a constant-rate stream: packet i is due at start + i / rate. A packet that is
// late is sent at once (no catching-up burst beyond what is due).
class Pacer {
 public:
  Pacer(double rate, int64_t startNs) : intervalNs_(1e9 / rate), startNs_(startNs) {}
  int64_t dueNs(uint64_t i) const {
    return startNs_ + static_cast<int64_t>(static_cast<double>(i) * intervalNs_);
  }
  // Waits until packet `i` is due: sleeps while it is far, spins for the last stretch (the
  // timer's own lateness is tens of microseconds).
  void waitFor(uint64_t i) const {
    const int64_t due = dueNs(i);
    int64_t now = nowNs();
    if (due - now > kSpinNs) sleepUntilNs(due - kSpinNs);
    while (nowNs() < due) {
    }
  }

 private:
  static constexpr int64_t kSpinNs = 80000;
  double intervalNs_;
  int64_t startNs_;
};

// A transport-stream file sent in a loop. Each loop's PCR, PTS and DTS are moved on by the
// file's duration and continuity counters run on per PID, so a demuxer sees one unbroken stream.
class TsSource {
 public:
  // Without a file the source yields null packets (PID 0x1FFF).
  bool load(const std::string& path) {
    if (path.empty()) return true;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    const size_t count = bytes.size() / kTsPacket;
    if (count == 0) return false;
    data_.assign(bytes.begin(), bytes.begin() + static_cast<long>(count * kTsPacket));
    meta_.resize(count);
    std::map<unsigned, unsigned> perPid;
    std::map<unsigned, std::vector<int64_t>> ptsByPid;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = &data_[i * kTsPacket];
      if (p[0] != 0x47) return false;
      Meta& m = meta_[i];
      m.pid = (p[1] & 0x1Fu) << 8 | p[2];
      const unsigned afc = (p[3] >> 4) & 3;
      unsigned payload = 4;
      if (afc & 2) {
        const unsigned afLen = p[4];
        if (afLen > 0 && (p[5] & 0x10) && afLen >= 7) m.pcr = 6;
        payload = 5 + afLen;
      }
      if (afc & 1) m.ccIndex = static_cast<int>(perPid[m.pid]++);
      const bool start = (p[1] & 0x40) != 0;
      if (start && (afc & 1) && payload + 19 <= kTsPacket && p[payload] == 0 &&
          p[payload + 1] == 0 && p[payload + 2] == 1 &&
          (p[payload + 3] == 0xBD || (p[payload + 3] >= 0xC0 && p[payload + 3] <= 0xEF))) {
        const unsigned flags = p[payload + 7] >> 6;
        if (flags & 2) {
          m.pts = static_cast<int>(payload + 9);
          ptsByPid[m.pid].push_back(readTimestamp(p + m.pts));
        }
        if (flags == 3) m.dts = static_cast<int>(payload + 14);
      }
    }
    for (auto& kv : perPid) ccPerLoop_[kv.first] = kv.second;
    // The loop lasts from the first presentation time to one frame past the last.
    size_t most = 0;
    for (auto& kv : ptsByPid) {
      std::vector<int64_t> v = kv.second;
      if (v.size() < 2 || v.size() <= most) continue;
      std::sort(v.begin(), v.end());
      int64_t frame = INT64_MAX;
      for (size_t k = 1; k < v.size(); ++k) {
        if (v[k] > v[k - 1]) frame = std::min(frame, v[k] - v[k - 1]);
      }
      if (frame == INT64_MAX) continue;
      most = v.size();
      loopTicks_ = v.back() - v.front() + frame;
    }
    return true;
  }

  size_t packets() const { return meta_.size(); }
  int64_t loopTicks() const { return loopTicks_; }

  // The 1316 payload bytes of datagram `index` of the endless stream.
  void fill(uint8_t* out, uint64_t index) const {
    for (unsigned k = 0; k < kTsPerDatagram; ++k) {
      uint8_t* p = out + k * kTsPacket;
      if (meta_.empty()) {
        memset(p, 0xFF, kTsPacket);
        p[0] = 0x47;
        p[1] = 0x1F;
        p[2] = 0xFF;
        p[3] = 0x10;
        continue;
      }
      const uint64_t n = index * kTsPerDatagram + k;
      const size_t i = static_cast<size_t>(n % meta_.size());
      const int64_t loop = static_cast<int64_t>(n / meta_.size());
      memcpy(p, &data_[i * kTsPacket], kTsPacket);
      const Meta& m = meta_[i];
      if (loop == 0) continue;
      if (m.ccIndex >= 0) {
        const int64_t cc = loop * ccPerLoop_.at(m.pid) + m.ccIndex;
        p[3] = static_cast<uint8_t>((p[3] & 0xF0) | (cc & 0x0F));
      }
      const int64_t shift = loop * loopTicks_;
      if (m.pcr > 0) writePcrBase(p + m.pcr, (readPcrBase(p + m.pcr) + shift) & kMask33);
      if (m.pts > 0) writeTimestamp(p + m.pts, (readTimestamp(p + m.pts) + shift) & kMask33);
      if (m.dts > 0) writeTimestamp(p + m.dts, (readTimestamp(p + m.dts) + shift) & kMask33);
    }
  }

 private:
  struct Meta {
    unsigned pid = 0;
    int ccIndex = -1;  // index among this PID's packets that carry payload, -1 for none
    int pcr = 0;       // byte offsets of the fields, 0 when absent
    int pts = 0;
    int dts = 0;
  };
  static constexpr int64_t kMask33 = (int64_t{1} << 33) - 1;

  static int64_t readTimestamp(const uint8_t* p) {
    return (static_cast<int64_t>(p[0] >> 1) & 7) << 30 | static_cast<int64_t>(p[1]) << 22 |
           static_cast<int64_t>(p[2] >> 1) << 15 | static_cast<int64_t>(p[3]) << 7 |
           static_cast<int64_t>(p[4] >> 1);
  }
  static void writeTimestamp(uint8_t* p, int64_t t) {
    p[0] = static_cast<uint8_t>((p[0] & 0xF0) | ((t >> 29) & 0x0E) | 1);
    p[1] = static_cast<uint8_t>(t >> 22);
    p[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(t >> 7);
    p[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
  }
  static int64_t readPcrBase(const uint8_t* p) {
    return static_cast<int64_t>(p[0]) << 25 | static_cast<int64_t>(p[1]) << 17 |
           static_cast<int64_t>(p[2]) << 9 | static_cast<int64_t>(p[3]) << 1 | (p[4] >> 7);
  }
  static void writePcrBase(uint8_t* p, int64_t b) {
    p[0] = static_cast<uint8_t>(b >> 25);
    p[1] = static_cast<uint8_t>(b >> 17);
    p[2] = static_cast<uint8_t>(b >> 9);
    p[3] = static_cast<uint8_t>(b >> 1);
    p[4] = static_cast<uint8_t>((p[4] & 0x7F) | ((b & 1) << 7));
  }

  std::vector<uint8_t> data_;
  std::vector<Meta> meta_;
  std::map<unsigned, int64_t> ccPerLoop_;
  int64_t loopTicks_ = 0;
};

// Stamped datagrams for latency runs: the send time (monotonic ns) and the datagram's index
// sit in the first TS packet's payload (a null packet's, which every demuxer skips).
inline void writeStamp(uint8_t* payload, uint64_t index, int64_t sendNs) {
  writeBE64(payload + 4, static_cast<uint64_t>(sendNs));
  writeBE64(payload + 12, index);
}
inline int64_t readStampNs(const uint8_t* payload) {
  return static_cast<int64_t>(readBE64(payload + 4));
}
inline uint64_t readStampIndex(const uint8_t* payload) { return readBE64(payload + 12); }

}  // namespace e2e
