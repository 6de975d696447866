// The repair stage's four calls, which every reception mode answers alike, and what a stage is
// given to work with: the front of the stream, the output into the ring, and the counters.
// A reception mode is only the choice of repair stage: the reorder window, the deep queue with
// retransmission, or the deep queue that waits for FEC (and, asked for, retransmission after it).
#pragma once

#include <atomic>
#include <cstdint>

#include "pipeline/RTPSeq16.h"
#include "rtp_packet.h"

// The test variant lets tests reach into stages: their type information is visible there, for
// the sanitizers' checks of polymorphic access (the shipped library keeps every stage hidden).
#ifdef RTPTS_TEST_SEAMS
#define RTP_STAGE_VISIBLE __attribute__((visibility("default")))
#else
#define RTP_STAGE_VISIBLE
#endif

namespace android {

class RTPLogLimiter;
class RTPSequenceCheck;

// How a packet reached admission: off the network from the locked source, as a retransmission
// (SSRC | 1), or rebuilt by FEC. Packets that were asked for never hold or confirm a jump and say
// nothing of the network's jitter.
enum class RTPPacketOrigin : uint8_t { NETWORK, RETRANSMISSION, REBUILT };

// Where stages put the packets they release, in sequence order.
class RTP_STAGE_VISIBLE RTPStageOutput {
 public:
  virtual ~RTPStageOutput() = default;
  // Whether appending `bytes` more would overwrite a byte not yet read.
  virtual bool wouldOverwrite(uint64_t bytes) const = 0;
  // Counts and reports a packet the overwrite guard refused.
  virtual void refuseOverwrite() = 0;
  // Appends a packet's payload; one released from waiting also sets the RTP clock.
  virtual void append(const rtp_packet& pkt, bool released) = 0;
};

// The parser's counters a stage writes (worker only; readers load them whole).
struct RTPStageCounters {
  std::atomic<int64_t>* dropped;
  std::atomic<int64_t>* reordered;
  std::atomic<int64_t>* duplicates;
  std::atomic<int64_t>* duplicateCopies;
  std::atomic<int64_t>* queued;
};

// What every stage shares: `front` is the last number done (delivered, refused or given up), so
// front + 1 is the next the stream needs.
struct RTPStageContext {
  uint16_t* front;
  // When the datagram being admitted arrived (platform clock, us).
  const int64_t* arrivalUs;
  RTPSequenceCheck* sequence;
  RTPLogLimiter* const* log;
  RTPStageOutput* output;
  RTPStageCounters counters;
  // Seamless protection: the packet fills a gap another path left, from its own path; it came
  // in time on its path, so it is no reordering.
  const bool* pathFill;
};

class RTP_STAGE_VISIBLE RTPRepairStage {
 public:
  virtual ~RTPRepairStage() = default;
  // A packet of the stream at the front or ahead of it, within the stage's reach (the sequence
  // check has placed it). Returns the admission status.
  virtual int onPacket(rtp_packet* pkt, RTPPacketOrigin origin) = 0;
  // Gives up what is due at nowUs (platform clock); returns the gaps given up.
  virtual int onTimer(int64_t nowUs) = 0;
  // When the next give-up (or request) falls due; INT64_MAX with none. Read afresh each time.
  virtual int64_t nextDeadlineUs() const = 0;
  // A new source or numbering starts at `first`: what the stage still holds of the old stream
  // goes into the ring first, its gaps counted lost, then the stage forgets it.
  virtual void onEpoch(RTPSeq16 first) = 0;
  // The end of the stream: every gap is given up and what waits behind it released.
  virtual void flush() = 0;
  // Whether the stage holds nothing (the receiver's fast path then bypasses it).
  virtual bool idle() const = 0;
};

}  // namespace android
