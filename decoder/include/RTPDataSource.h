// The receiver of one local port: its socket, its worker thread and the byte access readers use.
// Its methods: RTPDataSource.cpp (object, start, byte access), RTPDataSourceSettings.cpp (the
// settings), RTPDataSourceRecovery.cpp and RTPDataSourceFec.cpp (the repair modes' sockets),
// io/RTPDataSourceSockets.cpp (socket transport) and io/RTPDataSourceWorker.cpp (the worker).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "RTPParser.h"
#include "RTPReceiverSettings.h"
#include "RTPStatistics.h"
#include "mm_osal.h"
#include "rtp_packet.h"
#include "rtpts_export.h"

namespace android {

class RTPDataSourceTestPeer;  // tests reach the fields through it
class RTPTcpRecords;
class RTPTsContinuity;
struct RTPNetworkSocket;
class RTPLogLimiter;
struct RTPReceiveArea;
class RTPRecoverySession;
class RTPBatchReceive;
class RTPSourceAllowList;
class RTPFecReceiver;
class RTPRawTsSource;
struct RTPReceiverIo;
class RTPDataSourceLoopClient;
class RTPReceiveGroupCore;

class RTPTS_EXPORT RTPDataSource {
 public:
  static const uint32_t FETCH_DATA_SIGNAL;   // 0
  static const uint32_t THREAD_EXIT_SIGNAL;  // 1

  enum State {
    STATE_UNINITIALIZED = 0,
    STATE_INITIALIZED = 1,
    STATE_FETCHING = 2,
    STATE_STOPPED = 3,
  };

  RTPDataSource(long port, long payloadType, unsigned char isTCP);
  // UDP on the given network source from the start: no socket on the wildcard is made first,
  // so a second receiver of a group and port on the host binds as well. Settings that cannot
  // be read, or a bind or join that fails, are logged and make start fail.
  RTPDataSource(long port, long payloadType, const RTPNetworkSettings& network);
  // UDP (on `network`, or the wildcard when null) served by one of a receive group's shared
  // loops instead of a worker thread of its own (null: its own, as the others). The group
  // must outlive the receiver.
  RTPDataSource(long port,
                long payloadType,
                const RTPNetworkSettings* network,
                RTPReceiveGroupCore* group);
  virtual ~RTPDataSource();

  // ---- byte access (virtual, in this order after the destructor) ----
  virtual int readAt(long long offset, void* buffer, unsigned int size);
  virtual int initCheck() const;
  virtual int getSize(long long* size);
  // getSize once the stream is longer than `length` bytes, has ended, or timeoutMs has passed:
  // a reader waits on the data itself instead of polling.
  int waitForSize(long long length, int timeoutMs, long long* size);

  int start();
  int stop();
  int setCacheSize(unsigned int size);
  long long getRTPRefereceTime();

