// What FEC reception adds to a parser: the SMPTE 2022-1 decoder, the way its rebuilt packets go
// back into admission, and the counters readers of the statistics see.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "RTPFecMatrix.h"
#include "repair/RTPRecoveryRepair.h"

namespace android {

class RTPParser;

// The decoder's output: a rebuilt packet enters the parser as the original would have.
class RTPFecRebuiltInput : public RTPFecRecoveredOutput {
 public:
  explicit RTPFecRebuiltInput(RTPParser* parser) : parser_(parser) {}
  void onRecovered(const uint8_t* packet, size_t length, RTPFecDirection by) override;

 private:
  RTPParser* parser_;
};

struct RTPFecState : public RTPFecWait {
  explicit RTPFecState(RTPParser* parser) : input(parser) {}
  // The front gap waits for its matrix, within the host's maximum.
  int64_t frontGapDeadlineUs(RTPSeq16 front, int64_t foundUs) const override;
  RTPFecDecoder decoder;
  RTPFecRebuiltInput input;
  int64_t maxWaitUs = 0;
  // The rebuilt packet's copy: admission reads the datagram it is given in place, and the
  // decoder's bytes are only lent for the call.
  uint8_t rebuilt[RTP_FEC_MAX_MEDIA_PACKET];
  // The last datagram before a source was locked: probation held it, and it is the stream's
  // first packet once the next one locks the source, so the decoder needs it too.
  uint8_t beforeLock[RTP_FEC_MAX_MEDIA_PACKET];
  size_t beforeLockLength = 0;
  bool beforeLockNamed = false;
  sockaddr_storage beforeLockFrom{};
  // The datagram held as an unconfirmed jump in sequence.
  uint8_t heldJump[RTP_FEC_MAX_MEDIA_PACKET];
  size_t heldJumpLength = 0;
  // Written by the worker only, read whole by getStatistics on any thread.
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> invalid{0};
  std::atomic<int64_t> recoveredByColumn{0};
  std::atomic<int64_t> recoveredByRow{0};
  std::atomic<int64_t> unrecoverable{0};
  std::atomic<int64_t> columns{0};
  std::atomic<int64_t> rows{0};
};

}  // namespace android
