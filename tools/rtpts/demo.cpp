// rtpts demo: send the bundled sample to a receiver in this process over loopback, and check it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "DemoFec.h"
#include "RTPStreamPort.h"
#include "Report.h"
#include "StreamCopy.h"
#include "TSSender.h"
#include "mm_log.h"

namespace rtpts {

namespace {

struct DemoArgs {
  std::string sample;
  std::string output = "rtpts-demo.ts";
  double rate = 20;
  double reorder = 5;
  double duplicate = 5;
  // Recovery by retransmission: the sender loses this share of first sendings on the wire and
  // answers the receiver's NACKs, so the sample still arrives whole.
  bool rist = false;
  unsigned bufferMs = 1000;
  // SMPTE 2022-1 FEC over L x D ("L,D"; empty: none).
  std::string fec;
  // The share of packets lost: dropped by the sender, or with --rist lost on their first way.
  double loss = 0;
  std::string statsJson;
  int verbose = 0;
  bool quiet = false;
};

bool isReadable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

std::string executableDirectory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return "";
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
    if (isReadable(candidate))
      return candidate;
  }
  return "";
}

// Read side by side, one RTP payload (7 TS packets) at a time: the sample may be larger than
// memory allows twice over. The expected side leaves out the packets in `skipped`.
bool sameContents(const std::string& path,
                  const std::string& expectedPath,
                  const std::set<size_t>& skipped,
                  long long* differsAt) {
  *differsAt = 0;
  FILE* got = std::fopen(path.c_str(), "rb");
  FILE* expected = std::fopen(expectedPath.c_str(), "rb");
  bool same = got != nullptr && expected != nullptr;
  std::vector<uint8_t> a(android::RTP_PAYLOAD_SIZE);
  std::vector<uint8_t> b(a.size());
  for (size_t packet = 0; same; ++packet) {
    size_t m = std::fread(b.data(), 1, b.size(), expected);
    if (m != 0 && skipped.count(packet) != 0)
      continue;
    size_t n = std::fread(a.data(), 1, m == 0 ? a.size() : m, got);
    size_t common = std::min(n, m);
    size_t at = 0;
    while (at < common && a[at] == b[at])
      at++;
    *differsAt += static_cast<long long>(at);
    same = at == common && n == m;
    if (n == 0)
      break;
  }
  if (got != nullptr)
    std::fclose(got);
  if (expected != nullptr)
    std::fclose(expected);
  return same;
}

