// Reading a transport stream file for sending: packet sync, skipped damage, PCR clock, and the
// RTP payloads held in a bounded window, so that memory does not grow with the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "rtp_packet.h"

namespace rtpts {

// The packet sizes are the receiver's own: a sender and a receiver built from one tree agree.
using android::RTP_HEADER_SIZE;
using android::RTP_PACKET_SIZE;
using android::RTP_PAYLOAD_SIZE;
using android::TS_PACKET_SIZE;
constexpr uint8_t TS_SYNC_BYTE = 0x47;
constexpr uint32_t RTP_CLOCK_RATE = 90000;

// What reading a transport stream found. A valid packet is 188 bytes from a 0x47 sync byte.
// After a byte that is not one, packets resume at the first 0x47 that the next one or two
// 188-byte steps confirm (or that starts the file's last whole packet). A packet not followed
// by a sync byte is cut short where such a confirmed start lies inside it, if one does.
struct StreamScan {
  uint64_t bytes = 0;           // bytes read from the input
  uint64_t packets = 0;         // valid TS packets
  uint64_t damagedBytes = 0;    // skipped out of sync, between or after valid packets
  uint64_t damagedPackets = 0;  // those stretches, each rounded up to whole packets
  uint64_t trailingBytes = 0;   // a partial packet at the end, after the last valid one
  int64_t firstSkippedAt = -1;  // input offset of the first skipped byte
  int64_t firstBadSyncAt = -1;  // the first offset k * 188 that holds no 0x47
  bool ended = false;           // the whole input has been read

  uint64_t skippedBytes() const { return damagedBytes + trailingBytes; }
  uint64_t streamBytes() const { return packets * TS_PACKET_SIZE; }
  // RTP payloads of seven TS packets, the last with what is left.
  uint64_t rtpPackets() const { return (packets + 6) / 7; }
};

// Why a strict reader refuses the input ("is empty", "is not a transport stream: ..."), or
// empty when every 188-byte slot holds a packet. Needs the whole input read.
std::string strictProblem(const StreamScan& scan);
// What was skipped, for a warning ("skipped 1 damaged packet (188 bytes) and a trailing
// 100-byte partial packet; the first at byte 37600"); empty when nothing was.
std::string skippedSummary(const StreamScan& scan);

// The 27 MHz PCR of one TS packet, or -1 when it carries none.
int64_t readPCR(const uint8_t* ts);

// A PCR of the stream's clock PID placed on one continuous time axis, at a stream offset.
struct ClockPoint {
  uint64_t offset;
  double timeS;
};

// Turns the PCRs of the first PID that carries them into clock points: wraps unwrapped, and
// discontinuities (a step back or of more than 5 s) bridged at the byte rate before them.
class PCRChain {
 public:
  // One valid TS packet at `offset` in the stream; true with *point set when it makes one.
  bool add(uint64_t offset, const uint8_t* ts, ClockPoint* point);
  uint64_t points() const { return points_; }
  // Stream bytes per second between the first and the last point; 0 with fewer than two.
  double averageBytesPerS() const;

 private:
  int pid_ = -1;
  int64_t lastPCR_ = 0;
  double bytesPerSecond_ = 0;  // of the last continuous step
  ClockPoint first_{0, 0};
  ClockPoint last_{0, 0};
  uint64_t points_ = 0;
};

// One RTP payload of the stream: bytes valid until the next call on the input.
struct Payload {
  const uint8_t* bytes;
  size_t length;
  double mediaTimeS;  // the stream's own clock at its first byte, from 0 at the first payload
};

// A transport stream file read as it is sent. A regular file is read through once when
// opened, so that its packet count, damage and PCRs are known before anything goes out; the
// send then reads it again. Other inputs (a pipe) are read once, as they come.
//
// The media time of a payload is interpolated between the PCRs around it, so the reader
// reads ahead to the next PCR, at most `lookaheadBytes` of the stream. Past that (a stream with
// very sparse PCRs) it extrapolates at the last known rate, never going back in time.
class TSInput {
 public:
  // A PCR comes at least every 100 ms (ISO/IEC 13818-1): 2 MiB covers that up to 160 Mbit/s.
  static constexpr size_t DEFAULT_LOOKAHEAD = 2 * 1024 * 1024;