  // ---- settings beyond the original ones; all before start(), each returns 0 or -1 ----
  // Gives up the reorder queue's front gap once the oldest packet queued behind it has waited
  // this long (the run after the gap is released, a later gap keeps waiting for its own
  // packet); 0 (the default) waits until 20 packets are queued.
  int setReorderTimeout(unsigned int ms);
  // Socket receive buffer to ask the kernel for (0: keep the default rule).
  int setReceiveBufferSize(int bytes);
  int setTCPFraming(RTPTcpFraming framing);
  // A new source that passes probation takes over (counted in sourceChanges) once the locked
  // source has been silent for ten of its mean packet intervals (at least 100 ms, at most this);
  // one heard while the locked source went on sending waits this long (a bare TS sender always
  // does). 0 (the default) keeps the first source for good.
  int setSourceTimeout(unsigned int ms);
  // TCP: how long the receiver waits for a peer to connect, and then for that peer's first
  // complete record; 0 restores the default, 15000. A wait that runs out with no connection
  // ends reception (counted in tcpAcceptTimeouts); a connection without a record is dropped
  // and the next one awaited.
  int setAcceptTimeout(unsigned int ms);
  // UDP: the address, group, sources and interface to receive on. Settings that differ from the
  // default replace the socket made at init by one bound (and joined) as asked, on the same
  // port; -1 for settings that cannot be read. A bind or join that fails is logged with the
  // address and errno, and start then fails.
  int setNetworkSource(const RTPNetworkSettings& settings);
  // UDP: RTP (the default), bare TS packets, or either as the first datagrams show.
  int setFraming(RTPFraming framing);
  // UDP, RTP framing: recovery of lost packets by retransmission (RIST Simple Profile, TR-06-1).
  // The receiver also opens the RTCP port P+1 (P, the RTP port, must be even: start fails with
  // a log line otherwise), sends receiver reports and NACKs to the address the sender's RTCP
  // comes from, and takes retransmissions (SSRC | 1). Off by default.
  int setRecoveryMode(bool on);
  // How long a gap waits for its retransmission after the first packet behind it came: 1000 ms
  // by default. It replaces the 20-packet reorder depth in recovery mode.
  int setRecoveryBuffer(unsigned int ms);
  // The most the recovery queue may take, in bytes (default 16 MiB: 12,000 packets, more than
  // 1000 ms at 10,000 packets/s, the rate the queue is sized for). Taken at start; a smaller
  // bound gives up the oldest gap early when the queue is full (recoveryOverflowGaps).
  int setRecoveryMemoryLimit(unsigned int bytes);
  // UDP: datagrams taken per receive call, 1 to 64; 1 receives one at a time, 0 restores the
  // default (32). Every datagram is still checked and counted on its own, in arrival order;
  // with FEC, media and FEC batches are merged by the kernel's receive times. TCP always
  // receives one at a time. -1 for more than 64.
  int setReceiveBatch(unsigned int datagrams);
  // UDP with a batch of more than one: once a receive has emptied the socket, the worker waits
  // this long before the next one, so that one wake-up takes several datagrams; a stop ends
  // the wait at once. 0 (the default) adds no wait; -1 beyond 1000000 us.
  int setReceiveCoalescing(unsigned int us);
  // UDP, RTP framing: SMPTE 2022-1 FEC. The receiver also opens P+2 (column FEC) and P+4 (row
  // FEC) with the same address, group and sources as P, takes FEC from the locked sender's
  // host only, and rebuilds lost packets into the stream. A gap waits for as long as its
  // matrix can still complete, at most setFecMaxWait. Off by default. With recovery mode too,
  // start opens P+1, P+2 and P+4 and turns recovery on before FEC (the parser has the last
  // word on whether the two go together).
  int setFecMode(bool on);
  // The bound on how long a missing packet waits for FEC: 5000 ms by default, 1 to 10000. The
  // wait itself is capped by the matrix and the packet rate (two spans of the matrix and a
  // row, twice, at least 500 ms); this bound only lowers that cap.
  int setFecMaxWait(unsigned int ms);
  // RTP: the payload type the stream comes under, 33 (MPEG-2 TS) by default; senders that give
  // MP2T a dynamic type (96-127) need theirs. -1 above 127.
  int setPayloadType(unsigned int type);
  // UDP: only senders within these IPv4 or IPv6 prefixes (at most RTP_MAX_ALLOWED_SOURCES) may
  // lock the stream or take it over; the datagrams of any other are refused before they are
  // parsed (counted in disallowedSourceDatagrams). 0 prefixes (the default): any sender. -1
  // for a prefix that is not a numeric address with a length that fits its family.
  int setAllowedSources(const RTPSourcePrefix* prefixes, unsigned int count);
  // UDP, RTP framing: SMPTE 2022-7 seamless protection. The same stream also comes on `count`
  // more paths (at most RTP_MAX_PATHS - 1), each a port and network source of its own (port 0:
  // any free port, see getPathLocalPort); start opens their sockets. Each path keeps to its own
  // sender; the first copy of a packet is taken, later copies are counted per path, and a gap
  // waits up to windowMs (1 to 2000; the deep queue's buffer when neither recovery nor FEC is
  // on) for another path's copy. RTCP and FEC stay on the primary path (this receiver's port).
  // 0 paths (the default): one path, as without this call. -1 for values out of range.
  int setPaths(const RTPNetworkPath* paths, unsigned int count, unsigned int windowMs);
  // The local port of path 1 to 3 once start has bound it (path 0: getLocalPort); -1 without one.
  int getPathLocalPort(unsigned int path) const;
  // All settings at once, as the setters take them one by one: each one that differs from what
  // the receiver holds goes through its setter (and its refusal). 0, or -1 when any was refused.
  int applySettings(const RTPReceiverSettings& settings);

