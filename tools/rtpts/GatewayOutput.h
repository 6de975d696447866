// recv's gateway output (-o rtp://HOST:PORT, -o udp://HOST:PORT): the repaired stream sent on.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "NetworkUrl.h"
#include "StreamCopy.h"

namespace rtpts {

// True when an -o text asks for a gateway (it has "://") rather than naming a file.
bool isGatewayOutput(const std::string& text);

// Empty when `text` is a destination to send on to: rtp:// or udp:// with a numeric address
// (unicast or a group) and a port 1-65535, and no source or "@" (those are for receiving).
// Otherwise one line saying what is wrong, without the URL.
std::string parseGatewayUrl(const std::string& text, NetworkUrl* url);

// When each datagram may go: a token bucket that lets a burst of up to BURST datagrams go at
// once and refills at twice the stream's rate, the higher of its average since the first bytes
// (over at least 100 ms) and what came in the last whole second. Data that is sent as
// it arrives never waits; a backlog that the receiver releases at once (a gap given up or
// repaired after its wait, a reader held up) goes out at up to twice the rate, so it drains in
// about as long as it built up, without overrunning the socket buffers of the receivers
// further on. Pure: the caller gives every time.
class GatewayPacer {
 public:
  static constexpr int BURST = 16;
  // Datagrams' worth of bytes handed over at nowUs, to be sent.
  void offered(double datagrams, uint64_t nowUs);
  // The earliest time (us, on the caller's clock) at which the next datagram may go, asked at
  // nowUs; sent() when it has gone.
  uint64_t dueUs(uint64_t nowUs);
  void sent(uint64_t atUs);
  long long heldBack() const { return heldBack_; }  // datagrams that had to wait

 private:
  void refill(uint64_t nowUs);
  double ratePerUs(uint64_t nowUs) const;

  bool started_ = false;
  uint64_t firstUs_ = 0;
  uint64_t lastUs_ = 0;
  uint64_t windowStartUs_ = 0;
  double window_ = 0;          // offered since windowStartUs_
  double previousWindow_ = 0;  // in the second before it
  double total_ = 0;
  double tokens_ = BURST;
  long long heldBack_ = 0;
  bool waited_ = false;  // the datagram asked about was told to wait
};

struct GatewayOptions {
  NetworkUrl url;     // rawTs: bare TS, 7 packets a datagram; else RTP
  int ttl = -1;       // -1: 1 for a group, the system's for unicast
  std::string iface;  // a group's output interface (a name or an index); empty: routing default
  const std::atomic<int>* signal = nullptr;  // non-zero: stop waiting for the pacer
};

// The command line's gateway options checked together: empty when they agree, and then
// options->url is the destination (when `output` is a URL); else one line saying why not.
std::string gatewayUsageProblem(const std::string& output,
                                int ttl,
                                const std::string& iface,
                                GatewayOptions* options);

struct GatewayFigures {
  std::string destination;  // the URL as given
  bool rtp = true;
  long long datagrams = 0;        // sent on
  long long bytes = 0;            // TS bytes in them
  long long failedDatagrams = 0;  // the kernel refused them (ECONNREFUSED, ENOBUFS, ...)
  std::string lastFailure;        // strerror of the last refusal
  long long heldBack = 0;         // datagrams the pacer made wait, to bound a burst
  long long unalignedBytes = 0;   // dropped: not part of a TS packet starting with 0x47
  uint16_t firstSequence = 0;
  uint16_t lastSequence = 0;
  uint32_t ssrc = 0;
};

// Takes the stream as the copy reads it and sends it on in datagrams of 7 TS packets (188
// bytes, each starting with 0x47: bytes that do not line up, as after a payload that was not
// whole TS packets, are dropped and counted until the next sync byte). A remainder of fewer
// than 7 waits for the next bytes, and goes out shorter only at the end of a burst (idle) or of
// the stream (finish). RTP gets a
// random SSRC and first sequence number, numbers that run on by one per datagram whatever the
// input did (gaps, source changes), payload type 33, marker 0, and a 90 kHz timestamp of the
// time the bytes were read from the ring: the ring keeps no per-byte arrival or RTP time, so
// the original timestamps are not known here. A datagram the kernel refuses is counted and
// said on stderr at most once a second; it does not end the run.
class GatewayOutput : public CopySink {
 public:
  GatewayOutput() = default;
  ~GatewayOutput() override;
  GatewayOutput(const GatewayOutput&) = delete;
  GatewayOutput& operator=(const GatewayOutput&) = delete;

  // Opens the socket (connected, so a refusal by the far end is seen on a later send); false
  // with *error set when it cannot be.
  bool open(const std::string& text, const GatewayOptions& options, std::string* error);

  WriteOutcome write(const unsigned char* data, size_t size, long long* written) override;
  void discontinuity() override;
  // A remainder of fewer than 7 TS packets goes out once it has waited HOLD_US with nothing
  // more to read: the end of a burst, not a wait for bytes that may be seconds away.
  void idle() override;
  void finish() override;

  const GatewayFigures& figures() const { return figures_; }

 private:
  static constexpr size_t TS = 188;
  static constexpr size_t PER_DATAGRAM = 7;
  static constexpr size_t HEADER = 12;
  static constexpr uint64_t HOLD_US = 5000;

  void takePacket(const unsigned char* packet);
  // Sends the payload held; Interrupted when a stop came while it waited for the pacer.
  WriteOutcome emit(bool wait);
  void noteFailure(int error);

  int fd_ = -1;
  GatewayOptions options_;
  GatewayFigures figures_;
  GatewayPacer pacer_;
  uint16_t sequence_ = 0;
  uint32_t firstTimestamp_ = 0;
  uint64_t openedUs_ = 0;
  uint32_t timestamp_ = 0;  // of the bytes being written
  unsigned char datagram_[HEADER + TS * PER_DATAGRAM] = {};
  size_t packets_ = 0;        // TS packets held in datagram_
  uint64_t heldSinceUs_ = 0;  // when the first of them came
  unsigned char partial_[TS] = {};
  size_t partialLength_ = 0;
  uint64_t lastMessageUs_ = 0;
  long long unsaid_ = 0;  // failures since the last message
  bool said_ = false;
};

}  // namespace rtpts
