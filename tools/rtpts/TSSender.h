// Sending a transport stream as RTP: packetising, seeded impairments, pacing.
//
// Free of the command line so that the tool, soak tests and benchmarks can share it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RistSender.h"
#include "FecSender.h"
#include "TSInput.h"

namespace rtpts {

// Writes the RTP header (V=2, no padding/extension/CSRC, marker 0, PT 33) and the payload;
// returns the packet length.
size_t buildRTPPacket(const uint8_t* payload, size_t length, uint16_t sequence, uint32_t timestamp,
                      uint32_t ssrc, uint8_t* out);

struct ImpairmentOptions {
  double lossPercent = 0;
  double reorderPercent = 0;
  double duplicatePercent = 0;
  uint64_t seed = 1;
  size_t reorderWindow = 3;  // a reordered packet goes out at most this many places late
  // > 0: no two impairments (drop, swap, copy) within this many packets of each other. A
  // receiver that resolves each gap with a bounded reorder queue then loses nothing to a swap.
  size_t spacing = 0;
};

// Of a send, the figures applied, up to where it ended; of a schedule, those of its whole order.
struct ImpairmentReport {
  size_t dropped = 0;
  // Packets that go out after a packet with a higher index, so arrive out of order: a swap of
  // two neighbours puts one behind the other, a swap over k places k (the one moved back and
  // those it overtook). Copies are in `duplicated` only.
  size_t reordered = 0;
  size_t duplicated = 0;
  std::vector<size_t> droppedIndices;  // packet indices never sent, ascending
  size_t swapped = 0;  // swaps (what --reorder asks for), each putting one or more out of order
};

// The order in which packet indices 0..count-1 go out: some dropped, some swapped with a later
// one within the window, some sent twice (the copy a few places later). The same seed gives
// the same order on every platform. The first and the last packet are never dropped, moved or
// duplicated: a receiver locks onto the first packet it sees (an earlier one arriving later
// would be refused as old), no receiver can tell that a last packet is missing, and an
// unframed TCP stream may only end with a short record.
//
// Given one index at a time, so that a long stream needs no table of its whole order: the
// drops are decided up front (the report lists them), the swaps run ahead of the copies only
// as far as the spacing rule looks.
class ImpairmentSchedule {
 public:
  ImpairmentSchedule(size_t count, const ImpairmentOptions& options);
  // The next index to send; false once the order is done. *copy: the second sending of it.
  bool next(size_t* index, bool* copy);
  // No index below this goes out any more.
  size_t floor() const;
  // The figures of the whole order, known from the start.
  const ImpairmentReport& plan() const { return plan_; }
  // The index last given by next() went out behind the one it was swapped with.
  bool lastMovedBack() const { return lastMovedBack_; }

 private:
  struct Slot {
    size_t original;  // the index at this position after the drops
    size_t current;   // after the swaps decided so far
    bool moved;
  };
  size_t nextKept();
  Slot& slot(size_t position);
  bool swapsDone() const { return nextSwap_ + 2 >= kept_; }
  void decideSwap();
  void emitPosition();
  bool isFree(size_t index, bool withCopies) const;
  size_t lowestAhead() const;

