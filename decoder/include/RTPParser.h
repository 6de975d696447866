// The depacketiser: every datagram takes the same stages, each in its own file below
// decoder/src: header check (pipeline/RTPHeaderCheck.cpp) -> with several paths, the path stage
// (pipeline/RTPPathMerge, glue in pipeline/RTPPathAdmission.cpp) -> source selection
// (pipeline/RTPSourceSelection.cpp) -> sequence check (pipeline/RTPAdmission.cpp, with
// pipeline/RTPSequenceCheck) -> repair (repair/: the reorder window, the deep queue for
// retransmission and FEC, the FEC stage; glue in repair/RTPRecoveryAdmission.cpp and
// repair/RTPFecAdmission.cpp) -> the payload ring that readers address by 64-bit stream offset
// (ring/RTPRing; the parser's hand-overs, its object and RTP clock in RTPParser.cpp). The
// jitter estimate is pipeline/RTPJitter.cpp.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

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
class RTPRing;
class RTPSourceProbation;
class RTPSourceWatch;
class RTPLogLimiter;
struct RTPRecoveryState;
class RTPFecRepair;
class RTPFecRebuiltInput;
class RTPSequenceCheck;
class RTPReorderRepair;
class RTPRecoveryRepair;
class RTPRepairStage;
class RTPPathMerge;
struct RTPStageContext;
// How a packet reached admission (defined with the stages).
enum class RTPPacketOrigin : uint8_t;
struct RTCPNackRange;
struct RTCPReportBlock;

class RTPTS_EXPORT RTPParser {
 public:
  // Its address is the user value of dataAvailableSignal.
  static const uint32_t DATA_AVAILABLE_SIGNAL;  // 1

  // The only way parsers are made: null for any payload type but 33.
  static RTPParser* create(long payloadType);

  explicit RTPParser(RTPPayloadType payloadType);
  virtual ~RTPParser();

  // ---- RTP header (pipeline/RTPHeaderCheck.cpp) ----
  // Checks the RTP header of buf[0..len) and fills *pkt; 0, or -2 with *pkt untouched.
  virtual int parseRTPHeader(unsigned char* buf, unsigned int len, rtp_packet* pkt);
  // The later of two sequence numbers across the wrap from 65535 to 0.
  static unsigned short getMaxSequenceNumber(unsigned short a, unsigned short b);
  // The RTP payload type the stream comes under: 33 (MPEG-2 TS) by default, or a dynamic type
  // (96-127) that some senders give MP2T. Before the first packet; RTP_OK, or RTP_ERROR above
  // 127.
  int setPayloadType(unsigned int type);
  unsigned int getPayloadType() const { return acceptedPayloadType; }

  // ---- admission and blocking read (virtual, in this order after parseRTPHeader) ----
  // One datagram: 0 accepted (appended, queued, held on probation, duplicate or discarded by the
  // overwrite guard), -1 older than expected, -2 invalid or not from the stream's source.
  virtual int processRTPPacket(unsigned char* buf, unsigned int len);
  // Copies size bytes from stream offset `offset`, waiting up to 15 s for bytes not yet
  // received; returns the number of bytes copied.
  virtual int read(long long offset, void* buffer, unsigned int size);
  // Reads in place (ring/RTPRing.h, peek and peekIntact): the held bytes from `offset`, up
  // to size, as up to two spans, with no waiting; their number of bytes. Then whether none was
  // overwritten while the caller used them.
  unsigned int peek(long long offset,
                    unsigned int size,
                    const unsigned char* data[2],
                    unsigned int length[2]);
  bool peekIntact(long long offset, unsigned int size);

  void init();
  void printStatistics();