  // The oldest stream offset still held, -1 before the first byte (0 while the local playback
  // file is served); any thread. A read that answers 0 bytes below it was overwritten, at or
  // above it not yet received. The writer may pass it at once: it only grows. RTP_OK, or
  // RTP_ERROR for a null pointer or a receiver that failed init (*offset is then -1).
  int getOldestOffset(long long* offset) const;
  // readAt in place: the bytes from `offset` that have arrived, up to size, where they lie in
  // the ring (up to two spans, data[1] where it wraps; no waiting), and their number; 0 in a
  // state where readAt reads nothing, or for the local playback file. Then whether none of
  // them was overwritten while the caller used them (false: what it took is not the stream).
  unsigned int peekAt(long long offset,
                      unsigned int size,
                      const unsigned char* data[2],
                      unsigned int length[2]);
  bool peekIntact(long long offset, unsigned int size);
  // Counters of the parser and the receiver; any thread.
  void getStatistics(RTPStatistics* stats) const;
  int getState() const { return state.load(std::memory_order_acquire); }
  // The bound local port (useful after binding port 0); -1 without a socket.
  int getLocalPort() const;

  // ---- socket transport ----
  int createSocket(long port);
  int setSocketOptions(long fd);
  int acceptTCPConnection(long fd);
  int receiveRTPPacket(unsigned char* buf);

  // ---- worker ----
  static int rtpThreadEntry(void* arg);
  void rtpThreadWorker();
  int fetchData();

 private:
  friend class RTPDataSourceTestPeer;
  friend class RTPDataSourceLoopClient;

  RTPDataSource(const RTPDataSource&) = delete;
  RTPDataSource& operator=(const RTPDataSource&) = delete;

  RTPDataSource(long port,
                long payloadType,
                unsigned char isTCP,
                const RTPNetworkSettings* network);
  RTPDataSource(long port,
                long payloadType,
                unsigned char isTCP,
                const RTPNetworkSettings* network,
                RTPReceiveGroupCore* group);
  void init(long port, long payloadType, const RTPNetworkSettings* settings);
  int openNetwork(const RTPNetworkSettings& settings);
  void closeDataSource();
  void askWorkerToExit();

  std::atomic<int32_t> state;
  unsigned char* packetBuffer;
  RTPParser* rtpParser;
  MM_HANDLE rtpThread;
  MM_HANDLE signalQueue;
  MM_HANDLE fetchDataSignal;
  MM_HANDLE threadExitSignal;
  unsigned char isTCP;
  int socketFd;
  int connectionFd;
  // The settings (the setters record into them; start checks and takes them), and the cache size
  // among them under its original name.
  RTPReceiverSettings receiverSettings;
  int32_t& cacheSize;
  FILE* localFile;

  // ---- beyond the original fields ----
  bool acceptsSettings(const char* setting) const;
  bool takeExitSignal();
  bool acceptTimeoutPassed(uint64_t sinceMs) const;
  void applyReceiveBufferSize(int fd);
  void recordReceiveBuffer(int fd);
  int receiveFailure(int error);
  int fetchBatch();
  void takeDatagram(unsigned char* data,
                    int received,
                    bool truncated,
                    const sockaddr_storage* from);
  void handleDatagram(unsigned char* data, unsigned int length, const sockaddr_storage* from);
  void refuseTruncatedDatagram(int received);
  void handleOtherFraming(unsigned char* data, unsigned int length, const sockaddr_storage* from);
  void handleRawTs(unsigned char* data, unsigned int length, const sockaddr_storage* from);
  void refuseUnjoinedSource(const sockaddr_storage* from);
  void refuseDatagram(const char* why, unsigned int length, std::atomic<int64_t>& cause);
  int handleTcpReceive(int received, int error);
  void deliverRecord(unsigned char* data, unsigned int length);
  void reportIncompleteRecord(uint32_t held);
  int awaitFirstRecord();
  void abandonConnection();
  void checkReorderTimeout();
  // The receive loop's view of this receiver (io/RTPDataSourceWorker.cpp): the sockets to wait
  // on, the earliest deadline, a wait on the platform clock, and one pass with what was ready.
  unsigned int loopInterest() const;
  int64_t loopDeadlineUs(int64_t nowUs) const;
  bool waitOnClock(int64_t us);
  int receivePass(unsigned int ready, int idleMs);
  int receiveWithFec(unsigned int ready, bool media);
  int receiveMedia();
  // For tests: the loop's passes, and the timeout of its last wait.
  uint64_t loopPasses() const;
  int loopLastWaitMs() const;
  // Start's steps: the settings checked together, the resources taken, then the sibling
  // sockets and the repair modes (undone on any failure, so that a later start can succeed).
  int validateSettings();
  int takeResources();
  int openRecovery();
  int openFec();
  int enableRepairModes();
  void undoStart();
  // A socket on another port with the same address, group, sources and interface as the RTP
  // one (RTCP on P+1, FEC on P+2 and P+4).
  int openSiblingSocket(int port);
  int readLocalFile(long long offset, void* buffer, unsigned int size);

