// rtpts: receive an MPEG-2 transport stream carried in RTP into a file, send one, or show both.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "RTPStreamPort.h"
#include "StreamCopy.h"
#include "TSSender.h"
#include "mm_log.h"

#ifndef RTPTS_VERSION
#define RTPTS_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_RUNTIME = 1;
constexpr int EXIT_USAGE = 2;

std::atomic<int> gSignal{0};
std::atomic<bool> gStop{false};

extern "C" void onStopSignal(int signo) {
  gSignal.store(signo);
  gStop.store(true);
}

// The first Ctrl-C ends cleanly; SA_RESETHAND lets a second one end at once.
void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a closed output pipe is reported by the write
}

void setVerbosity(int verbose, bool quiet) {
  if (quiet) MM_PRIO_ERROR = 0;
  if (verbose >= 1) MM_PRIO_LOW = 1;
  if (verbose >= 2) MM_PRIO_DEBUG = 1;
}

bool writeJson(const std::string& path, const nlohmann::json& json, const char* command) {
  std::string text = json.dump(2) + "\n";
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0;
  }
  std::ofstream file(path);
  file << text;
  file.close();
  if (!file) {
    std::fprintf(stderr, "rtpts %s: cannot write %s: %s\n", command, path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Checked before the work starts, so that a path the figures cannot go to is said at once, not
// after a whole capture. A file this makes is removed again: only the final write leaves one.
bool statsJsonWritable(const std::string& path, const char* command) {
  if (path.empty() || path == "-") return true;
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    std::fprintf(stderr, "rtpts %s: cannot write %s: %s\n", command, path.c_str(), std::strerror(errno));
    return false;
  }
  std::fclose(f);
  if (!existed) std::remove(path.c_str());
  return true;
}

double megabits(double bytes) { return bytes * 8.0 / 1e6; }

// ---- recv ----

struct RecvArgs {
  int port = -1;
  bool tcp = false;
  std::string framing = "none";
  unsigned int cacheSize = 0;
  int receiveBuffer = 0;
  std::string output = "-";
  double durationS = 0;
  double idleTimeoutS = 0;
  unsigned int reorderTimeoutMs = 100;
  // Followed by default: a sender restarted by its user (FFmpeg comes back with a new port,
  // SSRC and first sequence number) would otherwise be ignored until the capture ends.
  unsigned int sourceTimeoutMs = 2000;
  std::string statsJson;
  int verbose = 0;
  bool quiet = false;
};

android::RTPTcpFraming receiverFraming(const std::string& name) {
  return name == "rfc4571" ? android::RTP_TCP_FRAMING_RFC4571 : android::RTP_TCP_FRAMING_NONE;
}

// The library reports a failed bind only through its log; bind the same port once to say why.
std::string whyCannotListen(int port, bool tcp) {
  int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return std::strerror(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  std::string reason = "the receiver could not be set up";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) reason = std::strerror(errno);
  ::close(fd);
  return reason;
}

nlohmann::json receiveFigures(const rtpts::CopyResult& copy, const android::RTPStatistics& s) {
  return {
      {"bytes", copy.bytes},
      {"skipped_bytes", copy.skippedBytes},
      {"packets", s.totalPackets},
      {"lost", s.lost},
      {"reordered", s.reordered},
      {"late", s.late},
      {"duplicates", s.duplicates},
      {"out_of_order", s.outOfOrderPackets},
      {"invalid", s.invalidPackets},
      {"foreign_sender", s.foreignSenderPackets},
      {"probation_discards", s.probationDiscards},
      {"sequence_jumps", s.sequenceJumps},
      {"source_changes", s.sourceChanges},
      {"overwrite_discards", s.overwriteDiscards},
      {"datagrams", s.datagramsReceived},
      {"empty_datagrams", s.emptyDatagrams},
      {"reorder_timeout_flushes", s.reorderTimeoutFlushes},
      {"stream_bytes", s.bytesReceived},
      {"ring_capacity", s.ringCapacity},
      {"socket_receive_buffer", s.socketReceiveBuffer},
      {"duration_s", copy.durationS},
      {"end", rtpts::copyEndName(copy.end)},
  };
}

// Unread bytes as a share of the ring: near 100% the receiver starts refusing packets.
int ringFillPercent(const rtpts::CopyProgress& p) {
  if (p.stats.ringCapacity <= 0) return 0;
  long long unread = p.stats.bytesReceived - p.bytes - p.skippedBytes;
  return static_cast<int>(unread * 100 / p.stats.ringCapacity);
}

void printStatusLine(const rtpts::CopyProgress& p) {
  double rate = p.elapsedS > 0 ? megabits(static_cast<double>(p.bytes)) / p.elapsedS : 0;
  std::fprintf(stderr, "\r\033[K%7.1f s  %9.2f MB  %7.2f Mbit/s  pkts %lld  lost %lld  ooo %lld  inv %lld  ring %d%%",
               p.elapsedS, static_cast<double>(p.bytes) / 1e6, rate,
               static_cast<long long>(p.stats.totalPackets), static_cast<long long>(p.stats.lost),
               static_cast<long long>(p.stats.outOfOrderPackets), static_cast<long long>(p.stats.invalidPackets),
               ringFillPercent(p));
  std::fflush(stderr);
}

// "1 datagram", "2 datagrams".
std::string count(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One line per kind of packet the receiver set aside, only for those that happened, each with
// the reason; `recvHints` names the recv option that changes it.
void printIgnored(FILE* to, const char* command, const android::RTPStatistics& s, bool recvHints) {
  struct Line {
    long long n;
    const char* one;
    const char* many;
    const char* why;
    const char* hint;
  };
  const Line lines[] = {
      {s.foreignSenderPackets, "datagram", "datagrams",
       "from other senders: the stream comes from the sender it locked onto",
       "; --source-timeout lets a new one take over once that one falls silent"},
      {s.invalidPackets, "invalid packet", "invalid packets",
       ": bad RTP header, payload type other than 33, another SSRC, or too long", ""},
      {s.probationDiscards, "packet", "packets",
       "from a source that never locked: a new source needs 2 packets in sequence", ""},
      {s.sequenceJumps, "packet", "packets",
       "after sequence jumps that no next packet confirmed", ""},
      {s.late, "late packet", "late packets",
       ": they arrived after their gap had been given up", "; a longer --reorder-timeout waits longer"},
      {s.duplicates, "duplicate packet", "duplicate packets", ": copies of packets already received", ""},
      {s.overwriteDiscards, "packet", "packets",
       "because the reader fell behind: the ring was full of unread bytes", "; a larger --cache-size holds more"},
  };
  for (const Line& line : lines) {
    if (line.n <= 0) continue;
    // A reason that starts with a colon follows the count directly.
    std::fprintf(to, "rtpts %s: ignored %s%s%s%s\n", command, count(line.n, line.one, line.many).c_str(),
                 line.why[0] == ':' ? "" : " ", line.why, recvHints ? line.hint : "");
  }
  if (s.sourceChanges > 0) {
    std::fprintf(to, "rtpts %s: followed %s: a new sender took over once the one before had fallen silent\n",
                 command, count(s.sourceChanges, "source change", "source changes").c_str());
  }
}

void printReceiveSummary(FILE* to, const char* command, const rtpts::CopyResult& copy,
                         const android::RTPStatistics& s) {
  double rate = copy.durationS > 0 ? megabits(static_cast<double>(copy.bytes)) / copy.durationS : 0;
  std::fprintf(to, "rtpts %s: received %lld bytes in %.2f s (%.2f Mbit/s), end: %s\n", command,
               copy.bytes, copy.durationS, rate, rtpts::copyEndName(copy.end));
  std::fprintf(to,
               "rtpts %s: packets %lld, lost %lld, reordered %lld, late %lld, duplicates %lld, out of order %lld, "
               "invalid %lld, foreign sender %lld, source changes %lld\n",
               command, static_cast<long long>(s.totalPackets), static_cast<long long>(s.lost),
               static_cast<long long>(s.reordered), static_cast<long long>(s.late),
               static_cast<long long>(s.duplicates), static_cast<long long>(s.outOfOrderPackets),
               static_cast<long long>(s.invalidPackets), static_cast<long long>(s.foreignSenderPackets),
               static_cast<long long>(s.sourceChanges));
  printIgnored(to, command, s, std::strcmp(command, "recv") == 0);
  if (copy.skippedBytes > 0) {
    std::fprintf(to, "rtpts %s: %lld bytes were overwritten in the ring before they could be read; "
                     "a larger --cache-size keeps them\n",
                 command, copy.skippedBytes);
  }
  if (copy.stopTimedOut) {
    std::fprintf(to, "rtpts %s: the receiver did not stop in time; packets it still held are not in the output\n",
                 command);
  }
}

RTPStreamPortOptions portOptions(const RecvArgs& args) {
  RTPStreamPortOptions options;
  options.tcp = args.tcp;
  options.tcpFraming = receiverFraming(args.framing);
  options.cacheSize = args.cacheSize;
  options.reorderTimeoutMs = args.reorderTimeoutMs;
  options.receiveBufferSize = args.receiveBuffer;
  options.sourceTimeoutMs = args.sourceTimeoutMs;
  return options;
}

int runRecv(const RecvArgs& args) {
  setVerbosity(args.verbose, args.quiet);
  if (args.output == "-" && args.statsJson == "-") {
    std::fprintf(stderr, "rtpts recv: --stats-json - and -o - both write to stdout; give one of them a file\n");
    return EXIT_USAGE;
  }
  if (!statsJsonWritable(args.statsJson, "recv")) return EXIT_RUNTIME;
  FILE* out = stdout;
  if (args.output == "-") {
    if (::isatty(STDOUT_FILENO)) {
      std::fprintf(stderr, "rtpts recv: refusing to write a transport stream to a terminal; use -o FILE or a pipe\n");
      return EXIT_USAGE;
    }
  } else {
    out = std::fopen(args.output.c_str(), "wb");
    if (!out) {
      std::fprintf(stderr, "rtpts recv: cannot create %s: %s\n", args.output.c_str(), std::strerror(errno));
      return EXIT_RUNTIME;
    }
  }
  const char* transport = args.tcp ? "tcp" : "udp";
  int status = EXIT_OK;
  {
    RTPStreamPort port(args.port, portOptions(args));
    int bound = port.GetLocalPort();
    if (bound <= 0 || port.Start() != 0) {
      std::fprintf(stderr, "rtpts recv: cannot listen on %s port %d: %s\n", transport, args.port,
                   whyCannotListen(args.port, args.tcp).c_str());
      if (out != stdout) std::fclose(out);
      return EXIT_RUNTIME;
    }
    // Printed even with -q: scripts that ask for port 0 read the port from it.
    std::fprintf(stderr, "rtpts recv: listening on %s port %d\n", transport, bound);

    rtpts::CopyLimits limits;
    limits.durationS = args.durationS;
    limits.idleTimeoutS = args.idleTimeoutS;
    limits.signal = &gSignal;
    bool statusLine = !args.quiet && ::isatty(STDERR_FILENO);
    if (statusLine) limits.onTick = printStatusLine;
    rtpts::CopyResult copy = rtpts::copyStream(port, out, limits);
    if (statusLine) std::fputc('\n', stderr);

    android::RTPStatistics stats{};
    port.GetStatistics(&stats);
    if (!copy.error.empty()) {
      std::fprintf(stderr, "rtpts recv: %s: %s\n", copy.end == rtpts::CopyEnd::ReadFailed ? "read failed" : "write failed",
                   copy.error.c_str());
    }
    if (copy.end == rtpts::CopyEnd::ReadFailed || copy.end == rtpts::CopyEnd::WriteFailed) status = EXIT_RUNTIME;
    if (!args.quiet) printReceiveSummary(stderr, "recv", copy, stats);
    if (!args.statsJson.empty()) {
      nlohmann::json json = receiveFigures(copy, stats);
      json["transport"] = transport;
      json["port"] = bound;
      json["source_timeout_ms"] = args.sourceTimeoutMs;
      if (!writeJson(args.statsJson, json, "recv")) status = EXIT_RUNTIME;
    }
    std::fflush(out);
    // The receiver's wait for a TCP peer does not look at stop requests: its accept attempts
    // run out first. Say so rather than seem to hang.
    if (args.tcp && stats.datagramsReceived == 0 && !args.quiet) {
      std::fprintf(stderr, "rtpts recv: no TCP peer connected; the receiver stops once its wait "
                           "for one ends (at most 15 s)\n");
    }
  }
  if (out != stdout && std::fclose(out) != 0) {
    std::fprintf(stderr, "rtpts recv: cannot write %s: %s\n", args.output.c_str(), std::strerror(errno));
    status = EXIT_RUNTIME;
  }
  return status;
}

// ---- send ----

struct SendArgs {
  std::string file;
  std::string to;
  bool tcp = false;
  std::string framing = "none";
  double rate = 0;
  bool realtime = false;
  double loss = 0;
  double reorder = 0;
  double duplicate = 0;
  uint64_t seed = 1;
  bool seedGiven = false;
  size_t spacing = 0;
  std::string ssrc;
  std::string statsJson;
  int verbose = 0;
  bool quiet = false;
};

// HOST:PORT, [IPv6]:PORT; empty when it parses, else why not.
std::string parseDestination(const std::string& text, std::string* host, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return "expected HOST:PORT";
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string p = text.substr(colon + 1);
  if (p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5 || std::stoi(p) < 1 ||
      std::stoi(p) > 65535) {
    return "port must be 1-65535";
  }
  *host = h;
  *port = static_cast<uint16_t>(std::stoi(p));
  return "";
}

bool parseSSRC(const std::string& text, uint32_t* ssrc) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull || text[0] == '-') return false;
  *ssrc = static_cast<uint32_t>(value);
  return true;
}

