// Cuts a TCP byte stream into RTP packets: consecutive fixed-size records, or RFC 4571 frames.
#pragma once

#include <cstdint>
#include <cstring>

#include "RTPDataSource.h"

namespace android {

// Byte-in, records-out: bytes arrive in pieces of any size (receives cut where the network
// pleased), records leave whole. The receive writes straight into the record storage through
// writePosition()/writeRoom()/commit(); push() feeds bytes from elsewhere through the same steps.
// The room offered never reaches past the current record, length prefix or skipped frame, so a
// receive never has to be split and a record is never cut short or merged with the next.
// Unframed records have a fixed size; RFC 4571 frames may be as long as the storage.
class RTPTcpRecords {
 public:
  enum Event {
    NEED_MORE = 0,     // the current record or prefix is not complete yet
    RECORD_READY = 1,  // record()/recordLength() hold a whole record until the next commit
    FRAME_SKIPPED = 2, // an RFC 4571 frame longer than the storage is being discarded
  };

  // The shortest last record worth handing on when the peer closes: an RTP fixed header.
  static constexpr uint32_t MIN_LAST_RECORD = 12;

  // An unframed record is unframedRecordSize bytes (at most the capacity).
  RTPTcpRecords(unsigned char* storage, uint32_t capacity, uint32_t unframedRecordSize)
      : storage_(storage),
        capacity_(capacity),
        unframedRecord_(unframedRecordSize < capacity ? unframedRecordSize : capacity) {}

  // Starts over (a new connection) with the given framing.
  void reset(RTPTcpFraming framing) {
    framing_ = framing;
    phase_ = framing == RTP_TCP_FRAMING_RFC4571 ? PREFIX : BODY;
    fill_ = 0;
    prefixFill_ = 0;
    expected_ = framing == RTP_TCP_FRAMING_RFC4571 ? 0 : unframedRecord_;
    skipLeft_ = 0;
    recordLength_ = 0;
    lastFrameLength_ = 0;
  }

  unsigned char* writePosition() {
    if (phase_ == PREFIX) return prefix_ + prefixFill_;
    if (phase_ == SKIP) return storage_;  // scratch: the skipped bytes are never looked at
    return storage_ + fill_;
  }
  uint32_t writeRoom() const {
    if (phase_ == PREFIX) return 2 - prefixFill_;
    if (phase_ == SKIP) return skipLeft_ < capacity_ ? skipLeft_ : capacity_;
    return expected_ - fill_;
  }

  // n bytes (1..writeRoom()) arrived at writePosition().
  Event commit(uint32_t n) {
    const uint32_t room = writeRoom();
    if (n > room) n = room;  // never trust a count beyond what was offered
    switch (phase_) {
      case PREFIX:
        prefixFill_ += n;
        if (prefixFill_ < 2) return NEED_MORE;
        prefixFill_ = 0;
        lastFrameLength_ = (static_cast<uint32_t>(prefix_[0]) << 8) | prefix_[1];
        if (lastFrameLength_ == 0) return NEED_MORE;  // an empty frame carries no packet
        if (lastFrameLength_ > capacity_) {
          phase_ = SKIP;
          skipLeft_ = lastFrameLength_;
          return FRAME_SKIPPED;
        }
        phase_ = BODY;
        expected_ = lastFrameLength_;
        fill_ = 0;
        return NEED_MORE;
      case SKIP:
        skipLeft_ -= n;
        if (skipLeft_ == 0) phase_ = PREFIX;
        return NEED_MORE;
      case BODY:
        fill_ += n;
        if (fill_ < expected_) return NEED_MORE;
        recordLength_ = fill_;
        fill_ = 0;
        if (framing_ == RTP_TCP_FRAMING_RFC4571) phase_ = PREFIX;
        return RECORD_READY;
    }
    return NEED_MORE;
  }

  // Copies up to len bytes from data; stops right after a record completes, so the caller takes
  // the record before feeding the rest. Returns the bytes consumed and the last event.
  uint32_t push(const unsigned char* data, uint32_t len, Event* event) {
    uint32_t used = 0;
    Event last = NEED_MORE;
    while (used < len) {
      uint32_t piece = writeRoom();
      if (piece > len - used) piece = len - used;
      memcpy(writePosition(), data + used, piece);
      used += piece;
      last = commit(piece);
      if (last != NEED_MORE) break;
    }
    if (event != nullptr) *event = last;
    return used;
  }

  const unsigned char* record() const { return storage_; }
  uint32_t recordLength() const { return recordLength_; }
  // Length of the frame announced by the last prefix (the skipped one after FRAME_SKIPPED).
  uint32_t lastFrameLength() const { return lastFrameLength_; }
  // Bytes of an incomplete record (or frame with its prefix) held now.
  uint32_t pendingBytes() const {
    if (phase_ == PREFIX) return prefixFill_;
    if (phase_ == SKIP) return 0;
    return framing_ == RTP_TCP_FRAMING_RFC4571 ? fill_ + 2 : fill_;
  }

  // The peer closed. An unframed stream may end in a shorter record that still carries stream
  // bytes: its length is returned (at least MIN_LAST_RECORD) and record() holds it. A framed
  // stream's incomplete frame is cut: it is dropped (0), as is anything shorter than a header.
  uint32_t finish() {
    uint32_t last = 0;
    if (framing_ == RTP_TCP_FRAMING_NONE && phase_ == BODY && fill_ >= MIN_LAST_RECORD) {
      last = fill_;
    }
    reset(framing_);
    recordLength_ = last;
    return last;
  }

 private:
  enum Phase { PREFIX, BODY, SKIP };

  unsigned char* storage_;
  uint32_t capacity_;
  uint32_t unframedRecord_;
  RTPTcpFraming framing_ = RTP_TCP_FRAMING_NONE;
  Phase phase_ = BODY;
  uint32_t fill_ = 0;
  unsigned char prefix_[2] = {0, 0};
  uint32_t prefixFill_ = 0;
  uint32_t expected_ = unframedRecord_;
  uint32_t skipLeft_ = 0;
  uint32_t recordLength_ = 0;
  uint32_t lastFrameLength_ = 0;
};

}  // namespace android
