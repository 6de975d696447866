// Reading a transport stream file for sending: packet sync, skipped damage, PCR clock, and the
// RTP payloads held in a bounded window, so that memory does not grow with the file.
#include "TSInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rtpts {

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;
// A candidate packet start is checked against the next two 188-byte steps.
constexpr size_t RESYNC_SPAN = 3 * TS_PACKET_SIZE + 1;
constexpr double PCR_HZ = 27000000.0;
constexpr int64_t PCR_WRAP = (int64_t{1} << 33) * 300;
constexpr double MAX_PCR_STEP_S = 5.0;  // larger steps (or steps back) are discontinuities

int readPID(const uint8_t* ts) {
  return ((ts[1] & 0x1F) << 8) | ts[2];
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string strictProblem(const StreamScan& scan) {
  if (scan.bytes == 0)
    return "is empty";
  if (scan.bytes % TS_PACKET_SIZE != 0) {
    return "is not a transport stream: its size (" + std::to_string(scan.bytes) +
           " bytes) is not a whole number of 188-byte packets";
  }
  if (scan.firstBadSyncAt >= 0) {
    return "is not a transport stream: no 0x47 sync byte at offset " +
           std::to_string(scan.firstBadSyncAt);
  }
  return "";
}

std::string skippedSummary(const StreamScan& scan) {
  std::string parts;
  if (scan.damagedPackets > 0) {
    parts = plural(scan.damagedPackets, "damaged packet", "damaged packets") + " (" +
            plural(scan.damagedBytes, "byte", "bytes") + ")";
  }
  if (scan.trailingBytes > 0) {
    parts += (parts.empty() ? "a trailing " : " and a trailing ") +
             std::to_string(scan.trailingBytes) + "-byte partial packet";
  }
  if (parts.empty())
    return "";
  uint64_t places = scan.damagedPackets + (scan.trailingBytes > 0 ? 1 : 0);
  return "skipped " + parts + (places == 1 ? " at byte " : "; the first at byte ") +
         std::to_string(scan.firstSkippedAt);
}

int64_t readPCR(const uint8_t* ts) {
  bool hasAdaptation = (ts[3] & 0x20) != 0;
  if (!hasAdaptation || ts[4] < 7 || (ts[5] & 0x10) == 0)
    return -1;
  int64_t base = (int64_t{ts[6]} << 25) | (int64_t{ts[7]} << 17) | (int64_t{ts[8]} << 9) |
                 (int64_t{ts[9]} << 1) | (ts[10] >> 7);
  int64_t extension = (int64_t{ts[10] & 0x01} << 8) | ts[11];
  return base * 300 + extension;
}

bool PCRChain::add(uint64_t offset, const uint8_t* ts, ClockPoint* point) {
  int64_t pcr = readPCR(ts);
  if (pcr < 0)
    return false;
  if (pid_ < 0)
    pid_ = readPID(ts);
  if (readPID(ts) != pid_)
    return false;
  if (points_ == 0) {
    first_ = last_ = {offset, 0.0};
    lastPCR_ = pcr;
    points_ = 1;
    *point = first_;
    return true;
  }
  int64_t step = pcr - lastPCR_;
  if (step < -PCR_WRAP / 2)
    step += PCR_WRAP;
  lastPCR_ = pcr;
  double stepS = static_cast<double>(step) / PCR_HZ;
  double bytes = static_cast<double>(offset - last_.offset);
  if (stepS <= 0 || stepS > MAX_PCR_STEP_S) {
    if (bytesPerSecond_ <= 0)
      return false;
    stepS = bytes / bytesPerSecond_;
  } else {
    bytesPerSecond_ = bytes / stepS;
  }
  last_ = {offset, last_.timeS + stepS};
  points_++;
  *point = last_;
  return true;
}

double PCRChain::averageBytesPerS() const {
  if (points_ < 2 || last_.timeS <= first_.timeS)
    return 0;
  return static_cast<double>(last_.offset - first_.offset) / (last_.timeS - first_.timeS);
}

void TSInput::Reader::reset(int descriptor) {
  fd = descriptor;
  buffer.assign(READ_CHUNK + RESYNC_SPAN, 0);
  pos = end = 0;
  bufferOffset = 0;
  eof = false;
  inSync = true;
  stretchAt = -1;
  readErrno = 0;
  stopped = false;
  scan = StreamScan{};
}

// Makes `need` bytes from `pos` available unless the input ends first; false on a read error.
bool TSInput::Reader::fill(size_t need) {
  if (end - pos >= need || eof)
    return true;
  std::memmove(buffer.data(), buffer.data() + pos, end - pos);
  bufferOffset += pos;
  end -= pos;
  pos = 0;
  while (end < need && !eof) {
    ssize_t n = ::read(fd, buffer.data() + end, buffer.size() - end);
    if (n < 0 && errno == EINTR) {
      // The stop handler interrupts a read of a pipe that has nothing to give.
      if (stop && stop->load(std::memory_order_relaxed))
        stopped = eof = true;
      continue;
    }
    if (n < 0) {
      readErrno = errno;
      eof = true;
      return false;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    // The strict check's view: every 188-byte slot from the start must open with 0x47.
    uint64_t from = bufferOffset + end;
    uint64_t to = from + static_cast<uint64_t>(n);
    uint64_t slot = (from + TS_PACKET_SIZE - 1) / TS_PACKET_SIZE * TS_PACKET_SIZE;
    for (; scan.firstBadSyncAt < 0 && slot < to; slot += TS_PACKET_SIZE) {
      if (buffer[static_cast<size_t>(slot - bufferOffset)] != TS_SYNC_BYTE) {
        scan.firstBadSyncAt = static_cast<int64_t>(slot);
      }
    }
    end += static_cast<size_t>(n);
    scan.bytes += static_cast<uint64_t>(n);
  }
  return true;
}

void TSInput::Reader::closeStretch(uint64_t until) {
  if (stretchAt < 0)
    return;
  uint64_t length = until - static_cast<uint64_t>(stretchAt);
  scan.damagedBytes += length;
  scan.damagedPackets += (length + TS_PACKET_SIZE - 1) / TS_PACKET_SIZE;
  if (scan.firstSkippedAt < 0)
    scan.firstSkippedAt = stretchAt;
  stretchAt = -1;
}

// A 0x47 at buffer index `at` that the next one or two 188-byte steps confirm, or that starts
// a packet ending the input exactly. Short of the end, RESYNC_SPAN bytes are there to look at.
bool TSInput::Reader::startsPacket(size_t at) const {
  size_t avail = end - at;
  const uint8_t* bytes = buffer.data() + at;
  if (bytes[0] != TS_SYNC_BYTE || avail < TS_PACKET_SIZE)
    return false;
  if (avail == TS_PACKET_SIZE)
    return eof;
  return bytes[TS_PACKET_SIZE] == TS_SYNC_BYTE &&
         (avail <= 2 * TS_PACKET_SIZE || bytes[2 * TS_PACKET_SIZE] == TS_SYNC_BYTE);
}

// Where a packet that begins at `pos` but is not followed by a sync byte was cut short: the
// offset inside it of a confirmed packet start, or 0 when there is none (it is whole, and the
// packet after it is the damaged one).
size_t TSInput::Reader::cutShortAt() {
  if (!fill(TS_PACKET_SIZE + RESYNC_SPAN))
    return 0;  // the error ends the next fill
  for (size_t k = 1; k < TS_PACKET_SIZE && pos + k < end; k++) {
    if (startsPacket(pos + k))
      return k;
  }
  return 0;
}

const uint8_t* TSInput::Reader::next() {
  for (;;) {
    if (!fill(inSync ? TS_PACKET_SIZE + 1 : RESYNC_SPAN) || stopped)
      return nullptr;
    size_t avail = end - pos;
    uint64_t at = bufferOffset + pos;
    if (avail == 0) {
      closeStretch(at);
      scan.ended = true;
      return nullptr;
    }
    if (inSync && buffer[pos] == TS_SYNC_BYTE) {
      if (avail < TS_PACKET_SIZE) {  // the input ended inside this packet
        scan.trailingBytes = avail;
        if (scan.firstSkippedAt < 0)
          scan.firstSkippedAt = static_cast<int64_t>(at);
        pos = end;
        continue;
      }
      size_t cut =
          avail > TS_PACKET_SIZE && buffer[pos + TS_PACKET_SIZE] != TS_SYNC_BYTE ? cutShortAt() : 0;
      if (cut == 0) {
        pos += TS_PACKET_SIZE;
        scan.packets++;
        return buffer.data() + pos - TS_PACKET_SIZE;
      }
      stretchAt = static_cast<int64_t>(at);
      pos += cut;
      closeStretch(at + cut);
      continue;
    }
    if (inSync) {
      inSync = false;
      stretchAt = static_cast<int64_t>(at);
    }
    if (startsPacket(pos)) {
      closeStretch(at);
      inSync = true;
      continue;
    }
    pos++;
  }
}

TSInput::~TSInput() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool TSInput::open(const std::string& path, bool strict, std::string* error) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  interrupted_ = fd_ < 0 && errno == EINTR;
  if (fd_ < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  if (strict && !regular_) {
    *error = path + " is not a regular file: --strict checks the whole file before sending";
    return false;
  }
  window_.reserve(2 * (lookahead_ + 64 * RTP_PAYLOAD_SIZE));
  if (regular_) {
    Reader pass;
    pass.reset(fd_);
    PCRChain chain;
    ClockPoint point{};
    for (uint64_t offset = 0; const uint8_t* ts = pass.next(); offset += TS_PACKET_SIZE) {
      chain.add(offset, ts, &point);
    }
    if (pass.readErrno != 0) {
      *error = "cannot read " + path + ": " + std::strerror(pass.readErrno);
      return false;
    }
    fullScan_ = pass.scan;
    hasPCR_ = chain.points() >= 2;
    averageBytesPerS_ = chain.averageBytesPerS();
    peakBytes_ = pass.buffer.capacity();
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  reader_.reset(fd_);
  if (!regular_) {
    // What arrives first must show the stream is worth sending, and whether it has PCRs.
    while (!(clockKnowsTimeAt(0) || window_.size() >= lookahead_) && readPacket()) {
    }
    if (reader_.readErrno != 0) {
      *error = "cannot read " + path + ": " + std::strerror(reader_.readErrno);
      return false;
    }
    hasPCR_ = points_.size() >= 2;
    averageBytesPerS_ = chain_.averageBytesPerS();
  }
  const StreamScan& found = scan();
  if (found.packets == 0 && (regular_ || found.ended)) {
    *error = path + " " + strictProblem(found);
    return false;
  }
  if (strict && !strictProblem(found).empty()) {
    *error = path + " " + strictProblem(found);
    return false;
  }
  return true;
}

bool TSInput::readPacket() {
  // A regular file sends what its first pass counted, should it grow meanwhile.
  if (regular_ && reader_.scan.packets >= fullScan_.packets)
    return false;
  const uint8_t* ts = reader_.next();
  if (ts == nullptr)
    return false;
  if (window_.size() + TS_PACKET_SIZE > window_.capacity() && keepFrom_ > windowStart_) {
    // Only when the window is full, so each byte is moved about once.
    size_t dead = static_cast<size_t>(keepFrom_ - windowStart_);
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(dead));
    windowStart_ = keepFrom_;
  }
  uint64_t offset = windowEnd();
  window_.insert(window_.end(), ts, ts + TS_PACKET_SIZE);
  ClockPoint point{};
  if (chain_.add(offset, ts, &point))
    points_.push_back(point);
  peakBytes_ = std::max(peakBytes_, window_.capacity() + reader_.buffer.capacity());
  return true;
}

bool TSInput::clockKnowsTimeAt(uint64_t offset) const {
  return points_.size() >= 2 && points_.back().offset > offset;
}

// Between two PCRs, or beyond the first or the last known two along their line; with fewer than
// two, at the fallback rate. Never earlier than the time given before.
double TSInput::timeAt(uint64_t offset) {
  while (points_.size() >= 3 && points_[1].offset <= offset)
    points_.pop_front();
  double t = 0;
  if (points_.size() >= 2) {
    const ClockPoint& a = points_[0];
    const ClockPoint& b = points_[1];
    double perByte = (b.timeS - a.timeS) / static_cast<double>(b.offset - a.offset);
    t = a.timeS + (static_cast<double>(offset) - static_cast<double>(a.offset)) * perByte;
  } else if (fallbackBytesPerS_ > 0) {
    double from = points_.empty() ? 0.0 : static_cast<double>(points_[0].offset);
    double at = points_.empty() ? 0.0 : points_[0].timeS;
    t = at + (static_cast<double>(offset) - from) / fallbackBytesPerS_;
  }
  if (!timed_) {
    timed_ = true;
    base_ = t;  // a stream's first PCR may come after its first bytes
  }
  t = std::max(t - base_, lastTime_);
  lastTime_ = t;
  return t;
}

bool TSInput::fetch(size_t index, Payload* payload, std::string* error) {
  if (index < timesFrom_)
    return false;
  while (timesFrom_ + times_.size() <= index) {
    uint64_t at = static_cast<uint64_t>(timesFrom_ + times_.size()) * RTP_PAYLOAD_SIZE;
    for (;;) {
      bool whole = windowEnd() >= at + RTP_PAYLOAD_SIZE;
      bool timed = clockKnowsTimeAt(at) || (windowEnd() >= at && windowEnd() - at >= lookahead_);
      if ((whole && timed) || !readPacket())
        break;
    }
    if (reader_.readErrno != 0) {
      *error = "cannot read " + path_ + ": " + std::strerror(reader_.readErrno);
      return false;
    }
    if (windowEnd() <= at)
      return false;
    times_.push_back(timeAt(at));
  }
  uint64_t at = static_cast<uint64_t>(index) * RTP_PAYLOAD_SIZE;
  payload->bytes = window_.data() + static_cast<size_t>(at - windowStart_);
  payload->length = static_cast<size_t>(std::min<uint64_t>(RTP_PAYLOAD_SIZE, windowEnd() - at));
  payload->mediaTimeS = times_[index - timesFrom_];
  return true;
}

void TSInput::release(size_t index) {
  while (timesFrom_ < index && !times_.empty()) {
    times_.pop_front();
    timesFrom_++;
  }
  keepFrom_ = std::max(
      keepFrom_,
      std::min<uint64_t>(static_cast<uint64_t>(timesFrom_) * RTP_PAYLOAD_SIZE, windowEnd()));
}

}  // namespace rtpts