  // The per-receive timeout; tests shorten it.
  int receiveTimeoutMs;
  // The port given at construction, for a socket made again by setNetworkSource.
  long localPort;
  // The network settings resolved, and what the socket has joined (null: the default socket).
  // A bind or join that failed leaves networkFailed set: start refuses.
  RTPNetworkSocket* network;
  bool networkFailed;
  // Set for source-specific reception: the datagrams' senders are checked against it.
  const RTPNetworkSocket* sourceFilter;
  // Worker only: the continuity counters (null with RTP framing).
  RTPTsContinuity* continuity;
  // Set by the start that allocated the ring, so that no second start allocates it again.
  std::atomic<bool> startRequested;
  // Set once the ring is allocated: a start refused after it keeps it for the next start.
  bool ringTaken = false;

  // Worker only: the sender of the last datagram (the parser keeps the one it is locked to).
  sockaddr_storage sourceAddress;
  // TCP only: cuts the byte stream into packets inside packetBuffer.
  RTPTcpRecords* tcpRecords;
  // Worker only. packetBuffer is the datagram storage inside receiveArea, beside the limiter of
  // the receive's own messages; a UDP receive fills at most datagramCapacity bytes of it.
  RTPReceiveArea* receiveArea;
  RTPLogLimiter* receiveLog;
  uint32_t datagramCapacity;
  bool datagramTruncated;
  // Worker only, per TCP connection: whether it has delivered a whole record yet, and when it
  // was accepted (without a record for acceptTimeoutMs, it is dropped).
  bool connectionDelivered;
  uint64_t connectionAcceptedMs;
  // Worker only: a wait inside fetchData took the exit signal, so the worker ends.
  bool exitSignalTaken;
  // Every socket of the receiver and the loop that waits on them (made at init). socketFd and
  // connectionFd name the set's media and connection descriptors; the set closes them.
  RTPReceiverIo* io = nullptr;
  // Worker only: what the waits without a datagram add up to since the last one (a whole
  // receive timeout of them is reported), a batch that filled or a coalescing wait that ended
  // (the next pass reads at once), and the end of the coalescing wait.
  int idleWaitedMs = 0;
  bool mediaPending = false;
  bool readWithoutWait = false;  // this pass reads the media socket without a poll
  int64_t coalesceUntilUs = 0;
  // Recovery mode's RTCP side (made by start, then the worker's alone).
  RTPRecoverySession* recoverySession = nullptr;
  // UDP batches (made at start when more than one datagram is asked for), and the coalescing
  // wait; coalesceNext is the worker's: the last batch emptied the socket.
  RTPBatchReceive* batch;
  bool coalesceNext;
  // Set (release) before the exit signal: while it is clear, a fetching worker has no signal to
  // look for and goes from one receive to the next without polling the signal queue.
  std::atomic<bool> exitAsked;
  // FEC reception's sockets (made by start, then the worker's alone).
  RTPFecReceiver* fecReceiver = nullptr;

