// Shared by the parser tests: field access through the friend peer, datagram building, a
// parser handle that releases like the receiver does, and debug paths inside a temp dir.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "RTPParser.h"
#include "RTPStatistics.h"
#include "mm_osal.h"
#include "mm_test.h"
#include "repair/RTPReorderRepair.h"
#include "ring/RTPRing.h"

namespace android {

class RTPParserTestPeer {
 public:
  explicit RTPParserTestPeer(RTPParser* parser) : p_(parser) {}
  int64_t head() const { return p_->ring->headOffset_.load(); }
  int64_t tail() const { return p_->ring->tailOffset_.load(); }
  int64_t maxRead() const { return p_->ring->maxReadOffset_.load(); }
  void setMaxRead(int64_t v) { p_->ring->maxReadOffset_.store(v); }
  uint16_t lastSeqNum() const { return p_->lastSeqNum; }
  void setLastSeqNum(uint16_t v) { p_->lastSeqNum = v; }
  int64_t ssrc() const { return p_->ssrc; }
  unsigned char* ring() const { return p_->ring->storage_; }
  uint32_t capacity() const { return p_->ring->capacity_; }
  unsigned char* slot(unsigned i) const { return p_->reorder->slots_[i]; }
  FILE* dumpFile() const { return p_->dumpFile; }
  MM_HANDLE signalQueue() const { return p_->ring->signalQueue_; }
  MM_HANDLE criticalSection() const { return p_->criticalSection; }
  MM_HANDLE dataAvailableSignal() const { return p_->ring->dataAvailableSignal_; }
  int64_t refRTPTimeUs() const { return RTPParser::rtpTimeUs(p_->refRTPTicks); }
  int64_t lastSysTimeUs() const { return p_->lastSysTimeUs; }
  int64_t recvPos1() const { return p_->ring->recvPos1_; }
  // Where read() finds stream offset `offset` in the storage.
  uint32_t ringIndexOf(int64_t offset) const { return p_->ring->indexOf(offset); }
  bool queueEmpty() const { return p_->reorder->idle(); }
  // Front (latest) to back (earliest).
  std::vector<uint16_t> queuedSeqs() const {
    const RTPReorderRepair& q = *p_->reorder;
    std::vector<uint16_t> out;
    for (unsigned i = q.count_; i-- > 0;) out.push_back(q.entries_[q.order_[i]].record.seqNum);
    return out;
  }
  std::vector<unsigned char*> queuedPayloads() const {
    const RTPReorderRepair& q = *p_->reorder;
    std::vector<unsigned char*> out;
    for (unsigned i = q.count_; i-- > 0;) out.push_back(q.entries_[q.order_[i]].record.payload);
    return out;
  }
  void setReadPieceHook(void (*hook)(void*), void* context) {
    p_->ring->readPieceHook_ = hook;
    p_->ring->readPieceHookContext_ = context;
  }

 private:
  RTPParser* p_;
};

}  // namespace android

namespace parser_test {

using android::RTPParser;
using android::RTPParserTestPeer;
using android::rtp_packet;

// An IPv4 loopback sender on `port`.
inline sockaddr_storage senderAt(uint16_t port) {
  sockaddr_storage a{};
  sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&a);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(0x7F000001);
  v4->sin_port = htons(port);
  return a;
}

// The test clock for as long as it lives, from 1 s.
class FakeClock {
 public:
  FakeClock() {
    MM_Test_UseFakeClock(true);
    MM_Test_SetClockUs(1000000);
  }
  ~FakeClock() { MM_Test_UseFakeClock(false); }
};

// Released the way the receiver does it: unregister, then the virtual deleting destructor.
struct ParserRelease {
  void operator()(RTPParser* p) const {
    if (p == nullptr) return;
    MM_Delete(p);
    delete p;
  }
};
using ParserPtr = std::unique_ptr<RTPParser, ParserRelease>;

