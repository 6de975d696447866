// The SMPTE 2022-1 recovery table: GStreamer's encoder output recorded once per matrix, then
// the same seeded losses given to rtpts's decoder (offline, on the replay's clock) and to
// GStreamer's rtpst2022-1-fecdec (replayed over loopback at the same pace). Prints residual
// loss, what the matrix could rebuild in theory, and the added latency of each rebuild.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DatagramRelay.h"
#include "FecOracle.h"
#include "FecPeers.h"
#include "FecRelay.h"
#include "LoopbackSocket.h"
#include "PeerMedia.h"
#include "repair/RTPFecMatrix.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Every table row sums the runs with seeds 1 to kSeeds. Each added seed costs one more real-time
// replay through GStreamer per matrix and loss.
constexpr unsigned kSeeds = 4;
constexpr int kSlotUs = 250;  // replay pace: one datagram each 250 µs (about 42 Mbit/s)

// The position in the recorded vector is the datagram's slot: both replays take its time as index
// * kSlotUs, and the drop flags use the same index.
struct Datagram {
  FecStream stream;
  Bytes bytes;
};

// RTP keeps the sequence number big-endian in bytes 2 and 3, so the packet must hold at least 4
// bytes.
uint16_t sequenceOf(const Bytes& p) {
  return static_cast<uint16_t>((p[2] << 8) | p[3]);
}

// The FEC header follows the 12-byte RTP header: base sequence in bytes 12 and 13, step in byte
// 25, member count in byte 26. Sums wrap at 16 bits: base 65530, step 10, count 3 gives 65530, 4,
// 14.
std::vector<uint16_t> protectedBy(const Bytes& fec) {
  uint16_t base = static_cast<uint16_t>((fec[12] << 8) | fec[13]);
  std::vector<uint16_t> members;
  for (unsigned k = 0; k < fec[26]; ++k)
    members.push_back(static_cast<uint16_t>(base + k * fec[25]));
  return members;
}

// GStreamer's encoder output in the order it makes it: each FEC after its last packet.
std::vector<Datagram> recordGStreamer(const std::string& media,
                                      unsigned columns,
                                      unsigned rows,
                                      const std::string& dir) {
  // Opened before the encoder starts, because its port goes into the encoder's command line.
  FecRelay capture;
  if (!capture.open(0))
    return {};
  ChildProcess encoder;
  if (!encoder.start(fec_peers::gstreamerEncoderCommand(media, capture.port(), columns, rows, true),
                     dir + "/enc.out", dir + "/enc.err") ||
      !encoder.waitFor(60s) || !capture.waitUntilQuiet(100ms, 5s)) {
    return {};
  }
  capture.stop();
  std::vector<Bytes> sent;
  // Keyed by the index in sent of the last media packet that the FEC datagrams protect.
  std::map<size_t, std::vector<Datagram>> after;
  const auto wire = capture.datagrams();
  for (const FecDatagram& d : wire) {
    if (d.stream == FEC_MEDIA)
      sent.push_back(d.bytes);
  }
  if (sent.empty())
    return {};
  for (const FecDatagram& d : wire) {
    if (d.stream == FEC_MEDIA)
      continue;
    // The 16-bit distance from the first media sequence is the index in sent, as long as the media
    // sequences run without gaps. First 65000 and last member 100 give 636, across the wrap. A FEC
    // whose index lies past the end of sent is left out of the result.
    after[static_cast<uint16_t>(protectedBy(d.bytes).back() - sequenceOf(sent.front()))].push_back(
        Datagram{d.stream, d.bytes});
  }
  std::vector<Datagram> out;
  for (size_t i = 0; i < sent.size(); ++i) {
    out.push_back(Datagram{FEC_MEDIA, sent[i]});
    for (const Datagram& f : after[i])
      out.push_back(f);
  }
  return out;
}

struct Outcome {
  size_t lost = 0;
  size_t recoverable = 0;
  size_t rebuilt = 0;
  std::vector<double> latencyMs;  // from a lost packet's slot to its rebuild
};

// The callback carries no time, so runOurs sets now before it feeds each datagram, and a rebuilt
// packet is stamped with the slot being fed at that moment.
class Rebuilt : public android::RTPFecRecoveredOutput {
 public:
  void onRecovered(const uint8_t* packet, size_t, android::RTPFecDirection) override {
    at[static_cast<uint16_t>((packet[2] << 8) | packet[3])] = now;
  }
  std::map<uint16_t, uint64_t> at;
  uint64_t now = 0;
};