  TSInput() = default;
  explicit TSInput(size_t lookaheadBytes) : lookahead_(lookaheadBytes) {}
  ~TSInput();
  TSInput(const TSInput&) = delete;
  TSInput& operator=(const TSInput&) = delete;

  // False with *error set: "cannot open PATH: ...", "cannot read PATH: ...", or PATH and its
  // strictProblem when `strict` or when it holds no valid packet at all.
  bool open(const std::string& path, bool strict, std::string* error);
  const std::string& path() const { return path_; }
  bool regularFile() const { return regular_; }
  // Whether open() failed because a signal ended its wait (a FIFO with no writer yet).
  bool interrupted() const { return interrupted_; }
  // Of the whole file for a regular file; for other inputs, of what has been read so far.
  const StreamScan& scan() const { return regular_ ? fullScan_ : reader_.scan; }
  // Two PCRs or more: in the whole file, or for other inputs in the first lookahead.
  bool hasPCR() const { return hasPCR_; }
  double averageBytesPerS() const { return averageBytesPerS_; }

  // The media time where no PCRs tell it (before the first two, without any): this rate.
  void setFallbackRate(double bytesPerS) { fallbackBytesPerS_ = bytesPerS; }
  // Payload `index` (counted from 0), reading ahead as far as its media time needs. False past
  // the end of the stream, for an index already released, or on a read error (*error set).
  bool fetch(size_t index, Payload* payload, std::string* error);
  // Payloads below `index` are not fetched again: their bytes may go.
  void release(size_t index);
  // Set while reading: a read interrupted by a signal with the flag set ends the input.
  void setStop(const std::atomic<bool>* stop) { reader_.stop = stop; }
  bool stopped() const { return reader_.stopped; }
  // The most bytes this input has held at once: its read buffer and its window.
  size_t peakBufferBytes() const { return peakBytes_; }

 private:
  // Finds the valid packets in the bytes of one pass over the input.
  struct Reader {
    int fd = -1;
    std::vector<uint8_t> buffer;
    size_t pos = 0;
    size_t end = 0;
    uint64_t bufferOffset = 0;  // input offset of buffer[0]
    bool eof = false;
    bool inSync = true;
    int64_t stretchAt = -1;  // input offset where the current out-of-sync stretch began
    int readErrno = 0;
    const std::atomic<bool>* stop = nullptr;
    bool stopped = false;
    StreamScan scan;

    void reset(int descriptor);
    bool fill(size_t need);
    void closeStretch(uint64_t until);
    bool startsPacket(size_t at) const;
    size_t cutShortAt();
    const uint8_t* next();  // the next valid packet, or nullptr at the end or on an error
  };

  bool readPacket();  // one more valid packet into the window; false at the end
  bool clockKnowsTimeAt(uint64_t offset) const;
  double timeAt(uint64_t offset);
  uint64_t windowEnd() const { return windowStart_ + window_.size(); }

  int fd_ = -1;
  std::string path_;
  bool regular_ = false;
  bool interrupted_ = false;
  size_t lookahead_ = DEFAULT_LOOKAHEAD;
  StreamScan fullScan_;
  bool hasPCR_ = false;
  double averageBytesPerS_ = 0;
  double fallbackBytesPerS_ = 0;
  Reader reader_;

  // The stream's bytes [windowStart_, windowStart_ + window_.size()).
  std::vector<uint8_t> window_;
  uint64_t windowStart_ = 0;
  uint64_t keepFrom_ = 0;  // bytes below this have been released
  // Media times of payloads [timesFrom_, timesFrom_ + times_.size()).
  std::deque<double> times_;
  size_t timesFrom_ = 0;
  PCRChain chain_;
  std::deque<ClockPoint> points_;  // seen and not yet passed; the last two stay
  bool timed_ = false;             // a payload's media time has been given
  double base_ = 0;                // the media time of the first payload
  double lastTime_ = 0;
  size_t peakBytes_ = 0;
};

}  // namespace rtpts
