// The host-facing stream port: the received transport stream as a byte source to size, seek
// and read, over one receiver.
#pragma once

#include "RTPDataSource.h"
#include "RTPStatistics.h"
#include "rtpts_export.h"
#include "video/iStreamPort.h"

class RTPReceiveGroup;

// Receiver settings for hosts and tools that need more than the default UDP receiver.
struct RTPStreamPortOptions {
  bool tcp = false;
  android::RTPTcpFraming tcpFraming = android::RTP_TCP_FRAMING_NONE;
  unsigned int cacheSize = 0;        // ring capacity in bytes; 0: the default 10 MiB
  // Once the oldest packet queued behind the front gap has waited this long, that gap alone is
  // given up (a later gap keeps waiting); 0: a gap is given up only when 20 are queued.
  unsigned int reorderTimeoutMs = 0;
  int receiveBufferSize = 0;          // socket receive buffer; 0: the default rule
  unsigned int sourceTimeoutMs = 0;   // silence after which a new source may take over; 0: never
  unsigned int acceptTimeoutMs = 0;   // TCP wait for a peer (and its first record); 0: 15 s
  // UDP: bind address, multicast group and sources, interface, IPv6; all empty: the IPv4
  // wildcard, unicast.
  android::RTPNetworkSettings network;
  android::RTPFraming framing = android::RTP_FRAMING_RTP;  // UDP: RTP, bare TS, or either
  // UDP: recovery by retransmission (RIST Simple Profile): RTCP on the even port's next, NACKs,
  // a recovery buffer in ms and the most memory its queue may take (0: the defaults, 1000 ms
  // and 16 MiB).
  bool recovery = false;
  unsigned int recoveryBufferMs = 0;
  unsigned int recoveryMemoryLimit = 0;
  unsigned int receiveBatch = 0;  // UDP datagrams per receive call, 1 to 64; 0: the default 32
  // UDP: wait after a receive that emptied the socket, so one wake-up takes several datagrams;
  // 0 (the default): none.
  unsigned int receiveCoalescingUs = 0;
  // UDP: SMPTE 2022-1 FEC from P+2 (column) and P+4 (row), with a bound on how long a gap waits
  // for it (0: the default, 5000 ms; the matrix and the packet rate set the wait below it).
  bool fec = false;
  unsigned int fecMaxWaitMs = 0;
  // RTP payload type of the stream, 0-127: 33 (MPEG-2 TS), or the dynamic type a sender gives
  // MP2T (96 for some); another value makes Start fail.
  unsigned int payloadType = 33;
  // UDP: only senders within these prefixes may send the stream; none: any sender.
  android::RTPSourcePrefix allowedSources[android::RTP_MAX_ALLOWED_SOURCES] = {};
  unsigned int allowedSourceCount = 0;
  // UDP: SMPTE 2022-7, the same stream on up to 3 more paths, and how long a gap waits for
  // another path's copy (ms, 1 to 2000).
  android::RTPNetworkPath extraPaths[android::RTP_MAX_PATHS - 1] = {};
  unsigned int extraPathCount = 0;
  uint32_t pathWindowMs = 150;
  // A shared receive loop to run on (RTPReceiveGroup.h); nullptr: a loop of the port's own.
  RTPReceiveGroup* group = nullptr;
};

// Stream bytes where they lie in the receiver's ring (PeekSpans): the second span is where the
// ring wraps, size 0 when it does not.
struct RTPStreamSpans {
  const unsigned char* data[2] = {nullptr, nullptr};
  int size[2] = {0, 0};
};

class RTPStreamPortTestPeer;  // tests reach the receiver through it

class RTPTS_EXPORT RTPStreamPort : public video::iStreamPort {
 public:
  // Receives RTP payload type 33 over UDP on `port`.
  explicit RTPStreamPort(long port);
  RTPStreamPort(long port, const RTPStreamPortOptions& options);
  ~RTPStreamPort() override;

  video::PortStatus Start();
  void CreateRTPDataSource(long port);

  // video::iSourceBase
  video::PortStatus SetObserver(void* observer) override;
  video::PortStatus SetProperty(int32_t key, long long value) override;
  video::PortStatus GetProperty(int32_t key, long long* value) override;

  // video::iSourcePort
  video::PortStatus Read(unsigned char* buffer, int size, int* bytesRead) override;
  video::PortStatus Write(const unsigned char* buffer, int size, int* bytesWritten) override;
  video::PortStatus Flush() override;
  video::PortStatus SetBlockingRead(bool blocking) override;
  video::PortStatus Seek(long long offset, int whence, long long* newOffset) override;
  video::PortStatus Close() override;
  video::PortStatus GetContentLength(long long* length) override;
  video::PortStatus GetSourceType(video::iSourcePort::DataSourceType* type) override;

  // video::iStreamPort
  video::PortStatus GetNumBytesAvailable(long long* bytes) override;
  video::PortStatus GetAvailableOffset(long long* offset, bool* eos) override;
  video::PortStatus GetStartOffset(long long* offset) override;

  // Beyond the host interface: reception figures, and the port actually bound (for port 0).
  void GetStatistics(android::RTPStatistics* stats) const;
  int GetLocalPort() const;
  // The oldest offset still readable, -1 before the first byte: a Read that answers 0 bytes
  // below it was overwritten, at or above it not yet received. It only grows. 0, or 1 for a
  // null pointer or a receiver that failed init.
  video::PortStatus GetOldestOffset(long long* offset) const;
  // Ends reception: the worker stops, releases what waits in the reorder queue into the ring and
  // the bytes stay readable; GetNumBytesAvailable then fails with the final length. 0, or 1.
  video::PortStatus Stop();
  // GetNumBytesAvailable, once more than `offset` bytes have arrived, the stream has ended, or
  // timeoutMs has passed: a reader that has everything so far waits here for the next bytes
  // instead of polling, and is woken as soon as they are in the ring.
  video::PortStatus WaitForData(long long offset, int timeoutMs, long long* bytes);
  // Read without the copy: the bytes from the current offset that have arrived, up to `size`,
  // where they lie in the ring (up to two spans, for one writev), with no waiting; *bytes is
  // their total, 0 when none is there (also for the local playback file: Read it). Once the host
  // has used them, CheckSpans says whether they stayed intact. The offset does not move. 0, or
  // 1 for a null pointer or a negative size.
  video::PortStatus PeekSpans(int size, RTPStreamSpans* spans, int* bytes);
  // After using `bytes` from PeekSpans: *intact false when the receiver overwrote some of them
  // meanwhile (a reader about a whole ring behind): what was taken is not the stream. Intact,
  // they count as read, as after Read. 0, or 1 for a null pointer or a negative count.
  video::PortStatus CheckSpans(int bytes, bool* intact);

 private:
  friend class RTPStreamPortTestPeer;

  RTPStreamPort(const RTPStreamPort&) = delete;
  RTPStreamPort& operator=(const RTPStreamPort&) = delete;

  android::RTPDataSource* dataSource;
  long long currentOffset;
  RTPStreamPortOptions options;  // applied to the receiver before it starts
};