Outcome runOurs(const std::vector<Datagram>& wire,
                const std::vector<bool>& dropped,
                const std::set<uint16_t>& lost) {
  android::RTPFecDecoder decoder;
  Rebuilt out;
  decoder.setOutput(&out);
  std::map<uint16_t, uint64_t> slot;
  for (size_t i = 0; i < wire.size(); ++i) {
    // The clock also advances over dropped datagrams, so a loss does not shorten the measured
    // latency.
    out.now = uint64_t{i} * kSlotUs;
    // Noted before the drop check, since the slots of the dropped packets are the ones the latency
    // is measured from.
    if (wire[i].stream == FEC_MEDIA)
      slot[sequenceOf(wire[i].bytes)] = out.now;
    if (dropped[i])
      continue;
    if (wire[i].stream == FEC_MEDIA) {
      decoder.addMedia(wire[i].bytes.data(), wire[i].bytes.size(), out.now);
    } else {
      decoder.addFec(wire[i].bytes.data(), wire[i].bytes.size(), out.now,
                     wire[i].stream == FEC_COLUMN ? android::RTPFecDirection::COLUMN
                                                  : android::RTPFecDirection::ROW);
    }
  }
  Outcome o;
  for (const auto& r : out.at) {
    if (!lost.count(r.first))
      continue;
    ++o.rebuilt;
    // Microseconds to milliseconds: lost in slot 40 and rebuilt in slot 130 is 90 * 250 us, or
    // 22.5 ms.
    o.latencyMs.push_back(static_cast<double>(r.second - slot[r.first]) / 1000.0);
  }
  return o;
}