void printSendReport(const rtpts::SendOptions& options, const rtpts::SendReport& r) {
  const char* transport = options.tcp ? "tcp" : "udp";
  double rate = r.durationS > 0 ? megabits(static_cast<double>(r.bytes)) / r.durationS : 0;
  std::printf("rtpts send: sent %zu of %zu packets (%llu bytes) to %s over %s in %.2f s (%.2f Mbit/s)%s\n",
              r.sent, r.packets, static_cast<unsigned long long>(r.bytes), rtpts::destination(options).c_str(),
              transport, r.durationS, rate, r.stopped ? ", interrupted" : "");
  std::printf("rtpts send: impaired: %zu dropped, %zu reordered, %zu duplicated; first sequence %u, ssrc 0x%08x\n",
              r.impairments.dropped, r.impairments.reordered, r.impairments.duplicated,
              static_cast<unsigned>(r.firstSequence), static_cast<unsigned>(r.ssrc));
  std::fflush(stdout);
}

nlohmann::json sendFigures(const rtpts::SendOptions& options, const rtpts::SendReport& r) {
  return {
      {"packets", r.packets},
      {"datagrams", r.datagrams},
      {"bytes", r.bytes},
      {"wire_bytes", r.wireBytes},
      {"dropped", r.impairments.dropped},
      {"dropped_bytes", r.droppedBytes},
      {"dropped_packets", r.impairments.droppedIndices},
      {"reordered", r.impairments.reordered},
      {"duplicated", r.impairments.duplicated},
      {"first_sequence", r.firstSequence},
      {"ssrc", r.ssrc},
      {"duration_s", r.durationS},
      {"paced_by_pcr", r.pacedByPCR},
      {"interrupted", r.stopped},
      {"transport", options.tcp ? "tcp" : "udp"},
  };
}