  // ---- sources (pipeline/RTPSourceSelection.cpp) ----
  // Admission of a datagram with its sender: a source is the sender's address and its SSRC. A
  // null `from` stands for one unnamed sender (processRTPPacket passes null).
  int processRTPPacketFrom(unsigned char* buf, unsigned int len, const sockaddr_storage* from);
  // Datagrams in sequence a new source needs before it is locked: 2 (the default, RFC 3550's
  // minimum) or 1 (the first valid packet locks). -1 for other values.
  int setSourceProbation(unsigned int packets);
  // A new source that passes probation takes over, and the stream goes on from the same offset,
  // once the locked source has been silent for ten of its mean packet intervals (at least
  // 100 ms, at most this); one heard while the locked source went on sending waits this long.
  // 0 (the default) keeps the first source.
  void setSourceTimeout(uint32_t ms);

  // ---- payload ring ----
  int allocatePayloadBuffer(unsigned int size);
  void pushPayload(rtp_packet* pkt);
  bool isUnReadDataOverWritten(rtp_packet* pkt);
  long long getNumBytesAvailable();
  // Waits up to timeoutMs for the stream to grow past `length` bytes, without the read's log
  // lines: true once it has, false after the timeout or a wake-up by wakeReaders.
  bool waitForLength(long long length, int timeoutMs);
  // Wakes every waiting reader, so it looks again at what it waits for (the end of a stream).
  void wakeReaders();
  // For a receiver that admits several datagrams in a row: while held, appends publish their
  // bytes as always but wake no reader; the release wakes readers once if anything was
  // appended, so a waiting reader is not woken again and again within one batch. Worker only.
  void holdReaderWakeups();
  void releaseReaderWakeups();

  // ---- RTP clock ----
  long long getCurrentSystemTimeMicroS();
  void updateRTPTimeStamp(long long ts);
  long long getRTPReferenceTimeStamp();

  // ---- reorder queue (pipeline/RTPAdmission.cpp, repair/RTPReorderRepair) ----
  // Queues a packet that is later than the next expected one; a full queue gives up its front
  // gap. A packet that fills the front gap is not queued: admission appends it and the run it
  // completes.
  void enquePacket(rtp_packet* pkt);
  // Releases the whole queue in sequence order, every gap counted as lost (the end of a stream).
  int flushRTPPacketsQueue();
  // Time (ms, platform clock) at which the oldest packet now queued arrived; -1 when the queue
  // is empty. Worker thread only, like the queue itself.
  long long getOldestQueuedTimeMs() const;
  // Gives up the front gap while the oldest packet queued behind it has waited timeoutMs or
  // more: the gap counts as lost and the run after it is released. Returns the gaps given up.
  int expireFrontGaps(uint32_t timeoutMs);

  // ---- direct receive: an outside receiver writes datagram payload straight into the ring ----
  // The spans for the next datagram: 1316 bytes from the next stream byte, split at the end of
  // the storage. They are taken out of the held range before they are handed out.
  int getRecvDataPositions(unsigned char** pos1, long* len1, unsigned char** pos2, long* len2);
  // Takes len bytes of the spans as the stream's next bytes, and keeps the next spans out of
  // the held range: the ring holds at most N - 1316 bytes while direct receive writes it.
  // Appends and direct receive may take turns on one parser (the head moves by exactly what each
  // overwrites), but an append between handing out spans and committing them fills the spans:
  // that commit is refused.
  int processRecvDataVector(unsigned int len);
  // Bare TS datagrams: appends len bytes in arrival order, under the overwrite guard. RTP_OK, or
  // RTP_ERROR when the guard refused them (counted in overwriteDiscards). Worker thread only.
  int appendPayload(unsigned char* buf, unsigned int len);

  // Counters and ring offsets, safe to call on any thread.
  void getStatistics(RTPStatistics* stats) const;