// Points the debugging aids into a fresh temp dir once per process (never /data), removed
// with whatever the tests left in it when the process ends.
inline const std::string& debugDir() {
  struct TempDir {
    std::string path;
    TempDir() {
      char templ[] = "/tmp/rtpts-parser-XXXXXX";
      const char* made = mkdtemp(templ);
      path = made != nullptr ? made : "/tmp";
      android::setRTPDebugFilePaths((path + "/dumpenable").c_str(),
                                    (path + "/rtpdump.ts").c_str(),
                                    (path + "/play_local.ts").c_str());
    }
    ~TempDir() {
      if (path == "/tmp") return;
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const TempDir dir;
  return dir.path;
}

// capacity 0: no ring storage.
inline ParserPtr makeParser(unsigned int capacity = 0) {
  debugDir();
  ParserPtr p(RTPParser::create(33));
  if (p != nullptr && capacity != 0) {
    EXPECT_EQ(p->allocatePayloadBuffer(capacity), 0);
  }
  return p;
}

// Byte of the test stream at stream offset x: a counting pattern that does not repeat with
// the ring sizes used.
inline uint8_t patternByte(int64_t x) { return static_cast<uint8_t>(x % 251); }

inline std::vector<uint8_t> patternBytes(int64_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = patternByte(from + static_cast<int64_t>(i));
  return v;
}

// Bytes unrelated to the pattern, for what the stream must not contain.
inline std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t word = static_cast<uint32_t>(rng());
    for (size_t k = 0; k < 4 && i + k < n; ++k) v[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return v;
}

// A minimal RTP datagram: V=2, no padding, no extension, no CSRC.
inline std::vector<uint8_t> datagram(uint16_t seq, const std::vector<uint8_t>& payload,
                                     uint32_t ssrc = 0x11223344, uint32_t ts = 0,
                                     uint8_t pt = 33) {
  std::vector<uint8_t> d(12 + payload.size());
  d[0] = 0x80;
  d[1] = pt;
  d[2] = static_cast<uint8_t>(seq >> 8);
  d[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) {
    d[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    d[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  }
  for (size_t i = 0; i < payload.size(); ++i) d[12 + i] = payload[i];
  return d;
}

inline int feed(RTPParser* p, std::vector<uint8_t> d) {
  return p->processRTPPacket(d.data(), static_cast<unsigned>(d.size()));
}

// A record over caller-owned bytes, for the ring and queue operations.
inline rtp_packet record(std::vector<uint8_t>& bytes, uint16_t seq = 0, uint32_t ts = 0) {
  rtp_packet r{};
  r.payloadType = 33;
  r.seqNum = seq;
  r.timestamp = ts;
  r.ssrc = 0x11223344;
  r.payload = bytes.data();
  r.payloadLen = static_cast<uint32_t>(bytes.size());
  return r;
}

// Appends n pattern bytes that continue the stream.
inline void pushPattern(RTPParser* p, size_t n) {
  std::vector<uint8_t> bytes = patternBytes(p->getNumBytesAvailable(), n);
  rtp_packet r = record(bytes);
  p->pushPayload(&r);
}

// Takes a pending signal off the parser's queue without waiting; true when one was there.
inline bool takeSignal(RTPParser* p) {
  const void* user = nullptr;
  int timedOut = 0;
  RTPParserTestPeer peer(p);
  MM_SignalQ_TimedWait(peer.signalQueue(), 0, &user, &timedOut);
  return user == &RTPParser::DATA_AVAILABLE_SIGNAL;
}

inline std::vector<uint8_t> ringBytes(RTPParser* p, int64_t from, size_t n) {
  std::vector<uint8_t> out(n);
  RTPParserTestPeer peer(p);
  for (size_t i = 0; i < n; ++i)
    out[i] = peer.ring()[(from + static_cast<int64_t>(i)) % peer.capacity()];
  return out;
}

// Everything the ring has been given, from offset 0 (the ring must be large enough).
inline std::vector<uint8_t> ringStream(RTPParser* p) {
  return ringBytes(p, 0, static_cast<size_t>(p->getNumBytesAvailable()));
}

inline android::RTPStatistics statsOf(RTPParser* p) {
  android::RTPStatistics s{};
  p->getStatistics(&s);
  return s;
}

// The ring judged by outcomes, not by its index rules: the stream is every byte written, in
// order, and the ring must hold exactly its newest `held()` bytes, each readable at its own
// offset. An append lets the ring hold up to all N bytes; direct receive keeps the 1316 bytes
// planned for the next datagram out, so it holds at most N - 1316.
class RingOracle {
 public:
  RingOracle(RTPParser* p, uint32_t capacity) : p_(p), capacity_(capacity) {}

  const std::vector<uint8_t>& stream() const { return stream_; }

  void append(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> copy = bytes;
    rtp_packet r = record(copy);
    p_->pushPayload(&r);
    stream_.insert(stream_.end(), bytes.begin(), bytes.end());
    held_ = std::min<uint64_t>(capacity_, held_ + bytes.size());
  }

  // Asks for the spans, checks their shape, and fills all 1316 bytes with the 1316 of `fill`
  // as a receive would (the bytes past the count it then commits are not the stream's).
  ::testing::AssertionResult plan(const std::vector<uint8_t>& fill) {
    unsigned char* p1 = nullptr;
    unsigned char* p2 = nullptr;
    long l1 = -1, l2 = -1;
    if (p_->getRecvDataPositions(&p1, &l1, &p2, &l2) != 0)
      return ::testing::AssertionFailure() << "getRecvDataPositions refused";
    unsigned char* ring = RTPParserTestPeer(p_).ring();
    const long n = static_cast<long>(capacity_);
    if (l1 <= 0 || l2 < 0 || l1 + l2 != android::RTP_PAYLOAD_SIZE || p1 < ring ||
        p1 + l1 > ring + n || (l2 == 0) != (p2 == nullptr) ||
        (l2 != 0 && (p1 + l1 != ring + n || p2 != ring)))
      return ::testing::AssertionFailure() << "spans at " << (p1 - ring) << "+" << l1 << " and "
                                           << (p2 == nullptr ? -1 : p2 - ring) << "+" << l2;
    memcpy(p1, fill.data(), static_cast<size_t>(l1));
    if (l2 != 0) memcpy(p2, fill.data() + l1, static_cast<size_t>(l2));
    fill_ = fill;
    if (!stream_.empty()) held_ = std::min<uint64_t>(held_, capacity_ - android::RTP_PAYLOAD_SIZE);
    return ::testing::AssertionSuccess();
  }

  // Commits `count` bytes of what plan() filled; a count past the spans takes them all.
  int commit(uint32_t count) {
    const int rc = p_->processRecvDataVector(count);
    if (rc != 0) return rc;
    const uint32_t taken = std::min<uint32_t>(count, android::RTP_PAYLOAD_SIZE);
    stream_.insert(stream_.end(), fill_.begin(), fill_.begin() + taken);
    if (taken != 0) {
      held_ = std::min<uint64_t>(held_ + taken, capacity_ - android::RTP_PAYLOAD_SIZE);
    }
    return rc;
  }

  // Offsets, the held count, and the held bytes read back through read(): all of them, or
  // (whole = false, for large rings checked at every step) the 4096 at each end, where the
  // writers work. The byte before the head is refused, and one read at a random place inside
  // the held range splits differently.
  ::testing::AssertionResult check(uint32_t seed = 0, bool whole = true) const {
    android::RTPStatistics s{};
    p_->getStatistics(&s);
    const int64_t length = static_cast<int64_t>(stream_.size());
    if (p_->getNumBytesAvailable() != length || s.tailOffset != length - 1)
      return ::testing::AssertionFailure()
             << "tail " << s.tailOffset << " for a stream of " << length << " bytes";
    if (length == 0) {
      if (s.headOffset != -1) return ::testing::AssertionFailure() << "head " << s.headOffset;
      return ::testing::AssertionSuccess();
    }
    const int64_t heldNow = s.tailOffset - s.headOffset + 1;
    if (s.headOffset < 0 || heldNow != static_cast<int64_t>(held_))
      return ::testing::AssertionFailure() << "holds " << heldNow << " bytes (head "
                                           << s.headOffset << ", tail " << s.tailOffset
                                           << "), should hold " << held_;
    LogCapture quiet;  // the refused read below logs
    const uint64_t edge = whole ? held_ : std::min<uint64_t>(held_, 4096);
    ::testing::AssertionResult r = readsBack(s.headOffset, edge);
    if (r && edge < held_) r = readsBack(s.tailOffset + 1 - static_cast<int64_t>(edge), edge);
    if (r && held_ != 0) {
      const uint64_t from = seed % held_;
      const uint64_t most = std::min<uint64_t>(held_ - from, 65536);
      r = readsBack(s.headOffset + static_cast<int64_t>(from), 1 + (seed / 7) % most);
    }
    if (!r) return r;
    if (s.headOffset > 0) {
      unsigned char gone = 0;
      if (p_->read(s.headOffset - 1, &gone, 1) != 0)
        return ::testing::AssertionFailure() << "offset " << s.headOffset - 1 << " still read";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  // read() of [at, at + size) returns the stream's bytes there.
  ::testing::AssertionResult readsBack(int64_t at, uint64_t size) const {
    std::vector<uint8_t> out(size);
    const int got = p_->read(at, out.data(), static_cast<unsigned>(size));
    const auto want = stream_.begin() + at;
    if (got == static_cast<int>(size) && std::equal(out.begin(), out.end(), want))
      return ::testing::AssertionSuccess();
    size_t bad = 0;
    while (bad < out.size() && out[bad] == want[static_cast<long>(bad)]) ++bad;
    return ::testing::AssertionFailure()
           << "read " << got << " of the " << size << " held bytes at " << at
           << "; first wrong at offset " << at + static_cast<int64_t>(bad);
  }

  RTPParser* p_;
  uint64_t capacity_;
  std::vector<uint8_t> stream_;
  std::vector<uint8_t> fill_;
  uint64_t held_ = 0;
};

}  // namespace parser_test