int runSend(const SendArgs& args) {
  setVerbosity(args.verbose, args.quiet);
  if (!statsJsonWritable(args.statsJson, "send")) return EXIT_RUNTIME;
  rtpts::SendOptions options;
  std::string problem = parseDestination(args.to, &options.host, &options.port);
  if (!problem.empty()) {
    std::fprintf(stderr, "rtpts send: --to %s: %s\n", args.to.c_str(), problem.c_str());
    return EXIT_USAGE;
  }
  if (!args.ssrc.empty() && !parseSSRC(args.ssrc, &options.ssrc)) {
    std::fprintf(stderr, "rtpts send: --ssrc %s: expected a 32-bit number (decimal or 0x hex)\n", args.ssrc.c_str());
    return EXIT_USAGE;
  }
  options.ssrcGiven = !args.ssrc.empty();
  std::vector<uint8_t> data;
  std::string error;
  if (!rtpts::loadTransportStream(args.file, &data, &error)) {
    std::fprintf(stderr, "rtpts send: %s\n", error.c_str());
    return EXIT_RUNTIME;
  }
  options.tcp = args.tcp;
  options.framing = args.framing == "rfc4571" ? rtpts::TCPFraming::RFC4571 : rtpts::TCPFraming::None;
  options.rateMbitPerS = args.rate;
  options.realtime = args.rate <= 0;  // the stream's own pace unless a rate is given
  options.impairments.lossPercent = args.loss;
  options.impairments.reorderPercent = args.reorder;
  options.impairments.duplicatePercent = args.duplicate;
  options.impairments.seed = args.seed;
  options.impairments.spacing = args.spacing;
  options.randomStart = !args.seedGiven;
  options.stop = &gStop;
  if (options.realtime) {
    bool hasPCR = false;
    rtpts::planPackets(data, 0, &hasPCR);
    if (!hasPCR) {
      std::fprintf(stderr, "rtpts send: %s carries no PCRs to pace by; give --rate MBITS\n", args.file.c_str());
      return EXIT_RUNTIME;
    }
  }
  rtpts::SendReport report;
  if (!rtpts::sendTransportStream(data, options, &report, &error)) {
    std::fprintf(stderr, "rtpts send: %s\n", error.c_str());
    return EXIT_RUNTIME;
  }
  if (!args.quiet) printSendReport(options, report);
  if (!args.statsJson.empty() && !writeJson(args.statsJson, sendFigures(options, report), "send")) return EXIT_RUNTIME;
  return EXIT_OK;
}