  ImpairmentOptions options_;
  size_t count_;
  size_t window_;
  ImpairmentReport plan_;
  size_t kept_ = 0;  // positions after the drops
  bool plain_ = false;  // no swaps or copies: the kept indices in order
  size_t nextIndex_ = 0;
  size_t dropCursor_ = 0;
  size_t emittedPlain_ = 0;
  std::deque<Slot> slots_;  // positions [slotsFrom_, slotsFrom_ + slots_.size())
  size_t slotsFrom_ = 0;
  std::mt19937_64 swapRng_;
  std::mt19937_64 copyRng_;
  size_t nextSwap_ = 1;  // positions 1 .. kept_ - 3 may start a swap
  size_t nextPosition_ = 0;
  std::set<size_t> swapped_;  // indices a swap has impaired, pruned behind the spacing rule
  std::set<size_t> copied_;
  std::vector<std::pair<size_t, size_t>> pending_;  // (position to go out before, index)
  std::deque<std::pair<size_t, bool>> out_;         // (index, copy) ready to go
  size_t reordered_ = 0;
  size_t duplicated_ = 0;
  size_t swaps_ = 0;
  std::set<size_t> movedBack_;  // the lower index of each swap, until it has gone out
  bool lastMovedBack_ = false;
  size_t highestOut_ = 0;  // the highest index gone out, for reordered_
  bool anyOut_ = false;
};

// The whole order at once, for tests and small streams.
std::vector<size_t> impairSendOrder(size_t count, const ImpairmentOptions& options,
                                    ImpairmentReport* report);

enum class TCPFraming { None, RFC4571 };

// One of several UDP destinations that get the same datagrams (SMPTE 2022-7 paths), with
// impairments of its own on top of those applied before the split.
struct SendPath {
  std::string host;  // numeric address or name
  uint16_t port = 0;
  std::string interfaceName;  // multicast: this path's interface (empty: SendOptions's)
  double delayMs = 0;         // added to every datagram of this path
  double lossPercent = 0;     // datagrams dropped on this path only, from its own seed
};

// What one path put on the wire.
struct SendPathReport {
  size_t datagrams = 0;  // sent on this path, duplicates included
  uint64_t wireBytes = 0;
  size_t dropped = 0;                  // datagrams this path's loss took
  std::vector<size_t> droppedIndices;  // the packet indices of those, in the order sent
  size_t early = 0;   // sent before their delay was up, the path's queue being full
  size_t unsent = 0;  // still waiting out their delay when the send was stopped
};

struct SendOptions {
  std::string host;  // numeric address or name, as the user gave it
  uint16_t port = 0;
  bool tcp = false;
  TCPFraming framing = TCPFraming::None;
  double rateMbitPerS = 0;  // > 0: paced at this payload bit rate
  bool realtime = false;    // paced by the stream's PCRs (falls back to the rate without them)
  ImpairmentOptions impairments;
  FecSendOptions fec;  // UDP only: column FEC to port+2, row FEC to port+4
  bool randomStart = true;  // random first sequence number and timestamp (else from the seed)
  uint32_t ssrc = 0;
  bool ssrcGiven = false;
  // UDP: bare TS packets, 7 a datagram, with no RTP header.
  bool rawTs = false;
  // Multicast: the interface to send on (a name or an index; empty: the routing default).
  std::string interfaceName;
  // Hops: -1 keeps the default, which is 1 for a multicast group and the system's for unicast.
  int ttl = -1;
  const std::atomic<bool>* stop = nullptr;  // set by another thread or a signal handler
  // TCP: after the last packet, half-close and wait until the receiver closes too, or this many
  // seconds pass, so that ending the send does not cut off what the receiver has yet to read.
  double tcpLingerS = 2.0;
  RistSendOptions rist;  // UDP only
  int dscp = -1;         // >= 0: the DSCP (0..63) of every datagram and segment sent
  // UDP, not empty: every datagram goes to each of these (host and port above are then
  // ignored), each with its own loss and delay. Not with TCP, RIST or FEC.
  std::vector<SendPath> paths;
};

// "host:port" of the options' destination, an IPv6 address in brackets ("[::1]:5004").
std::string destination(const SendOptions& options);

struct SendReport {
  size_t packets = 0;     // RTP packets in the stream (of a pipe: in what it gave)
  size_t datagrams = 0;   // packets put on the wire, duplicates included
  size_t sent = 0;        // packets of the stream put on the wire at least once
  uint64_t bytes = 0;     // payload bytes of the stream sent at least once
  uint64_t wireBytes = 0; // everything written to the socket
  uint64_t droppedBytes = 0;
  ImpairmentReport impairments;
  uint16_t firstSequence = 0;
  uint32_t ssrc = 0;
  double durationS = 0;
  bool pacedByPCR = false;
  bool stopped = false;   // ended early by the stop flag
  StreamScan input;       // what the input held, skipped bytes included
  size_t peakBufferBytes = 0;  // the most the input held in memory at once
  RistSendReport rist;
  uint64_t fecColumnPackets = 0;
  uint64_t fecRowPackets = 0;
  std::vector<SendPathReport> paths;  // one per SendOptions::paths entry
};

// The hop limit (`ttl` -1: 1 for a group, the system's for unicast) and, for a group, the
// interface (a name or an index; empty: the routing default) of a UDP socket that sends to `to`;
// false with *error set when one cannot be set.
bool setUdpSendOptions(int fd, const sockaddr* to, const std::string& interfaceName, int ttl,
                       std::string* error);

// A UDP socket for the options' destination, with their DSCP, interface and hop limit; false
// with *error set when it cannot be set up.
bool openUdpSendSocket(const SendOptions& options,
                       int* fd,
                       sockaddr_storage* to,
                       socklen_t* toLen,
                       std::string* error);

// Sends one datagram, waiting briefly (boundedly) while the socket buffer is full; an earlier
// datagram's ECONNREFUSED is not a failure.
bool sendUdpDatagram(int fd,
                     const uint8_t* bytes,
                     size_t length,
                     const sockaddr_storage& to,
                     socklen_t toLen,
                     std::string* error);

// Sends the stream of an opened input; false with *error set when the socket cannot be set up,
// a send or a read fails, or impairments are asked of an input that is not a regular file.
bool sendTransportStream(TSInput& input, const SendOptions& options, SendReport* report,
                         std::string* error);

}  // namespace rtpts