  // ---- recovery mode (repair/RTPRecoveryAdmission.cpp); worker thread only, like admission ----
  // Replaces the 20-packet reorder queue by one that holds what arrives behind a gap for
  // bufferMs after the packet behind the gap came, in at most memoryLimit bytes of slots taken
  // now. Once, before the first packet. RTP_OK, RTP_NO_MEMORY, or RTP_ERROR for a 0 buffer or
  // a second call.
  int enableRecovery(uint32_t bufferMs, uint32_t memoryLimit);
  bool isRecoveryEnabled() const { return recovery != nullptr; }
  // The locked source's SSRC, -1 before one is locked; and its sender's address (false when the
  // parser was fed without addresses or nothing is locked).
  long long getLockedSsrc() const { return ssrc; }
  bool getLockedSender(sockaddr_storage* out) const {
    if (ssrc == -1 || !sourceHasOrigin) return false;
    if (pathMerge != nullptr)
      return primaryPathSender(out);
    *out = sourceOrigin;
    return true;
  }
  // Gives up the front gaps whose time has passed; returns how many.
  int expireRecoveryGaps();
  // Requests due now (counted as requested), as ranges; returns the number of ranges.
  unsigned int collectNacks(int64_t nowUs, RTCPNackRange* ranges, unsigned int maxRanges);
  // The next time (platform clock, us) a request falls due or a gap is given up; INT64_MAX
  // when there is none.
  int64_t nextRecoveryDeadlineUs() const;
  // The RFC 3550 report block on the locked source (LSR and DLSR left 0); false before a
  // source is locked. Each call starts a new interval for the fraction lost.
  bool fillReportBlock(RTCPReportBlock* block);
  void countNackPacketSent();
  // Recovery behind an RTCP session: once 1 s of media has passed with no noteSenderRtcp (nor a
  // retransmission) to show that the sender takes requests, one warning names rtcpPort, and
  // from then on a gap waits only as the plain reorder window would (reorderTimeoutMs and 20
  // packets behind it; with FEC, as long as FEC may rebuild it) until the sender is heard.
  // After enableRecovery; without this call a gap always waits the whole buffer.
  void awaitSenderRtcp(uint32_t reorderTimeoutMs, int rtcpPort);
  // RTCP from the locked sender came (counted in senderRtcpPackets).
  void noteSenderRtcp();

  // ---- FEC reception (repair/RTPFecAdmission.cpp); worker thread only, like admission ----
  // SMPTE 2022-1: every media packet admitted from the locked source also goes to a FEC decoder,
  // whose rebuilt packets enter admission as the originals would. Gaps wait in the recovery
  // queue (made here, with a buffer of maxWaitMs) for as long as FEC can still rebuild them, at
  // most maxWaitMs. Once, before the first packet, and not with recovery mode on. RTP_OK,
  // RTP_NO_MEMORY, or RTP_ERROR.
  int enableFec(uint32_t maxWaitMs, uint32_t memoryLimit);
  bool isFecEnabled() const { return fec != nullptr; }
  // A datagram from the column (P+2, row false) or the row (P+4, row true) port. Only the
  // locked sender's host is believed (its FEC leaves from other ports than its media); a null
  // `from` stands for it. True when the decoder took the packet.
  bool processFecPacket(const uint8_t* buf, unsigned int len, const sockaddr_storage* from,
                        bool row);
  // When the front gap is given up (platform clock, us); INT64_MAX with none.
  int64_t nextFecDeadlineUs() const;
  // Whether media up to `sequence` has come (it, or a later packet): FEC that follows it may go
  // to the decoder.
  bool fecMediaReached(uint16_t sequence) const;

  // ---- seamless protection (pipeline/RTPPathAdmission.cpp); worker thread only ----
  // SMPTE 2022-7: the stream comes on `paths` paths (2 to RTP_MAX_PATHS); each path keeps its own
  // sender, the first copy of a number is taken and later ones are counted as path duplicates,
  // and a gap waits up to windowMs for another path's copy (in the deep queue, made here when
  // neither recovery nor FEC made it). After enableRecovery and enableFec, before the first
  // packet, once. RTP_OK, RTP_NO_MEMORY, or RTP_ERROR.
  int enablePaths(unsigned int paths, uint32_t windowMs, uint32_t memoryLimit);
  // The path the next datagrams come on (0, the primary, unless set).
  void setArrivalPath(unsigned int path) { arrivalPath = path; }