// ---- demo ----

struct DemoArgs {
  std::string sample;
  std::string output = "rtpts-demo.ts";
  double rate = 20;
  double reorder = 5;
  double duplicate = 5;
  std::string statsJson;
  int verbose = 0;
  bool quiet = false;
};

bool isReadable(const std::string& path) { return !path.empty() && ::access(path.c_str(), R_OK) == 0; }

std::string executableDirectory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

// The bundled sample: beside the binary, in the installed share directory, or in the source tree.
std::string findSample() {
  std::string dir = executableDirectory();
  std::vector<std::string> candidates = {dir + "/sample.ts", dir + "/../share/rtpts/sample.ts"};
#ifdef RTPTS_INSTALLED_SAMPLE
  candidates.push_back(RTPTS_INSTALLED_SAMPLE);
#endif
#ifdef RTPTS_SOURCE_SAMPLE
  candidates.push_back(RTPTS_SOURCE_SAMPLE);
#endif
  for (const std::string& candidate : candidates) {
    if (isReadable(candidate)) return candidate;
  }
  return "";
}

bool sameContents(const std::string& path, const std::vector<uint8_t>& expected, long long* differsAt) {
  std::vector<uint8_t> got;
  std::ifstream file(path, std::ios::binary);
  got.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  size_t common = std::min(got.size(), expected.size());
  size_t at = 0;
  while (at < common && got[at] == expected[at]) at++;
  *differsAt = at;
  return got.size() == expected.size() && at == common;
}

