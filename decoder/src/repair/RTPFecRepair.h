// The FEC stage (SMPTE 2022-1): the locked source's media packets feed the decoder, its rebuilt
// packets go back into admission behind source selection, and it tells the deep queue how long
// a gap may still wait for its matrix. A new source or numbering resets it (onEpoch).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "RTPStatistics.h"
#include "repair/RTPFecMatrix.h"
#include "repair/RTPRecoveryRepair.h"

namespace android {

class RTPParser;

class RTPFecRepair;

// The decoder's output goes to the stage, which admits a rebuilt packet into the parser, as the
// original would have entered, once its number is overdue.
class RTP_STAGE_VISIBLE RTPFecRebuiltInput : public RTPFecRecoveredOutput {
 public:
  RTPFecRebuiltInput(RTPParser* parser, RTPFecRepair* stage) : parser_(parser), stage_(stage) {}
  void onRecovered(const uint8_t* packet, size_t length, RTPFecDirection by) override;
  // Admits a rebuilt packet; true when it filled a number the stream was missing.
  bool admit(const uint8_t* packet, size_t length);

 private:
  RTPParser* parser_;
  RTPFecRepair* stage_;
};

class RTP_STAGE_VISIBLE RTPFecRepair : public RTPFecWait {
 public:
  // Rebuilt packets go to parser->admitRebuilt.
  explicit RTPFecRepair(RTPParser* parser) : input_(parser, this) {}
  bool ok() const { return decoder_.ok(); }
  void setMaxWaitUs(int64_t us);

  // A media datagram that source selection took. `offered`: it went to probation (`lockedNow`:
  // and locked its source there); `epochChanged`: it started a new numbering; `heldAsJump`: the
  // sequence check holds it as an unconfirmed jump. `ssrc` is the locked source's.
  void onMedia(const uint8_t* buf,
               unsigned int len,
               const sockaddr_storage* from,
               int64_t ssrc,
               int64_t arrivalUs,
               bool offered,
               bool lockedNow,
               bool epochChanged,
               bool heldAsJump);
  // A retransmission (the locked source's packet again, under ssrc | 1) that admission took: the
  // decoder takes it as the media packet it is, so it completes rows and columns too.
  void onRetransmission(const uint8_t* buf, unsigned int len, int64_t ssrc, int64_t arrivalUs);
  // A FEC datagram from the column (P+2) or row (P+4) port, from the stream's host. False when
  // the decoder refused it.
  bool onFec(const uint8_t* buf, unsigned int len, int64_t nowUs, bool row);
  // A new source or numbering: the decoder's packets belong to the old one.
  void onEpoch();
  // The end of the stream: rebuilt packets still held go in (nothing later can come to make
  // them overdue), and what the decoder still misses is counted unrecoverable.
  void onEndOfStream();
  // A packet the decoder rebuilt. Counted and admitted once its number is overdue: a later
  // packet was received. A sender may put a row's FEC on the wire before the row's last
  // packet; the packet rebuilt from it is then no repair, and held until its original comes.
  void onRebuilt(const uint8_t* packet, size_t length, RTPFecDirection by);

  // The front gap waits for its matrix, within the decoder's cap (the host's maximum bounds it).
  int64_t frontGapDeadlineUs(RTPSeq16 front, int64_t foundUs) const override;

  // A rebuilt packet's copy, which admission reads in place (the decoder only lends its bytes).
  uint8_t* rebuiltCopy(const uint8_t* packet, size_t length);
  // The figures, for any thread (after the release that published the stage).
  void fillStatistics(RTPStatistics* stats) const;

 private:
  void publish();
  // A packet received from the source: held rebuilt packets behind it are overdue now, and one
  // of its own number is no longer needed.
  void noteReceived(const uint8_t* packet, size_t length);
  void admitHeld(uint16_t sequence);
  void admitAndCount(const uint8_t* packet, size_t length, RTPFecDirection by);

  RTPFecDecoder decoder_;
  RTPFecRebuiltInput input_;
  int64_t maxWaitUs_ = 0;
  uint8_t rebuilt_[RTP_FEC_MAX_MEDIA_PACKET];
  // The last datagram before a source was locked: probation held it, and it is the stream's
  // first packet once the next one locks the source, so the decoder needs it too.
  uint8_t beforeLock_[RTP_FEC_MAX_MEDIA_PACKET];
  size_t beforeLockLength_ = 0;
  bool beforeLockNamed_ = false;
  sockaddr_storage beforeLockFrom_{};
  // A retransmission's copy under the media's SSRC.
  uint8_t retransmitted_[RTP_FEC_MAX_MEDIA_PACKET];
  // The datagram held as an unconfirmed jump in sequence.
  uint8_t heldJump_[RTP_FEC_MAX_MEDIA_PACKET];
  size_t heldJumpLength_ = 0;
  // Rebuilt packets not yet overdue, by sequence number modulo the decoder's window (whose
  // slots hold their bytes): 0 for none, else 1 + the direction that rebuilt it.
  uint16_t heldRebuiltSequence_[RTPFecDecoder::WINDOW] = {};
  uint8_t heldRebuiltBy_[RTPFecDecoder::WINDOW] = {};
  unsigned heldRebuilt_ = 0;
  bool haveReceived_ = false;
  uint16_t highestReceived_ = 0;
  int64_t rebuiltByColumn_ = 0;  // rebuilt packets that filled a missing number
  int64_t rebuiltByRow_ = 0;
  // Written by the worker only, read whole by fillStatistics on any thread.
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> invalid_{0};
  std::atomic<int64_t> recoveredByColumn_{0};
  std::atomic<int64_t> recoveredByRow_{0};
  std::atomic<int64_t> unrecoverable_{0};
  std::atomic<int64_t> columns_{0};
  std::atomic<int64_t> rows_{0};
};

}  // namespace android