  // ---- deadlines for the receive loop (repair/RTPRecoveryAdmission.cpp); worker only ----
  // When the schedule's next NACK falls due (platform clock, us; with FEC too, not before FEC
  // has had its chance); INT64_MAX when none is due or recovery is off.
  int64_t nextNackDueUs() const;
  // When recovery mode gives up its front gap (platform clock, us); INT64_MAX with none.
  int64_t nextRecoveryGiveUpUs() const;

 private:
  friend class RTPParserTestPeer;
  friend class RTPFecRebuiltInput;

  RTPParser(const RTPParser&) = delete;
  RTPParser& operator=(const RTPParser&) = delete;

  void applyDumpSwitch();
  // pushPayload with the dump on: out of line, so the append without it stays a plain jump.
  void dumpAndAppend(const rtp_packet& pkt);
  void initAdmission();

  // processRTPPacket prints the statistics every this many counted calls.
  static constexpr uint32_t STATISTICS_INTERVAL = 1000;


  // The stages' way into the ring (pipeline/RTPAdmission.cpp).
  class StageOutput;
  friend class StageOutput;
  void makeStages();
  RTPStageContext stageContext();
  void releaseStageOutput();

  // ---- header check (pipeline/RTPHeaderCheck.cpp) ----
  // Counts the refusal under its cause; buf[0..len) is the datagram, to tell bare TS apart.
  int refuseInvalid(int parsed,
                    const rtp_packet& record,
                    const unsigned char* buf,
                    unsigned int len);
  void countRefusedPayloadType(unsigned int type);
  void fillRefusalStatistics(RTPStatistics* stats) const;
  void resetRefusals();
  // ---- source selection (pipeline/RTPSourceSelection.cpp) ----
  // The locked source, its retransmissions, a takeover, or a refusal.
  int selectSource(rtp_packet* pkt, const sockaddr_storage* from);
  int selectSourceInline(rtp_packet* pkt, const sockaddr_storage* from);
  // The fast path (the next packet, appended at once) is open while nothing waits or is held
  // and the plain repair is in use; closed by anything that may queue or hold, reopened by the
  // next packet that takes the full path.
  void updateFastPath();
  int offerCandidate(rtp_packet* pkt, const sockaddr_storage* from);
  // Recovery mode, no source locked: the run of in-sequence packets of one odd SSRC from one
  // sender, which makes it a candidate at ODD_SSRC_RUN (see offerCandidate).
  bool oddSsrcRunComplete(const rtp_packet& pkt, const sockaddr_storage* from);
  static constexpr unsigned int ODD_SSRC_RUN = 16;
  struct OddSsrcRun {
    uint32_t ssrc = 0;
    uint16_t lastSeq = 0;
    unsigned int count = 0;
    bool hasOrigin = false;
    sockaddr_storage origin{};
  } oddRun;
  bool sameSenderAs(const sockaddr_storage* from) const;
  int lockSource(rtp_packet* earlier, rtp_packet* pkt, const sockaddr_storage* from);
  int refuseForeign(const rtp_packet& pkt, const sockaddr_storage* from, bool otherSender);
  // A datagram of another source than the locked one: a replay, a takeover, or a refusal.
  int otherSource(rtp_packet* pkt, const sockaddr_storage* from, bool otherSender);
  // ---- sequence check and hand-over to the repair (pipeline/RTPAdmission.cpp) ----
  // RFC 3550 A.1 for every mode, then the mode's repair.
  int admitFromSource(rtp_packet* pkt, RTPPacketOrigin origin);
  int restartNumbering(rtp_packet* pkt);
  void reportDroppedJump(int dropped, uint16_t seq);
  // A new source or numbering: every stage forgets the old stream (queues, the NACK schedule,
  // the FEC decoder, the sequence check, the jitter estimate).
  void onEpoch(uint16_t first);
  // True when appending `bytes` more would overwrite a byte not yet read (the ring's guard).
  bool wouldOverwriteUnread(uint64_t bytes) const;
  void reportOutOfOrder(uint16_t seq);
  void refuseOverwrite();
  // Gives up every gap of the repair in use and releases what waits behind it.
  void releaseAll();
  // ---- recovery mode (repair/RTPRecoveryAdmission.cpp) ----
  int makeRecoveryQueue(uint32_t bufferMs, uint32_t memoryLimit, bool retransmission);
  bool retransmissionOn() const;
  int admitRecoveryCopy(rtp_packet* pkt, RTPPacketOrigin origin, bool behind);
  // ---- FEC reception (repair/RTPFecAdmission.cpp) ----
  int admitWithFec(unsigned char* buf, unsigned int len, const sockaddr_storage* from,
                   rtp_packet* record);
  // True when the rebuilt packet filled a number the stream was missing.
  bool admitRebuilt(const uint8_t* packet, size_t length);
  // The end of the stream for FEC: held rebuilt packets go in, what is missing is counted.
  void endFecStream();
  void fillFecStatistics(RTPStatistics* stats) const;
  void releaseFec();
  // ---- seamless protection (pipeline/RTPPathAdmission.cpp) ----
  // The path stage's verdict on a datagram: PATH_TAKEN to go on into selection with *from
  // replaced by the stream's sender, anything else is the admission status.
  static constexpr int PATH_TAKEN = 1;
  int offerToPaths(const rtp_packet& record, const sockaddr_storage** from);
  bool primaryPathSender(sockaddr_storage* out) const;
  void fillPathStatistics(RTPStatistics* stats) const;
  // The end of the stream: the path figures settle what is still within the window.
  void finishPaths();
  void releasePaths();
  // ---- interarrival jitter (pipeline/RTPJitter.cpp) ----
  // Takes the packet of the locked source that arrived at arrivalUs with this RTP timestamp.
  void noteArrival(uint32_t timestamp);
  // The next packet starts a new estimate (a new source or numbering); the maximum stays.
  void restartJitter();
  // J * 16 in 90 kHz ticks, as published, to microseconds.
  static int64_t jitterMicroseconds(int64_t scaled);

