// The depacketiser: RTP header checks, source and sequence tracking, the reorder queue, and
// the payload ring buffer that readers address by 64-bit stream offset.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "List.h"
#include "RTPStatistics.h"
#include "mm_osal.h"
#include "rtp_packet.h"
#include "rtpts_export.h"

namespace android {

// Paths of the debugging aids. The defaults are "/data/dumpenable" (its presence switches the
// payload dump on), "/data/rtpdump.ts" (the dump) and "/data/play_local.ts" (served instead of
// the network when present). A host or a test may change them before making any parser or
// receiver; a null argument keeps the current path.
RTPTS_EXPORT void setRTPDebugFilePaths(const char* dumpEnablePath, const char* dumpFilePath,
                                       const char* localPlaybackPath);
RTPTS_EXPORT const char* getRTPDumpEnablePath();
RTPTS_EXPORT const char* getRTPDumpFilePath();
RTPTS_EXPORT const char* getRTPLocalPlaybackPath();

class RTPParserTestPeer;  // tests reach the fields through it

class RTPTS_EXPORT RTPParser {
 public:
  // Its address is the user value of dataAvailableSignal.
  static const uint32_t DATA_AVAILABLE_SIGNAL;  // 1

  // The only way parsers are made: null for any payload type but 33.
  static RTPParser* create(long payloadType);

  explicit RTPParser(RTPPayloadType payloadType);
  virtual ~RTPParser();

  // ---- RTP header ----
  // Checks the RTP header of buf[0..len) and fills *pkt; 0, or -2 with *pkt untouched.
  virtual int parseRTPHeader(unsigned char* buf, unsigned int len, rtp_packet* pkt);
  // The later of two sequence numbers across the wrap from 65535 to 0.
  static unsigned short getMaxSequenceNumber(unsigned short a, unsigned short b);

  // ---- admission and blocking read (virtual, in this order after parseRTPHeader) ----
  // One datagram: 0 accepted (appended, queued, duplicate or discarded by the overwrite
  // guard), -1 older than expected, -2 invalid.
  virtual int processRTPPacket(unsigned char* buf, unsigned int len);
  // Copies size bytes from stream offset `offset`, waiting up to 15 s for bytes not yet
  // received; returns the number of bytes copied.
  virtual int read(long long offset, void* buffer, unsigned int size);

  void init();
  void printStatistics();

  // ---- payload ring ----
  int allocatePayloadBuffer(unsigned int size);
  void pushPayload(rtp_packet* pkt);
  bool isUnReadDataOverWritten(rtp_packet* pkt);
  long long getNumBytesAvailable();

  // ---- RTP clock ----
  long long getCurrentSystemTimeMicroS();
  void updateRTPTimeStamp(long long ts);
  long long getRTPReferenceTimeStamp();

  // ---- reorder queue ----
  void enquePacket(rtp_packet* pkt);
  int flushRTPPacketsQueue();
  // Time (ms, platform clock) at which the oldest packet now queued was queued; -1 when the
  // queue is empty. Worker thread only, like the queue itself.
  long long getOldestQueuedTimeMs() const;

  // ---- direct receive: an outside receiver writes datagram payload straight into the ring ----
  int getRecvDataPositions(unsigned char** pos1, long* len1, unsigned char** pos2, long* len2);
  int processRecvDataVector(unsigned int len);

  // Counters and ring offsets, safe to call on any thread.
  void getStatistics(RTPStatistics* stats) const;

 private:
  friend class RTPParserTestPeer;

  RTPParser(const RTPParser&) = delete;
  RTPParser& operator=(const RTPParser&) = delete;

  void applyDumpSwitch();
  // Bumps a counter that only the worker writes and other threads read (no RMW needed).
  // Queues the record into the free slot, or releases the queue at once when that slot has no
  // memory; pkt->payload must stay valid until it returns.
  void queueIntoSlot(rtp_packet* pkt, List<rtp_packet>::iterator pos, unsigned int slot);
  // The one copy out of the ring that a writer may overtake; read() re-checks the head after it.
  static void copyRingPiece(void* out, const unsigned char* in, size_t len);
  // Raises maxReadOffset to end unless it is already higher.
  void raiseMaxReadOffset(int64_t end);

  static_assert(std::atomic<int64_t>::is_always_lock_free,
                "stream offsets are shared with readers and must never be seen torn");

  unsigned char* payloadBuffer;
  uint32_t payloadBufferSize;
  // Shared with reader threads: written by the one writer, loaded whole by readers.
  std::atomic<int64_t> headOffset;
  std::atomic<int64_t> tailOffset;
  bool reorderEnabled;
  unsigned char* reorderSlots[RTP_REORDER_SLOTS];
  RTPPayloadType payloadType;
  List<rtp_packet> packetQueue;
  uint16_t lastSeqNum;
  int64_t ssrc;
  int64_t refRTPTimeUs;
  int64_t lastRTPTimeUs;
  int64_t lastSysTimeUs;
  bool statsEnabled;
  // Written by the worker only; atomic so that statistics can be read from other threads.
  std::atomic<int64_t> totalPackets;
  std::atomic<int64_t> outOfOrderPackets;
  std::atomic<int64_t> invalidPackets;
  std::atomic<int64_t> droppedPackets;
  MM_HANDLE criticalSection;
  MM_HANDLE signalQueue;
  MM_HANDLE dataAvailableSignal;
  int64_t recvPos1;
  int64_t recvPos2;
  uint32_t recvLen1;
  uint32_t recvLen2;
  FILE* dumpFile;
  // Written by readers (raised with an atomic maximum), read by the writer's overwrite test.
  std::atomic<int64_t> maxReadOffset;

  // Writer-only storage indices, kept in step with the offsets so that the per-packet path
  // takes no 64-bit remainder (a library call on 32-bit ARM): tailIndex is (tailOffset + 1) mod
  // capacity, where the next byte goes; headIndex is headOffset mod capacity once the head is
  // set. Readers never look at them.
  uint32_t tailIndex;
  uint32_t headIndex;
  // The overwrite test's maxReadOffset mod capacity and the maxReadOffset it was taken from,
  // for when the mark is too far from the tail to be placed by its distance.
  int64_t cachedMaxRead;
  uint32_t cachedMaxReadIndex;
  // processRTPPacket prints the statistics when this reaches 0: at every 1000th counted call.
  uint32_t callsUntilStatistics;

  // Beyond the original counters.
  std::atomic<int64_t> duplicatePackets;
  std::atomic<int64_t> overwriteDiscards;
  std::atomic<int64_t> queuedCount;
  int64_t oldestQueuedTimeMs;

  // Test seam: called by read() between copying a piece and re-checking the head, so a test can
  // move the writer exactly there. Null in production.
  void (*readPieceHook)(void* context);
  void* readPieceHookContext;
};

}  // namespace android