  // Written by the worker (and by the constructing thread before the start), read anywhere.
  std::atomic<int64_t> datagramsReceived;
  std::atomic<int64_t> emptyDatagrams;
  std::atomic<int64_t> reorderTimeoutFlushes;
  std::atomic<int64_t> socketReceiveBuffer;
  // Refused by the receiver before the parser (cut datagrams, frames beyond the storage);
  // reported as invalid packets.
  std::atomic<int64_t> refusedReceives;
  // Written once before the worker ends, read once the stream has ended: release and acquire.
  std::atomic<int64_t> tcpAcceptTimeouts;
  // The framing in use (RTPFraming; AUTO while undecided), written by the worker.
  std::atomic<int32_t> framingInUse;
  std::atomic<int64_t> rawTsDatagrams;
  std::atomic<int64_t> ccErrorsEstimatedLost;
  std::atomic<int64_t> unjoinedSourceDatagrams;
  std::atomic<int64_t> rawForeignSenders;

  // ---- bare TS and AUTO framing: source selection ----
  // Made by setFraming beside the continuity counters; then the worker's alone.
  bool makeRawTsSource();
  // The source timeout, which bare TS follows as RTP does.
  uint32_t sourceTimeoutSetting() const { return receiverSettings.sourceTimeoutMs; }
  // Offers a datagram to the selection: rtp says what AUTO took it for (bare TS otherwise).
  void selectRawSender(unsigned char* data, unsigned int length, const sockaddr_storage* from,
                       bool rtp);
  // A sender (or AUTO's framing) confirmed: what was held, then this datagram.
  void takeConfirmedSender(unsigned char* data, unsigned int length, const sockaddr_storage* from,
                           bool rtp, bool tookOver, int64_t silentUs);
  void appendRawTs(unsigned char* data, unsigned int length);
  void refuseForeignRawTs(const sockaddr_storage* from, unsigned int count);
  RTPRawTsSource* rawSource = nullptr;
  std::atomic<int64_t> rawSourceChanges{0};

  // ---- refusals by cause (all also in refusedReceives) ----
  // Bare TS framing: an RTP datagram carrying TS, refused with its own line.
  void refuseRtpInRawTs(unsigned int length);
  std::atomic<int64_t> refusedTooLong{0};  // cut datagrams, TCP frames beyond the storage
  std::atomic<int64_t> refusedRtp{0};
  std::atomic<int64_t> refusedNotTs{0};
  // ---- allowed senders (pipeline/RTPSourceAllowList.h): made by their setter ----
  // A datagram whose sender is not taken, counted in *counter and logged with the reason.
  void refuseSourceDatagram(std::atomic<int64_t>* counter, const sockaddr_storage* from,
                            const char* why);
  RTPSourceAllowList* allowList = nullptr;
  std::atomic<int64_t> disallowedSourceDatagrams{0};
  // ---- seamless protection (io/RTPDataSourcePaths.cpp) ----
  bool pathsOn() const { return receiverSettings.extraPathCount != 0; }
  int validatePaths() const;
  // Start: each extra path's socket, then the parser's path stage; undone by closePaths.
  int openPaths();
  int enablePathStage();
  void closePaths();
  void leavePathGroups();
  unsigned int pathInterest() const;
  // The datagrams waiting on the ready paths' sockets, each through the same stages as the
  // primary's, under its path's index.
  int receivePaths(unsigned int ready);
  void takePathDatagram(unsigned int path,
                        unsigned char* data,
                        unsigned int length,
                        const sockaddr_storage* from);
  RTPNetworkSocket* pathNetworks[RTP_MAX_PATHS - 1] = {};
  // ---- on a shared receive loop (group/) ----
  // The end of reception, on the thread that served it (its worker, or its group's loop):
  // the last host drops, the groups left, the reorder queue into the ring, then the stopped
  // state and the readers woken.
  void finishReception();
  // Start on a group: a place on the loop serving the fewest first (refused when none has
  // one, and given back when the start fails later), then the loop is given the receiver.
  int reserveGroupLoop();
  void releaseGroupLoop();
  int startOnGroup();
  // Stop: the loop ends the receiver's reception (or, before any start, this thread does).
  void stopOnGroup(int32_t current);
  // The loop lets go of the receiver; with `wait`, only once it has.
  void detachFromGroup(bool wait);
  // Set at construction; the loop taken at start (-1 before), and whether a stop has asked it
  // to let go (once per start).
  RTPReceiveGroupCore* receiveGroup = nullptr;
  int groupLoop = -1;
  std::atomic<bool> groupDetachAsked{false};
  // On a group: start and stop one at a time, so a stop during a start is neither lost (its
  // detach queued before the attach) nor run beside it.
  std::mutex groupControl;
};

}  // namespace android
