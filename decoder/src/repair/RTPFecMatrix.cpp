// SMPTE 2022-1 recovery: the media window, the FEC packets waiting on it, and the rebuild.
#include "repair/RTPFecMatrix.h"

#include <climits>
#include <cstring>
#include <new>

namespace android {

namespace {

// Signed distance a - b of two 16-bit sequence numbers.
int distance(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

// Whether an RTP header of a rebuilt packet fits its length: the CSRC list, the extension and
// the padding it claims. Parity over a corrupt matrix gives headers that do not.
bool headerFits(uint8_t byte0, const uint8_t* payload, size_t payloadLength) {
  size_t need = size_t{4} * (byte0 & 0x0F);
  if (byte0 & 0x10) {
    if (payloadLength < need + 4)
      return false;
    need += 4 + size_t{4} * readBigEndian16(payload + need + 2);
  }
  if (need > payloadLength)
    return false;
  if (byte0 & 0x20) {
    if (payloadLength == need)
      return false;
    uint8_t padding = payload[payloadLength - 1];
    if (padding == 0 || padding > payloadLength - need)
      return false;
  }
  return true;
}

}  // namespace

RTPFecDecoder::RTPFecDecoder()
    : storage_(new (std::nothrow) uint8_t[size_t{WINDOW} * RTP_FEC_MAX_MEDIA_PACKET +
                                          size_t{MAX_PENDING} * RTP_FEC_MAX_PARITY]) {
  uint8_t* at = storage_.get();
  if (at == nullptr)
    return;
  for (Slot& s : slots_) {
    s.bytes = at;
    at += RTP_FEC_MAX_MEDIA_PACKET;
  }
  for (Pending& p : pending_) {
    p.bytes = at;
    at += RTP_FEC_MAX_PARITY;
  }
}

void RTPFecDecoder::setMaxWaitUs(uint64_t us) {
  maxWaitUs_ = us;
  updateCap();
}

void RTPFecDecoder::updateCap() {
  // Twice the wait for a column whose FEC has stopped (waitDeadlineUs): a column's FEC follows
  // its last row and may be spread over the next matrix, and FEC that keeps coming behind its
  // media may take longer still. Before any FEC the matrix is not known: the largest.
  const unsigned columns = stats_.columns;
  unsigned packets = 2u * RTP_FEC_MAX_CELLS + RTP_FEC_MAX_L;
  if (columnsSeen_) {
    packets = 2u * columns * stats_.rows + columns;
  } else if (rowsSeen_) {
    packets = 2u * columns;
  }
  // With no rate yet, or a burst's, the least cap.
  uint64_t cap = 2u * uint64_t{packets} * intervalUs_;
  if (cap < LEAST_WAIT_CAP_US)
    cap = LEAST_WAIT_CAP_US;
  capUs_ = cap < maxWaitUs_ ? cap : maxWaitUs_;
}

void RTPFecDecoder::countMissing() {
  // A missing slot is always inside the window: advancing past it reuses or clears it.
  const bool counting = columnsSeen_ || rowsSeen_;
  for (Slot& s : slots_) {
    if (s.state != SlotState::MISSING)
      continue;
    if (counting)
      ++stats_.unrecoverable;
    s.state = SlotState::UNKNOWN;
  }
}

void RTPFecDecoder::reset() {
  countMissing();
  for (Slot& s : slots_)
    s.state = SlotState::UNKNOWN;
  for (Pending& p : pending_)
    p.used = false;
  pendingTop_ = 0;
  haveMedia_ = false;
  intervalUs_ = 0;
  haveFront_[0] = haveFront_[1] = false;
  updateCap();
}

void RTPFecDecoder::finish() {
  countMissing();
}

const uint8_t* RTPFecDecoder::heldPacket(uint16_t sequence, size_t* length) const {
  if (!held(sequence))
    return nullptr;
  const Slot& s = slot(sequence);
  *length = s.length;
  return s.bytes;
}

bool RTPFecDecoder::inWindow(uint16_t sequence) const {
  int behind = distance(highest_, sequence);
  return haveMedia_ && behind >= 0 && behind < static_cast<int>(WINDOW);
}

bool RTPFecDecoder::held(uint16_t sequence) const {
  const Slot& s = slot(sequence);
  return inWindow(sequence) && s.state == SlotState::HELD && s.sequence == sequence;
}

void RTPFecDecoder::advanceTo(uint16_t sequence) {
  unsigned steps = static_cast<uint16_t>(sequence - highest_);
  bool counting = columnsSeen_ || rowsSeen_;
  if (steps >= WINDOW) {
    // A jump past everything held: whatever was missing has left the window.
    for (Slot& s : slots_) {
      if (s.state == SlotState::MISSING && counting)
        ++stats_.unrecoverable;
      s.state = SlotState::UNKNOWN;
    }
    for (Pending& p : pending_)
      p.used = false;
    pendingTop_ = 0;
    highest_ = sequence;
    return;
  }
  for (unsigned k = 1; k <= steps; ++k) {
    uint16_t next = static_cast<uint16_t>(highest_ + k);
    Slot& s = slot(next);
    // The slot's previous packet, WINDOW behind, leaves the window now.
    if (s.state == SlotState::MISSING && counting)
      ++stats_.unrecoverable;
    s.sequence = next;
    s.state = SlotState::MISSING;
  }
  highest_ = sequence;
}

void RTPFecDecoder::addMedia(const uint8_t* packet, size_t length, uint64_t arrivalUs) {
  if (!ok() || length < RTP_FEC_RTP_HEADER_SIZE || length > RTP_FEC_MAX_MEDIA_PACKET ||
      (packet[0] >> 6) != 2) {
    return;  // not one the FEC can protect; the admission judges it
  }
  uint16_t sequence = readBigEndian16(packet + 2);
  uint32_t ssrc = readBigEndian32(packet + 8);
  if (haveMedia_ && ssrc != ssrc_)
    reset();  // another source: its matrices are not ours
  if (!haveMedia_) {
    haveMedia_ = true;
    highest_ = sequence;
    ssrc_ = ssrc;
    lastArrivalUs_ = arrivalUs;
    lastArrivalSequence_ = sequence;
    slot(sequence).sequence = sequence;
  } else {
    // Rebuilt packets move highest_ too; the rate comes from received neighbours only, the
    // original of a packet rebuilt ahead of its time included.
    const int received = distance(sequence, lastArrivalSequence_);
    if (received > 0) {
      if (received == 1 && arrivalUs >= lastArrivalUs_) {
        uint64_t gap = arrivalUs - lastArrivalUs_;
        int32_t sample = static_cast<int32_t>(gap > 1000000 ? 1000000 : gap);
        int32_t average = static_cast<int32_t>(intervalUs_);
        const uint32_t before = intervalUs_;
        intervalUs_ =
            static_cast<uint32_t>(average == 0 ? sample : average + (sample - average) / 16);
        if (intervalUs_ != before)
          updateCap();
      }
      lastArrivalUs_ = arrivalUs;
      lastArrivalSequence_ = sequence;
    }
    int ahead = distance(sequence, highest_);
    if (ahead > 0) {
      advanceTo(sequence);
    } else if (!inWindow(sequence)) {
      return;  // older than anything the FEC still covers
    }
  }
  Slot& s = slot(sequence);
  if (s.state == SlotState::HELD && s.sequence == sequence)
    return;  // a copy, or rebuilt already
  std::memcpy(s.bytes, packet, length);
  s.length = static_cast<uint16_t>(length);
  s.sequence = sequence;
  s.state = SlotState::HELD;
  recoverFrom(sequence);
}

void RTPFecDecoder::refuse(const char* why, uint16_t snBase) {
  ++stats_.fecInvalid;
  RTP_LOG_LIMITED(&logLimiter_, RTP_LOG_FEC, "RTPFec:Refusing FEC packet (SNBase %u): %s",
                  static_cast<unsigned>(snBase), why);
}

bool RTPFecDecoder::acceptMatrix(const RTPFecPacket& fec) {
  bool column = fec.direction == RTPFecDirection::COLUMN;
  uint8_t columns = column ? fec.offset : fec.count;
  uint8_t rows = column ? fec.count : stats_.rows;
  bool agrees;
  if (!columnsSeen_ && !rowsSeen_) {
    agrees = false;  // the first FEC packet sets the matrix
    candidateVotes_ = MATRIX_CHANGE_AFTER;
  } else if (column) {
    agrees = columns == stats_.columns && (!columnsSeen_ || rows == stats_.rows);
  } else {
    agrees = columns == stats_.columns;
  }
  if (agrees) {
    candidateVotes_ = 0;
    const bool known = columnsSeen_ || (!column && rowsSeen_);
    if (column && !columnsSeen_) {
      columnsSeen_ = true;
      stats_.rows = rows;
    }
    rowsSeen_ = rowsSeen_ || !column;
    if (!known)
      updateCap();
    return true;
  }
  if (candidateVotes_ < MATRIX_CHANGE_AFTER) {
    if (candidateColumns_ == columns && candidateRows_ == rows) {
      ++candidateVotes_;
    } else {
      candidateColumns_ = columns;
      candidateRows_ = rows;
      candidateVotes_ = 1;
    }
  }
  if (candidateVotes_ < MATRIX_CHANGE_AFTER) {
    RTP_LOG_LIMITED(&logLimiter_, RTP_LOG_FEC,
                    "RTPFec:Refusing FEC packet (SNBase %u): matrix L=%u D=%u disagrees with "
                    "L=%u D=%u",
                    static_cast<unsigned>(fec.snBase), static_cast<unsigned>(columns),
                    static_cast<unsigned>(rows), static_cast<unsigned>(stats_.columns),
                    static_cast<unsigned>(stats_.rows));
    ++stats_.fecInvalid;
    return false;
  }
  // A new matrix: the FEC packets of the old one no longer fit anything.
  for (Pending& p : pending_)
    p.used = false;
  pendingTop_ = 0;
  haveBase_[0] = haveBase_[1] = false;
  haveFront_[0] = haveFront_[1] = false;
  stats_.columns = columns;
  stats_.rows = rows;
  columnsSeen_ = column;
  rowsSeen_ = !column;
  candidateVotes_ = 0;
  updateCap();
  MM_LOG_LOW("RTPFec:FEC matrix L=%u D=%u (%s FEC)", static_cast<unsigned>(columns),
             static_cast<unsigned>(rows), column ? "column" : "row");
  return true;
}

bool RTPFecDecoder::alignedWithEarlier(const RTPFecPacket& fec) const {
  unsigned k = fec.direction == RTPFecDirection::COLUMN ? 0 : 1;
  if (!haveBase_[k])
    return true;
  int d = distance(fec.snBase, lastBase_[k]);
  int columns = stats_.columns;
  if (k == 1)
    return d % columns == 0;  // rows start L apart
  // Column bases are the first row of a matrix: B .. B+L-1, then the same L*D later.
  int cells = columns * stats_.rows;
  int r = ((d % cells) + cells) % cells;
  return r < columns || r > cells - columns;
}

bool RTPFecDecoder::addFec(const uint8_t* packet,
                           size_t length,
                           uint64_t arrivalUs,
                           RTPFecDirection port) {
  if (!ok())
    return false;
  RTPFecPacket fec;
  RTPFecCheck check = parseFecPacket(packet, length, &fec);
  if (check != RTPFecCheck::OK) {
    ++stats_.fecInvalid;
    RTP_LOG_LIMITED(&logLimiter_, RTP_LOG_FEC, "RTPFec:Refusing FEC packet: %s",
                    describeFecCheck(check));
    return false;
  }
  if (fec.direction != port) {
    refuse(port == RTPFecDirection::COLUMN ? "row FEC on the column port"
                                           : "column FEC on the row port",
           fec.snBase);
    return false;
  }
  if (fec.direction == RTPFecDirection::COLUMN) {
    ++stats_.columnFecReceived;
  } else {
    ++stats_.rowFecReceived;
  }
  if (!acceptMatrix(fec))
    return false;
  unsigned k = fec.direction == RTPFecDirection::COLUMN ? 0 : 1;
  if (!alignedWithEarlier(fec)) {
    // A sender that restarts its matrices elsewhere is believed after a run of them.
    if (++misaligned_[k] < MATRIX_CHANGE_AFTER) {
      refuse(k == 0 ? "SNBase is not in the first row of a matrix of earlier column FEC"
                    : "SNBase is not on a row of earlier row FEC",
             fec.snBase);
      return false;
    }
  }
  misaligned_[k] = 0;
  haveBase_[k] = true;
  lastBase_[k] = fec.snBase;

  uint16_t last = fec.member(fec.count - 1u);
  if (!haveFront_[k] || distance(last, front_[k]) > 0) {
    haveFront_[k] = true;
    front_[k] = last;
  }
  lastFecUs_ = arrivalUs;
  if (haveMedia_) {
    // Behind the window its packets are gone; a window ahead it belongs to no matrix near ours.
    if (distance(highest_, last) >= static_cast<int>(WINDOW) ||
        distance(last, highest_) >= static_cast<int>(WINDOW)) {
      ++stats_.fecLate;
      return true;
    }
  }
  uint16_t rebuilt = 0;
  switch (tryRecover(fec, &rebuilt)) {
    case Outcome::RECOVERED:
      recoverFrom(rebuilt);
      return true;
    case Outcome::DONE:
      return true;
    case Outcome::BAD:
      return false;
    case Outcome::WAIT:
      break;
  }
  // Keep it until more media arrive: in the lowest free place, else above the others; with no
  // room, in place of the one whose packets are oldest.
  Pending* place = nullptr;
  for (unsigned i = 0; i < pendingTop_ && place == nullptr; ++i) {
    if (!pending_[i].used)
      place = &pending_[i];
  }
  if (place == nullptr && pendingTop_ < MAX_PENDING)
    place = &pending_[pendingTop_++];
  if (place == nullptr) {
    int oldest = INT_MIN;
    for (Pending& p : pending_) {
      int age = distance(highest_, p.fec.snBase);
      if (age > oldest) {
        oldest = age;
        place = &p;
      }
    }
  }
  std::memcpy(place->bytes, fec.parity, fec.parityLength);
  place->fec = fec;
  place->fec.parity = place->bytes;
  place->used = true;
  return true;
}

RTPFecDecoder::Outcome RTPFecDecoder::tryRecover(const RTPFecPacket& fec, uint16_t* rebuilt) {
  unsigned missing = 0;
  uint16_t lost = 0;
  for (unsigned k = 0; k < fec.count; ++k) {
    uint16_t m = fec.member(k);
    if (!held(m)) {
      if (++missing > 1)
        return Outcome::WAIT;
      lost = m;
    }
  }
  if (missing == 0)
    return Outcome::DONE;
  if (!haveMedia_)
    return Outcome::WAIT;  // no source yet to give the packet its SSRC
  if (distance(highest_, lost) >= static_cast<int>(WINDOW))
    return Outcome::DONE;

  scratch_.start(fec);
  for (unsigned k = 0; k < fec.count; ++k) {
    uint16_t m = fec.member(k);
    if (m == lost)
      continue;
    const Slot& s = slot(m);
    if (s.length - RTP_FEC_RTP_HEADER_SIZE > fec.parityLength) {
      refuse("a protected packet is longer than its parity", fec.snBase);
      return Outcome::BAD;
    }
    scratch_.fold(s.bytes, s.length);
  }
  size_t payload = scratch_.length;
  if (payload > fec.parityLength) {
    refuse("recovered length is longer than the parity", fec.snBase);
    return Outcome::BAD;
  }
  // Past the rebuilt packet's end the parity must cancel to zero: what is left there shows a
  // FEC packet that does not match the packets held.
  for (size_t i = payload; i < scratch_.used; ++i) {
    if (scratch_.bytes[i] != 0) {
      refuse("parity does not match the packets held", fec.snBase);
      return Outcome::BAD;
    }
  }
  if (!headerFits(scratch_.byte0, scratch_.bytes, payload)) {
    refuse("recovered header does not fit its length", fec.snBase);
    return Outcome::BAD;
  }

  if (distance(lost, highest_) > 0)
    advanceTo(lost);
  Slot& s = slot(lost);
  uint8_t* out = s.bytes;
  out[0] = static_cast<uint8_t>(0x80 | (scratch_.byte0 & 0x3F));
  out[1] = scratch_.byte1;
  out[2] = static_cast<uint8_t>(lost >> 8);
  out[3] = static_cast<uint8_t>(lost);
  writeBigEndian32(out + 4, scratch_.timestamp);
  writeBigEndian32(out + 8, ssrc_);
  std::memcpy(out + RTP_FEC_RTP_HEADER_SIZE, scratch_.bytes, payload);
  s.length = static_cast<uint16_t>(RTP_FEC_RTP_HEADER_SIZE + payload);
  s.sequence = lost;
  s.state = SlotState::HELD;
  if (fec.direction == RTPFecDirection::COLUMN) {
    ++stats_.recoveredByColumn;
  } else {
    ++stats_.recoveredByRow;
  }
  if (output_ != nullptr)
    output_->onRecovered(out, s.length, fec.direction);
  *rebuilt = lost;
  return Outcome::RECOVERED;
}

void RTPFecDecoder::recoverFrom(uint16_t sequence) {
  // Each rebuilt packet may complete another row or column: follow them until none does. Every
  // entry is a packet that was missing and is held now, so the list never outgrows the window.
  unsigned todo = 0;
  worklist_[todo++] = sequence;
  while (todo > 0) {
    uint16_t s = worklist_[--todo];
    for (unsigned i = 0; i < pendingTop_; ++i) {
      Pending& p = pending_[i];
      if (!p.used)
        continue;
      if (distance(highest_, p.fec.member(p.fec.count - 1u)) >= static_cast<int>(WINDOW)) {
        p.used = false;  // its packets have left the window
        continue;
      }
      if (!p.fec.protects(s))
        continue;
      uint16_t rebuilt = 0;
      Outcome outcome = tryRecover(p.fec, &rebuilt);
      if (outcome == Outcome::WAIT)
        continue;
      p.used = false;
      if (outcome == Outcome::RECOVERED && todo < WINDOW)
        worklist_[todo++] = rebuilt;
    }
  }
  // Each media packet walks the places up to the top: keep it down to the last one in use.
  while (pendingTop_ > 0 && !pending_[pendingTop_ - 1].used)
    --pendingTop_;
}

bool RTPFecDecoder::fecPassed(uint16_t sequence) const {
  // A matrix beyond the last packet that FEC for `sequence` can protect: a sender sends its
  // FEC in order, and may spread a matrix's column FEC over the next matrix. The media must be
  // past it too, or FEC that came early may still be completed by packets on their way.
  const int columns = stats_.columns;
  const int cells = columnsSeen_ ? columns * stats_.rows : columns;
  if (distance(highest_, sequence) <= cells - columns + cells)
    return false;
  if (columnsSeen_ &&
      (!haveFront_[0] || distance(front_[0], sequence) <= cells - columns + cells)) {
    return false;
  }
  return !rowsSeen_ || (haveFront_[1] && distance(front_[1], sequence) > columns - 1 + cells);
}

uint64_t RTPFecDecoder::waitDeadlineUs(uint16_t sequence, uint64_t seenUs) const {
  if (!haveMedia_ || (!columnsSeen_ && !rowsSeen_))
    return 0;
  int64_t due =
      static_cast<int64_t>(lastArrivalUs_) +
      int64_t{distance(sequence, lastArrivalSequence_)} * static_cast<int64_t>(intervalUs_);
  // Counted back from the latest arrival over a burst, the average interval puts a packet far
  // earlier than it was due.
  if (static_cast<int64_t>(seenUs) > due)
    due = static_cast<int64_t>(seenUs);
  if (fecPassed(sequence))
    return due > 0 ? static_cast<uint64_t>(due) : 1;
  // A column's FEC follows its last row, and a sender may spread a matrix's column FEC over
  // the next matrix; a row's follows the row. One row more as a margin for jitter.
  unsigned columns = stats_.columns;
  unsigned packets = columnsSeen_ ? (2u * columns * stats_.rows + columns) : 2u * columns;
  uint64_t wait = intervalUs_ == 0 ? capUs_ : uint64_t{packets} * intervalUs_;
  if (wait > capUs_)
    wait = capUs_;
  int64_t deadline = due + static_cast<int64_t>(wait);
  // Its FEC is still to come: as long as FEC keeps arriving, up to the cap. A sender busy
  // elsewhere may leave its FEC a while: a quarter of the cap does not yet mean it stopped.
  const uint64_t quiet = wait > capUs_ / 4 ? wait : capUs_ / 4;
  const int64_t flowing = static_cast<int64_t>(lastFecUs_ + quiet);
  const int64_t most = due + static_cast<int64_t>(capUs_);
  if (flowing > deadline)
    deadline = flowing < most ? flowing : most;
  return deadline > 0 ? static_cast<uint64_t>(deadline) : 1;
}

}  // namespace android