// A loopback port pair (even, and the next one) free at the moment of asking: RTCP goes on the
// port after the RTP one. 0 when none was found in a bounded number of tries.
int freeEvenPortPair() {
  for (int attempt = 0; attempt < 64; attempt++) {
    int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    int b = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (a >= 0 && b >= 0 && ::bind(a, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(a, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
      address.sin_port = htons(static_cast<uint16_t>(port + 1));
      if (port % 2 != 0 || port >= 65535 ||
          ::bind(b, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        port = 0;
    }
    if (a >= 0)
      ::close(a);
    if (b >= 0)
      ::close(b);
    if (port > 0)
      return port;
  }
  return 0;
}

int runDemo(const DemoArgs& args) {
  // The demo reports its own figures; the library's log (its traces are at the error level)
  // joins in from -v on.
  setVerbosity(args.verbose, args.quiet);
  if (args.verbose == 0)
    MM_PRIO_ERROR = 0;
  if (!statsJsonWritable(args.statsJson, "demo"))
    return EXIT_RUNTIME;
  std::string samplePath = args.sample.empty() ? findSample() : args.sample;
  if (samplePath.empty()) {
    std::fprintf(stderr, "rtpts demo: cannot find the bundled sample.ts; give --sample FILE\n");
    return EXIT_RUNTIME;
  }
  // Strict: what arrives is checked against the file itself, byte for byte.
  TSInput sample;
  std::string error;
  if (!sample.open(samplePath, true, &error)) {
    std::fprintf(stderr, "rtpts demo: %s\n", error.c_str());
    return EXIT_RUNTIME;
  }
  const uint64_t sampleBytes = sample.scan().bytes;
  FILE* out = std::fopen(args.output.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "rtpts demo: cannot create %s: %s\n", args.output.c_str(),
                 std::strerror(errno));
    return EXIT_RUNTIME;
  }

  FecSendOptions fec;
  if (!args.fec.empty()) {
    const std::string problem = parseFecMatrix(args.fec, &fec);
    if (!problem.empty()) {
      std::fprintf(stderr, "rtpts demo: --fec %s: %s\n", args.fec.c_str(), problem.c_str());
      std::fclose(out);
      return EXIT_USAGE;
    }
  }
  RTPStreamPortOptions receiver;
  receiver.reorderTimeoutMs = 100;
  receiver.recovery = args.rist;
  receiver.recoveryBufferMs = args.bufferMs;
  receiver.fec = fec.columns > 0;
  // With FEC the port needs P+2 and P+4 free beside it, and with RIST an even port with P+1
  // free: a few ports are tried.
  std::unique_ptr<RTPStreamPort> listening;
  int bound = 0;
  for (int attempt = 0; attempt < 8 && !listening; ++attempt) {
    auto candidate = std::make_unique<RTPStreamPort>(args.rist ? freeEvenPortPair() : 0, receiver);
    bound = candidate->GetLocalPort();
    if (bound > 0 && candidate->Start() == 0)
      listening = std::move(candidate);
  }
  if (!listening) {
    std::fprintf(stderr, "rtpts demo: cannot listen on a loopback udp port%s\n",
                 receiver.fec ? " with P+2 and P+4 free for FEC" : "");
    std::fclose(out);
    return EXIT_RUNTIME;
  }
  RTPStreamPort& port = *listening;
  SendOptions send;
  send.host = "127.0.0.1";
  send.port = static_cast<uint16_t>(bound);
  send.rateMbitPerS = args.rate;
  send.impairments.reorderPercent = args.reorder;
  send.impairments.duplicatePercent = args.duplicate;
  // With RIST the loss is the wire's, on first sendings only: nothing is dropped for good.
  send.impairments.lossPercent = args.rist ? 0 : args.loss;
  send.fec = fec;
  send.impairments.seed = 1;
  if (args.rist) {
    send.rist.enabled = true;
    send.rist.bufferMs = args.bufferMs;
    send.rist.firstSendingLossPercent = args.loss;
    send.rist.seed = 1;
  }
  // Impairments need no spacing: a swap moves a packet at most 3 places, so at most 5 packets
  // wait behind a gap, well inside the receiver's 20-slot reorder queue, and the missing one
  // comes within 3 packets' time (under the reorder timeout from 0.4 Mbit/s up).
  send.impairments.spacing = 0;
  send.stop = &gStop;
  const ImpairmentSchedule schedule(static_cast<size_t>(sample.scan().rtpPackets()),
                                    send.impairments);
  const ImpairmentReport& planned = schedule.plan();
  const double packets = static_cast<double>(sample.scan().rtpPackets());
  // --reorder asks for swaps; `reordered` in the figures counts the packets they put out of
  // order, which a swap over more than one place makes more than one.
  const double reordered = 100.0 * static_cast<double>(planned.swapped) / packets;
  const double duplicated = 100.0 * static_cast<double>(planned.duplicated) / packets;
  char ristText[96] = "";
  if (args.rist) {
    std::snprintf(ristText, sizeof ristText,
                  ", %.1f%% of first sendings lost and recovered by retransmission (RIST)",
                  args.loss);
  }
  std::fprintf(stderr,
               "rtpts demo: sending %s (%llu bytes) to 127.0.0.1:%d over udp at %.1f Mbit/s, "
               "%.1f%% swapped, %.1f%% duplicated%s\n",
               samplePath.c_str(), static_cast<unsigned long long>(sampleBytes), bound, args.rate,
               reordered, duplicated, ristText);
  // Said when the shares differ from what was asked, as they do by chance and more so when
  // dense: a packet is impaired once at most.
  auto tenths = [](double percent) { return std::llround(percent * 10); };
  if (tenths(reordered) != tenths(args.reorder) || tenths(duplicated) != tenths(args.duplicate)) {
    std::fprintf(stderr,
                 "rtpts demo: asked for %.1f%% swapped and %.1f%% duplicated; applied %.1f%% "
                 "and %.1f%%: the draws are random, and a packet is swapped or duplicated, "
                 "not both\n",
                 args.reorder, args.duplicate, reordered, duplicated);
  }

  SendReport sent;
  std::string sendError;
  std::atomic<bool> sendOk{false};
  std::atomic<bool> sendDone{false};
  std::thread sender([&] {
    sendOk = sendTransportStream(sample, send, &sent, &sendError);
    sendDone = true;
  });

  // What the receiver can give: everything, less the drops no FEC rebuilds (all of them
  // without FEC). Worked out from the drop plan alone.
  const size_t rtpPackets = static_cast<size_t>(sample.scan().rtpPackets());
  const std::set<size_t> residual =
      fec.columns > 0 ? unrecoverableDrops(planned.droppedIndices, rtpPackets, fec.columns,
                                           fec.rows, fec.rowFec)
                      : std::set<size_t>(planned.droppedIndices.begin(),
                                         planned.droppedIndices.end());
  uint64_t expectedBytes = sampleBytes;
  for (size_t i : residual)
    expectedBytes -= std::min<uint64_t>(android::RTP_PAYLOAD_SIZE, sampleBytes - i * android::RTP_PAYLOAD_SIZE);
  if (!planned.droppedIndices.empty()) {
    std::fprintf(stderr,
                 "rtpts demo: the sender drops %zu packets%s; %zu of them cannot come back\n",
                 planned.droppedIndices.size(),
                 fec.columns > 0 ? (", FEC " + std::to_string(fec.columns) + "x" +
                                    std::to_string(fec.rows) +
                                    (fec.rowFec ? " protects them" : " (columns only) protects them"))
                                       .c_str()
                                 : "",
                 residual.size());
  }

  CopyLimits limits;
  limits.signal = &gSignal;
  limits.done = [&](long long bytes) { return bytes >= static_cast<long long>(expectedBytes); };
  // Safety nets only: a complete stream ends the copy long before either.
  limits.idleTimeoutS = 2.0;
  limits.durationS = 30.0 + megabits(static_cast<double>(sampleBytes)) / args.rate;
  CopyResult copy = copyStream(port, out, limits);
  gStop = true;  // an early end of the copy must not leave the sender running
  sender.join();
  bool closed = std::fclose(out) == 0;

  // The copy ends once the whole sample is in, with the receiver still running; what it gives
  // up for good (FEC's unrecoverable packets among them) it counts as it stops, so stop it and
  // wait, boundedly, until it has.
  port.Stop();
  for (int i = 0; i < 40; ++i) {
    long long available = -1;
    if (port.GetNumBytesAvailable(&available) != 0)
      break;
    long long arrived = -1;
    port.WaitForData(available, 50, &arrived);
  }
  android::RTPStatistics stats{};
  port.GetStatistics(&stats);
  if (!sendOk)
    std::fprintf(stderr, "rtpts demo: %s\n", sendError.c_str());
  if (!args.quiet) {
    printSendReport(stderr, send, sent);
    printReceiveSummary(stderr, "demo", copy, stats,
                        receiver.fec      ? GapWait::FEC
                        : receiver.recovery ? GapWait::RIST_BUFFER
                                            : GapWait::REORDER);
    // With RIST the sender's drops are first sendings, which the receiver got back.
    const size_t sentDropped = sent.impairments.dropped + sent.rist.firstSendingsDropped;
    // Side by side, in the same order, so that each impairment can be checked against what came.
    std::fprintf(stderr,
                 "rtpts demo: sender dropped %zu, reordered %zu, duplicated %zu; "
                 "receiver counted lost %lld, reordered %lld, duplicates %lld\n",
                 sentDropped, sent.impairments.reordered, sent.impairments.duplicated,
                 static_cast<long long>(stats.lost), static_cast<long long>(stats.reordered),
                 static_cast<long long>(stats.duplicates));
  }
  long long differsAt = 0;
  bool identical = sendOk && closed && sameContents(args.output, samplePath, residual, &differsAt);
  if (identical && residual.empty()) {
    std::fprintf(stderr, "rtpts demo: %s is byte-identical to the sample (%llu bytes)\n",
                 args.output.c_str(), static_cast<unsigned long long>(sampleBytes));
  } else if (identical) {
    std::fprintf(stderr,
                 "rtpts demo: %s is byte-identical to the sample less the %zu packets that could "
                 "not come back (%llu bytes)\n",
                 args.output.c_str(), residual.size(),
                 static_cast<unsigned long long>(expectedBytes));
  } else {
    std::fprintf(stderr,
                 "rtpts demo: %s differs from the sample (%lld of %llu bytes received, first "
                 "difference at byte %lld)\n",
                 args.output.c_str(), copy.bytes, static_cast<unsigned long long>(sampleBytes),
                 differsAt);
  }
  if (!args.statsJson.empty()) {
    nlohmann::json json = receiveFigures(copy, stats);
    json["identical"] = identical;
    json["residual_expected"] = residual.size();
    json["sender"] = sendFigures(send, sent);
    if (!writeJson(args.statsJson, json, "demo"))
      return EXIT_RUNTIME;
  }
  return identical ? EXIT_OK : EXIT_RUNTIME;
}

class DemoCommand : public Command {
 public:
  explicit DemoCommand(CLI::App& app) {
    cli = app.add_subcommand("demo",
                             "Send the bundled sample to a receiver in this process over loopback");
    cli->add_option("--sample", args.sample,
                    "Transport stream to send instead of the bundled sample");
    cli->add_option("-o,--output", args.output, "Where to write what is received")
        ->capture_default_str();
    cli->add_option("--rate", args.rate, "Send rate in Mbit/s")
        ->check(bitRate())
        ->capture_default_str();
    cli->add_option("--reorder", args.reorder, "Percentage of packets reordered")
        ->check(percentage())
        ->capture_default_str();
    cli->add_option("--duplicate", args.duplicate, "Percentage of packets duplicated")
        ->check(percentage())
        ->capture_default_str();
    CLI::Option* rist = cli->add_flag(
        "--rist", args.rist,
        "Recover losses by retransmission (RIST Simple Profile): NACKs from the receiver, "
        "retransmissions from the sender");
    cli->add_option("--buffer", args.bufferMs,
                    "With --rist: the receiver's recovery buffer and the sender's, in ms")
        ->needs(rist)
        ->check(CLI::Range(50u, 30000u))
        ->capture_default_str();
    cli->add_option("--loss", args.loss,
                    "Percentage of packets dropped by the sender (with --rist: lost on their "
                    "first sending, then recovered)")
        ->check(percentage())
        ->capture_default_str();
    cli->add_option("--fec", args.fec,
                    "Protect the stream with SMPTE 2022-1 FEC over L columns by D rows (L,D) and "
                    "rebuild what the loss took")
        ->excludes(rist);
    cli->add_option("--stats-json", args.statsJson,
                    "Write the figures as JSON to this file (- for stdout)");
    addVerbosity(cli, &args.verbose, &args.quiet);
  }

  int run() override { return runDemo(args); }

 private:
  DemoArgs args;
};

}  // namespace

std::unique_ptr<Command> addDemoCommand(CLI::App& app) {
  return std::make_unique<DemoCommand>(app);
}

}  // namespace rtpts