int runDemo(const DemoArgs& args) {
  // The demo reports its own figures; the library's log (its traces are at the error level)
  // joins in from -v on.
  setVerbosity(args.verbose, args.quiet);
  if (args.verbose == 0) MM_PRIO_ERROR = 0;
  if (!statsJsonWritable(args.statsJson, "demo")) return EXIT_RUNTIME;
  std::string samplePath = args.sample.empty() ? findSample() : args.sample;
  if (samplePath.empty()) {
    std::fprintf(stderr, "rtpts demo: cannot find the bundled sample.ts; give --sample FILE\n");
    return EXIT_RUNTIME;
  }
  std::vector<uint8_t> sample;
  std::string error;
  if (!rtpts::loadTransportStream(samplePath, &sample, &error)) {
    std::fprintf(stderr, "rtpts demo: %s\n", error.c_str());
    return EXIT_RUNTIME;
  }
  FILE* out = std::fopen(args.output.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "rtpts demo: cannot create %s: %s\n", args.output.c_str(), std::strerror(errno));
    return EXIT_RUNTIME;
  }

  RTPStreamPortOptions receiver;
  receiver.reorderTimeoutMs = 100;
  RTPStreamPort port(0, receiver);
  int bound = port.GetLocalPort();
  if (bound <= 0 || port.Start() != 0) {
    std::fprintf(stderr, "rtpts demo: cannot listen on a loopback udp port\n");
    std::fclose(out);
    return EXIT_RUNTIME;
  }
  rtpts::SendOptions send;
  send.host = "127.0.0.1";
  send.port = static_cast<uint16_t>(bound);
  send.rateMbitPerS = args.rate;
  send.impairments.reorderPercent = args.reorder;
  send.impairments.duplicatePercent = args.duplicate;
  send.impairments.seed = 1;
  // One impairment at a time: the receiver resolves each gap with its 20-slot reorder queue, and
  // a swap straddling the end of that queue's release would be lost, which is not the point here.
  send.impairments.spacing = 25;
  send.stop = &gStop;
  std::printf("rtpts demo: sending %s (%zu bytes) to 127.0.0.1:%d over udp at %.1f Mbit/s, "
              "%.1f%% reordered, %.1f%% duplicated\n",
              samplePath.c_str(), sample.size(), bound, args.rate, args.reorder, args.duplicate);
  std::fflush(stdout);

  rtpts::SendReport sent;
  std::string sendError;
  std::atomic<bool> sendOk{false};
  std::atomic<bool> sendDone{false};
  std::thread sender([&] {
    sendOk = rtpts::sendTransportStream(sample, send, &sent, &sendError);
    sendDone = true;
  });

  rtpts::CopyLimits limits;
  limits.signal = &gSignal;
  limits.done = [&](long long bytes) { return bytes >= static_cast<long long>(sample.size()); };
  // Safety nets only: a complete stream ends the copy long before either.
  limits.idleTimeoutS = 2.0;
  limits.durationS = 30.0 + megabits(static_cast<double>(sample.size())) / args.rate;
  rtpts::CopyResult copy = rtpts::copyStream(port, out, limits);
  gStop = true;  // an early end of the copy must not leave the sender running
  sender.join();
  bool closed = std::fclose(out) == 0;

  android::RTPStatistics stats{};
  port.GetStatistics(&stats);
  if (!sendOk) std::fprintf(stderr, "rtpts demo: %s\n", sendError.c_str());
  if (!args.quiet) {
    printSendReport(send, sent);
    printReceiveSummary(stdout, "demo", copy, stats);
    // Side by side, in the same order, so that each impairment can be checked against what came.
    std::printf("rtpts demo: sender dropped %zu, reordered %zu, duplicated %zu; "
                "receiver counted lost %lld, reordered %lld, duplicates %lld\n",
                sent.impairments.dropped, sent.impairments.reordered, sent.impairments.duplicated,
                static_cast<long long>(stats.lost), static_cast<long long>(stats.reordered),
                static_cast<long long>(stats.duplicates));
  }
  long long differsAt = 0;
  bool identical = sendOk && closed && sameContents(args.output, sample, &differsAt);
  if (identical) {
    std::printf("rtpts demo: %s is byte-identical to the sample (%zu bytes)\n", args.output.c_str(), sample.size());
  } else {
    std::printf("rtpts demo: %s differs from the sample (%lld of %zu bytes received, first difference at byte %lld)\n",
                args.output.c_str(), copy.bytes, sample.size(), differsAt);
  }
  if (!args.statsJson.empty()) {
    nlohmann::json json = receiveFigures(copy, stats);
    json["identical"] = identical;
    json["sender"] = sendFigures(send, sent);
    if (!writeJson(args.statsJson, json, "demo")) return EXIT_RUNTIME;
  }
  return identical ? EXIT_OK : EXIT_RUNTIME;
}