  // The payload ring (ring/RTPRing.h): storage, shared offsets, reads and wake-ups. Made in the
  // constructor; create() makes no parser without it.
  RTPRing* ring;
  RTPPayloadType payloadType;
  uint16_t lastSeqNum;
  int64_t ssrc;
  // The RTP clock in 90 kHz ticks as the packets carry them, converted to microseconds
  // (product first, truncating division) only when it is read: no 64-bit division per packet.
  // NO_RTP_TIME before the first.
  static constexpr int64_t NO_RTP_TIME = INT64_MIN;
  static int64_t rtpTimeUs(int64_t ticks) { return ticks == NO_RTP_TIME ? -1 : ticks * 100 / 9; }
  int64_t refRTPTicks;
  int64_t lastRTPTicks;
  int64_t lastSysTimeUs;
  bool statsEnabled;
  // Written by the worker only; atomic so that statistics can be read from other threads.
  std::atomic<int64_t> totalPackets;
  std::atomic<int64_t> outOfOrderPackets;
  std::atomic<int64_t> invalidPackets;
  std::atomic<int64_t> droppedPackets;
  MM_HANDLE criticalSection;
  FILE* dumpFile;
  // processRTPPacket prints the statistics when this reaches 0: at every 1000th counted call.
  uint32_t callsUntilStatistics;

  // Beyond the original counters.
  std::atomic<int64_t> duplicatePackets;
  std::atomic<int64_t> overwriteDiscards;
  std::atomic<int64_t> queuedCount;
  std::atomic<int64_t> reorderedPackets;
  std::atomic<int64_t> latePackets;
  std::atomic<int64_t> duplicateCopies;
  std::atomic<int64_t> sourceChanges;
  std::atomic<int64_t> probationDiscards;
  std::atomic<int64_t> sequenceJumps;
  std::atomic<int64_t> sequenceRestarts{0};
  std::atomic<int64_t> foreignSenderPackets;

