// Shared by the parser tests: field access through the friend peer, datagram building, a
// parser handle that releases like the receiver does, and debug paths inside a temp dir.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RTPParser.h"
#include "mm_osal.h"
#include "mm_test.h"

namespace android {

class RTPParserTestPeer {
 public:
  explicit RTPParserTestPeer(RTPParser* parser) : p_(parser) {}
  int64_t head() const { return p_->headOffset.load(); }
  int64_t tail() const { return p_->tailOffset.load(); }
  int64_t maxRead() const { return p_->maxReadOffset.load(); }
  void setMaxRead(int64_t v) { p_->maxReadOffset.store(v); }
  uint16_t lastSeqNum() const { return p_->lastSeqNum; }
  void setLastSeqNum(uint16_t v) { p_->lastSeqNum = v; }
  int64_t ssrc() const { return p_->ssrc; }
  unsigned char* ring() const { return p_->payloadBuffer; }
  uint32_t capacity() const { return p_->payloadBufferSize; }
  unsigned char* slot(unsigned i) const { return p_->reorderSlots[i]; }
  FILE* dumpFile() const { return p_->dumpFile; }
  MM_HANDLE signalQueue() const { return p_->signalQueue; }
  MM_HANDLE criticalSection() const { return p_->criticalSection; }
  MM_HANDLE dataAvailableSignal() const { return p_->dataAvailableSignal; }
  int64_t refRTPTimeUs() const { return p_->refRTPTimeUs; }
  int64_t lastSysTimeUs() const { return p_->lastSysTimeUs; }
  int64_t recvPos1() const { return p_->recvPos1; }
  bool queueEmpty() const { return p_->queueCount == 0; }
  // Front (latest) to back (earliest).
  std::vector<uint16_t> queuedSeqs() const {
    std::vector<uint16_t> out;
    for (unsigned i = p_->queueCount; i-- > 0;)
      out.push_back(p_->queueEntries[p_->queueOrder[i]].record.seqNum);
    return out;
  }
  std::vector<unsigned char*> queuedPayloads() const {
    std::vector<unsigned char*> out;
    for (unsigned i = p_->queueCount; i-- > 0;)
      out.push_back(p_->queueEntries[p_->queueOrder[i]].record.payload);
    return out;
  }
  void setReadPieceHook(void (*hook)(void*), void* context) {
    p_->readPieceHook = hook;
    p_->readPieceHookContext = context;
  }

 private:
  RTPParser* p_;
};

}  // namespace android

namespace parser_test {

using android::RTPParser;
using android::RTPParserTestPeer;
using android::rtp_packet;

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

}  // namespace parser_test