// CLI::Range on doubles prints its bounds with six decimals; say it plainly.
CLI::Validator percentage() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(value >= 0 && value <= 100)) {
          return "Value " + text + " is not a percentage from 0 to 100";
        }
        return "";
      },
      "PCT");
}

// A bit rate in Mbit/s; written so that NaN fails too (CLI::Range lets it through).
CLI::Validator bitRate() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(value >= 0.001 && value <= 10000.0)) {
          return "Value " + text + " is not a bit rate from 0.001 to 10000 Mbit/s";
        }
        return "";
      },
      "MBITS");
}

CLI::Validator positiveSeconds() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(value > 0 && value < 1e9)) {
          return "Value " + text + " is not a positive number of seconds";
        }
        return "";
      },
      "SECONDS");
}

void addVerbosity(CLI::App* command, int* verbose, bool* quiet) {
  auto* v = command->add_flag("-v,--verbose", *verbose, "Log more: -v low level, -vv debug level");
  command->add_flag("-q,--quiet", *quiet, "Only errors of the tool itself: no log, status or summary")->excludes(v);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"rtpts: receive and send MPEG-2 transport streams carried in RTP (payload type 33)", "rtpts"};
  app.set_version_flag("--version", RTPTS_VERSION);
  app.require_subcommand(1);

  RecvArgs recv;
  CLI::App* recvCmd = app.add_subcommand("recv", "Receive a stream on a local port and write it to a file or stdout");
  recvCmd->add_option("-p,--port", recv.port, "Local port (0: any free port, printed on stderr)")
      ->required()->check(CLI::Range(0, 65535));
  CLI::Option* recvTcp = recvCmd->add_flag("--tcp", recv.tcp, "Accept one TCP connection instead of UDP");
  recvCmd->add_option("--framing", recv.framing, "TCP framing: none (1328-byte records) or rfc4571 (length-prefixed)")
      ->check(CLI::IsMember({"none", "rfc4571"}))->needs(recvTcp)->capture_default_str();
  // The ring holds at least one datagram's payload; the receiver refuses less.
  recvCmd->add_option("--cache-size", recv.cacheSize, "Ring buffer size in bytes (suffixes k, M; default 10 MiB)")
      ->transform(CLI::AsSizeValue(false))->check(CLI::Range(1316u, 0x7FFFFFFFu));
  recvCmd->add_option("--rcvbuf", recv.receiveBuffer, "Socket receive buffer to ask for, in bytes (suffixes k, M)")
      ->transform(CLI::AsSizeValue(false))->check(CLI::Range(1, 0x7FFFFFFF));
  recvCmd->add_option("-o,--output", recv.output, "Output file, or - for stdout")->capture_default_str();
  recvCmd->add_option("--duration", recv.durationS, "Stop after this many seconds")->check(positiveSeconds());
  recvCmd->add_option("--idle-timeout", recv.idleTimeoutS,
                      "Stop after this many seconds in which no datagram arrives, once one has")
      ->check(positiveSeconds());
  recvCmd->add_option("--reorder-timeout", recv.reorderTimeoutMs,
                      "Release reordering waits after this many ms (0: only when 20 packets are queued)")
      ->check(CLI::Range(0u, 60000u))->capture_default_str();
  recvCmd->add_option("--source-timeout", recv.sourceTimeoutMs,
                      "Follow a new sender once the current one has been silent this many ms (0: keep the first)")
      ->check(CLI::Range(0u, 3600000u))->capture_default_str();
  recvCmd->add_option("--stats-json", recv.statsJson, "Write the final figures as JSON to this file (- for stdout)");
  addVerbosity(recvCmd, &recv.verbose, &recv.quiet);

  SendArgs send;
  CLI::App* sendCmd = app.add_subcommand("send", "Send a transport stream file as RTP");
  sendCmd->add_option("file", send.file, "Transport stream file (188-byte packets)")->required();
  sendCmd->add_option("--to", send.to, "Destination HOST:PORT")->required();
  CLI::Option* sendTcp = sendCmd->add_flag("--tcp", send.tcp, "Send over one TCP connection instead of UDP");
  sendCmd->add_option("--framing", send.framing, "TCP framing: none (1328-byte records) or rfc4571 (length-prefixed)")
      ->check(CLI::IsMember({"none", "rfc4571"}))->needs(sendTcp)->capture_default_str();
  CLI::Option* rate = sendCmd->add_option("--rate", send.rate, "Send at this payload bit rate, in Mbit/s")
                          ->check(bitRate());
  sendCmd->add_flag("--realtime", send.realtime, "Send at the stream's own pace, from its PCRs (the default)")
      ->excludes(rate);
  sendCmd->add_option("--loss", send.loss, "Drop this percentage of packets")->check(percentage());
  sendCmd->add_option("--reorder", send.reorder, "Swap this percentage of packets with a later one")
      ->check(percentage());
  sendCmd->add_option("--duplicate", send.duplicate, "Send this percentage of packets twice")
      ->check(percentage());
  sendCmd->add_option("--seed", send.seed, "Seed of the impairments and of the first sequence number and timestamp")
      ->each([&](const std::string&) { send.seedGiven = true; });
  sendCmd->add_option("--spacing", send.spacing,
                      "Keep impairments at least this many packets apart (0: independent)")
      ->check(CLI::Range(0, 100000));
  sendCmd->add_option("--ssrc", send.ssrc, "SSRC to send with (decimal or 0x hex; default random)");
  sendCmd->add_option("--stats-json", send.statsJson, "Write what was sent as JSON to this file (- for stdout)");
  addVerbosity(sendCmd, &send.verbose, &send.quiet);

  DemoArgs demo;
  CLI::App* demoCmd = app.add_subcommand("demo", "Send the bundled sample to a receiver in this process over loopback");
  demoCmd->add_option("--sample", demo.sample, "Transport stream to send instead of the bundled sample");
  demoCmd->add_option("-o,--output", demo.output, "Where to write what is received")->capture_default_str();
  demoCmd->add_option("--rate", demo.rate, "Send rate in Mbit/s")->check(bitRate())->capture_default_str();
  demoCmd->add_option("--reorder", demo.reorder, "Percentage of packets reordered")->check(percentage())
      ->capture_default_str();
  demoCmd->add_option("--duplicate", demo.duplicate, "Percentage of packets duplicated")->check(percentage())
      ->capture_default_str();
  demoCmd->add_option("--stats-json", demo.statsJson, "Write the figures as JSON to this file (- for stdout)");
  addVerbosity(demoCmd, &demo.verbose, &demo.quiet);

  bool known = false;
  for (const CLI::App* command : app.get_subcommands({})) known = known || (argc > 1 && command->get_name() == argv[1]);
  if (argc > 1 && argv[1][0] != '-' && !known) {
    std::fprintf(stderr, "rtpts: unknown command '%s' (see 'rtpts --help')\n", argv[1]);
    return EXIT_USAGE;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string where = "rtpts";
    for (const CLI::App* command : app.get_subcommands()) where += " " + command->get_name();
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", where.c_str(), e.what(), where.c_str());
    return EXIT_USAGE;
  }

  installStopHandlers();
  if (recvCmd->parsed()) return runRecv(recv);
  if (sendCmd->parsed()) return runSend(send);
  return runDemo(demo);
}