  // RFC 3550 A.1 for every mode: copies, late packets, and the jump held for confirmation.
  RTPSequenceCheck* sequenceCheck = nullptr;
  // The plain receiver's repair (repair/RTPReorderRepair.h), the deep queue's in recovery and
  // FEC modes (repair/RTPRecoveryRepair.h), the one in use, and the stages' output.
  RTPReorderRepair* reorder = nullptr;
  RTPRecoveryRepair* recoveryStage = nullptr;
  RTPRepairStage* repair = nullptr;
  StageOutput* stageOutput = nullptr;
  // Counts every lock of a source (the first and each takeover), and every epoch.
  uint32_t sourceLocks = 0;
  uint32_t epochs = 0;
  bool fastPathOpen = true;
  // Set by offerCandidate: the datagram being admitted went to probation.
  bool offeredToProbation = false;

  // The locked source's sender, and when it was last heard (only kept with a source timeout).
  bool sourceHasOrigin;
  sockaddr_storage sourceOrigin;
  uint32_t sourceTimeoutMs;
  int64_t lastSourceUs;
  uint32_t probationPackets;
  RTPSourceProbation* probation;
  // The foreign-sender report: how many since the last one, and when that was.
  bool foreignReported;
  uint64_t lastForeignReportMs;
  int64_t foreignSinceReport;
  RTPLogLimiter* logLimiter;

  // Platform clock (us) when the datagram being admitted arrived.
  int64_t arrivalUs;
  // RFC 3550 interarrival jitter of the locked source, in A.8's fixed point: J * 16 in 90 kHz
  // ticks, from the last packet's arrival (us) and RTP timestamp.
  bool jitterPrimed;
  uint32_t jitterLastTimestamp;
  int64_t jitterLastArrivalUs;
  uint64_t jitterScaled;
  uint64_t maxJitterScaled;
  // Written by the worker only, read whole by getStatistics on any thread.
  std::atomic<int64_t> publishedJitter;
  std::atomic<int64_t> publishedMaxJitter;
  // Recovery mode's queue, schedule and counters; null when it is off. Set before the worker
  // starts (admission reads the plain pointer); readers of the statistics load the published
  // one, stored with release once the state is whole.
  RTPRecoveryState* recovery = nullptr;
  std::atomic<const RTPRecoveryState*> publishedRecovery{nullptr};
  // FEC reception's decoder and counters, null when off; set and published as recovery is.
  RTPFecRepair* fec = nullptr;
  std::atomic<const RTPFecRepair*> publishedFec{nullptr};
  // The path stage, null with one path; set and published as recovery is.
  RTPPathMerge* pathMerge = nullptr;
  std::atomic<const RTPPathMerge*> publishedPaths{nullptr};
  unsigned int arrivalPath = 0;
  // The datagram being admitted filled, from its path, a gap that another path had left.
  bool pathFill = false;
  // The path of the last first copy: the jitter compares arrivals on one path only.
  unsigned int jitterPath = 0;

  // The payload type taken, and the refusals in invalidPackets by cause (worker-written).
  uint8_t acceptedPayloadType = RTP_PAYLOAD_MPEG2TS;
  std::atomic<int64_t> refusedHeader{0};
  std::atomic<int64_t> refusedPayloadType{0};
  std::atomic<int64_t> refusedForeignSsrc{0};
  std::atomic<int64_t> refusedRetransmissionSsrc{0};
  std::atomic<int64_t> refusedTooLong{0};
  std::atomic<int64_t> refusedBareTs{0};
  // Refusals per payload type, for the one most of them carried (published whole).
  uint32_t refusedTypeCounts[128] = {};
  uint8_t commonRefusedType = 0;
  std::atomic<int64_t> publishedRefusedType{-1};
  std::atomic<int64_t> publishedRefusedTypeCount{0};
  // The locked source's pace, the packets it delivered and its contenders (null without memory:
  // every takeover then waits out the source timeout); and the refusals they decide.
  RTPSourceWatch* watch = nullptr;
  std::atomic<int64_t> secondSenderPackets{0};
  std::atomic<int64_t> replayedPackets{0};
};

}  // namespace android