// Unlike runOurs this replays in real time against a child process, so its latencies include
// scheduling and the loopback path. A setup step that fails returns with nothing rebuilt.
Outcome runGStreamer(const std::vector<Datagram>& wire,
                     const std::vector<bool>& dropped,
                     const std::set<uint16_t>& lost,
                     const std::string& dir) {
  Outcome o;
  DatagramRelay output;
  if (!output.open(0))
    return o;
  const int port = freeFecPortBase();
  ChildProcess decoder;
  if (!decoder.start(fec_peers::gstreamerDecoderCommand(port, output.port()), dir + "/dec.out",
                     dir + "/dec.err")) {
    return o;
  }
  // Media and both FEC ports must be bound before the first send; a datagram sent earlier would be
  // a loss that the drop flags don't know of.
  for (int k : {0, 2, 4}) {
    if (!waitUntilUdpPortBound(port + k, 20s))
      return o;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  std::map<uint16_t, Clock::time_point> slot;
  const Clock::time_point start = Clock::now() + 50ms;
  for (size_t i = 0; i < wire.size(); ++i) {
    // Due times are absolute, so one late wakeup does not push back all later datagrams.
    const Clock::time_point due = start + std::chrono::microseconds(uint64_t{i} * kSlotUs);
    if (wire[i].stream == FEC_MEDIA)
      slot[sequenceOf(wire[i].bytes)] = due;
    if (dropped[i])
      continue;
    std::this_thread::sleep_until(due);
    // The enum value selects the port, so the FecStream values must agree with the offsets 0, 2
    // and 4 awaited above.
    const sockaddr_in to = loopback::address(port + 2 * static_cast<int>(wire[i].stream));
    sendto(fd, wire[i].bytes.data(), wire[i].bytes.size(), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  close(fd);
  // The decoder may still hold packets back, so it is stopped only once its output has been quiet
  // for a second, or after 10 s.
  output.waitUntilQuiet(1s, 10s);
  decoder.stop();
  output.stop();
  std::set<uint16_t> seen;
  for (const CapturedDatagram& d : output.datagrams()) {
    const uint16_t s = sequenceOf(d.bytes);
    // The output can also hold media that was never dropped; only dropped sequences count, each at
    // its first arrival.
    if (!lost.count(s) || !seen.insert(s).second)
      continue;
    ++o.rebuilt;
    o.latencyMs.push_back(std::chrono::duration<double, std::milli>(d.arrival - slot[s]).count());
  }
  return o;
}

// Taken by value because it is sorted here. With an even count the median is the upper middle
// value: index 2 of 4.
std::string latency(std::vector<double> ms) {
  if (ms.empty())
    return "-";
  std::sort(ms.begin(), ms.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.1f / %.1f", ms[ms.size() / 2], ms.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!fec_peers::gstreamerHasFec(&why)) {
    std::fprintf(stderr, "fec_table: %s\n", why.c_str());
    return 2;
  }
  const std::string dir = argc > 1 ? argv[1] : "/tmp/rtpts-fec-bench";
  peers::runToCompletion({"/bin/mkdir", "-p", dir}, "/tmp", "fec-bench-mkdir", 10s);
  std::string error;
  const std::string media = fec_peers::longTestStream(dir, &error);
  if (media.empty()) {
    std::fprintf(stderr, "fec_table: %s\n", error.c_str());
    return 1;
  }
  struct Loss {
    const char* name;
    double rate;
    unsigned burst;
  };
  const Loss losses[] = {{"0.5 % random", 0.005, 1}, {"1 % random", 0.01, 1},
                         {"2 % random", 0.02, 1},    {"5 % random", 0.05, 1},
                         {"bursts of 5", 0.004, 5},  {"bursts of 15", 0.0015, 15}};
  std::printf(
      "| matrix | loss | lost | recoverable in theory | residual rtpts | residual GStreamer | "
      "latency rtpts ms (median / max) | latency GStreamer ms (median / max) |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  // Columns, then rows. One recording serves all losses and seeds of a matrix, so its rows differ
  // only in what was dropped.
  for (const auto& matrix : {std::pair<unsigned, unsigned>{10, 10}, {5, 5}, {20, 5}}) {
    const std::vector<Datagram> wire = recordGStreamer(media, matrix.first, matrix.second, dir);
    if (wire.empty()) {
      std::fprintf(stderr, "fec_table: recording GStreamer's encoder failed, see %s\n",
                   dir.c_str());
      return 1;
    }
    for (const Loss& loss : losses) {
      Outcome ours, theirs;
      size_t lostTotal = 0, recoverableTotal = 0;
      for (unsigned seed = 1; seed <= kSeeds; ++seed) {
        // Drops cover the whole wire, FEC included, and both decoders get the same ones. Mixing in
        // the columns gives each matrix its own seeds: 1019 for 10 columns and seed 1, 1014 for 5.
        const std::vector<bool> dropped =
            fec_oracle::seededDrops(wire.size(), loss.rate, loss.burst, seed * 1009 + matrix.first);
        std::set<uint16_t> lost;
        std::vector<std::vector<uint16_t>> groups;
        for (size_t i = 0; i < wire.size(); ++i) {
          if (wire[i].stream == FEC_MEDIA && dropped[i])
            lost.insert(sequenceOf(wire[i].bytes));
          // Only FEC datagrams that arrive can rebuild anything, so dropped ones don't enter the
          // theoretical limit.
          if (wire[i].stream != FEC_MEDIA && !dropped[i])
            groups.push_back(protectedBy(wire[i].bytes));
        }
        lostTotal += lost.size();
        recoverableTotal += fec_oracle::recoverable(groups, lost).size();
        Outcome a = runOurs(wire, dropped, lost);
        Outcome b = runGStreamer(wire, dropped, lost, dir);
        ours.rebuilt += a.rebuilt;
        theirs.rebuilt += b.rebuilt;
        ours.latencyMs.insert(ours.latencyMs.end(), a.latencyMs.begin(), a.latencyMs.end());
        theirs.latencyMs.insert(theirs.latencyMs.end(), b.latencyMs.begin(), b.latencyMs.end());
      }
      // The residual can't go below zero: both runs count a lost sequence at most once.
      std::printf("| %ux%u | %s | %zu | %zu | %zu | %zu | %s | %s |\n", matrix.first, matrix.second,
                  loss.name, lostTotal, recoverableTotal, lostTotal - ours.rebuilt,
                  lostTotal - theirs.rebuilt, latency(ours.latencyMs).c_str(),
                  latency(theirs.latencyMs).c_str());
      // The replays make each row slow, so it is flushed to show progress even when the output is
      // piped.
      std::fflush(stdout);
    }
  }
  return 0;
}
