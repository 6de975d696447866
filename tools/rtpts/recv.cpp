// rtpts recv: receive a stream on a local port and write it to a file or stdout.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "Command.h"
#include "RTPStreamPort.h"
#include "Report.h"
#include "StreamCopy.h"

namespace rtpts {

namespace {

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
  double acceptTimeoutS = 15;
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
  if (fd < 0)
    return std::strerror(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  std::string reason = "the receiver could not be set up";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    reason = std::strerror(errno);
  ::close(fd);
  return reason;
}

// Unread bytes as a share of the ring: near 100% the receiver starts refusing packets.
int ringFillPercent(const CopyProgress& p) {
  if (p.stats.ringCapacity <= 0)
    return 0;
  long long unread = p.stats.bytesReceived - p.bytes - p.skippedBytes;
  return static_cast<int>(unread * 100 / p.stats.ringCapacity);
}

void printStatusLine(const CopyProgress& p) {
  double rate = p.elapsedS > 0 ? megabits(static_cast<double>(p.bytes)) / p.elapsedS : 0;
  std::fprintf(stderr,
               "\r\033[K%7.1f s  %9.2f MB  %7.2f Mbit/s  pkts %lld  lost %lld  ooo %lld  inv %lld  "
               "ring %d%%",
               p.elapsedS, static_cast<double>(p.bytes) / 1e6, rate,
               static_cast<long long>(p.stats.totalPackets), static_cast<long long>(p.stats.lost),
               static_cast<long long>(p.stats.outOfOrderPackets),
               static_cast<long long>(p.stats.invalidPackets), ringFillPercent(p));
  std::fflush(stderr);
}

RTPStreamPortOptions portOptions(const RecvArgs& args) {
  RTPStreamPortOptions options;
  options.tcp = args.tcp;
  options.tcpFraming = receiverFraming(args.framing);
  options.cacheSize = args.cacheSize;
  options.reorderTimeoutMs = args.reorderTimeoutMs;
  options.receiveBufferSize = args.receiveBuffer;
  options.sourceTimeoutMs = args.sourceTimeoutMs;
  // Rounded up, so that a tiny wait is not the library's 0 (its default); capped at its range.
  options.acceptTimeoutMs =
      static_cast<unsigned int>(std::min(std::ceil(args.acceptTimeoutS * 1000), 4294967295.0));
  return options;
}

int runRecv(const RecvArgs& args) {
  setVerbosity(args.verbose, args.quiet);
  if (args.output == "-" && args.statsJson == "-") {
    std::fprintf(
        stderr,
        "rtpts recv: --stats-json - and -o - both write to stdout; give one of them a file\n");
    return EXIT_USAGE;
  }
  if (!statsJsonWritable(args.statsJson, "recv"))
    return EXIT_RUNTIME;
  FILE* out = stdout;
  if (args.output == "-") {
    if (::isatty(STDOUT_FILENO)) {
      std::fprintf(stderr,
                   "rtpts recv: refusing to write a transport stream to a terminal; use -o FILE or "
                   "a pipe\n");
      return EXIT_USAGE;
    }
  } else {
    out = std::fopen(args.output.c_str(), "wb");
    if (!out) {
      std::fprintf(stderr, "rtpts recv: cannot create %s: %s\n", args.output.c_str(),
                   std::strerror(errno));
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
      if (out != stdout)
        std::fclose(out);
      return EXIT_RUNTIME;
    }
    // Printed even with -q: scripts that ask for port 0 read the port from it.
    std::fprintf(stderr, "rtpts recv: listening on %s port %d\n", transport, bound);

    CopyLimits limits;
    limits.durationS = args.durationS;
    limits.idleTimeoutS = args.idleTimeoutS;
    limits.signal = &gSignal;
    bool statusLine = !args.quiet && ::isatty(STDERR_FILENO);
    if (statusLine)
      limits.onTick = printStatusLine;
    CopyResult copy = copyStream(port, out, limits);
    if (statusLine)
      std::fputc('\n', stderr);

    android::RTPStatistics stats{};
    port.GetStatistics(&stats);
    if (!copy.error.empty()) {
      std::fprintf(stderr, "rtpts recv: %s: %s\n",
                   copy.end == CopyEnd::ReadFailed ? "read failed" : "write failed",
                   copy.error.c_str());
    }
    if (copy.end == CopyEnd::ReadFailed || copy.end == CopyEnd::WriteFailed)
      status = EXIT_RUNTIME;
    if (!args.quiet)
      printReceiveSummary(stderr, "recv", copy, stats);
    if (!args.statsJson.empty()) {
      nlohmann::json json = receiveFigures(copy, stats);
      json["transport"] = transport;
      json["port"] = bound;
      json["source_timeout_ms"] = args.sourceTimeoutMs;
      if (!writeJson(args.statsJson, json, "recv"))
        status = EXIT_RUNTIME;
    }
    std::fflush(out);
    if (stats.tcpAcceptTimeouts != 0) {
      std::fprintf(stderr, "rtpts recv: no TCP peer connected in %g s\n", args.acceptTimeoutS);
      status = EXIT_RUNTIME;
    }
  }
  if (out != stdout && std::fclose(out) != 0) {
    std::fprintf(stderr, "rtpts recv: cannot write %s: %s\n", args.output.c_str(),
                 std::strerror(errno));
    status = EXIT_RUNTIME;
  }
  return status;
}

class RecvCommand : public Command {
 public:
  explicit RecvCommand(CLI::App& app) {
    cli = app.add_subcommand("recv",
                             "Receive a stream on a local port and write it to a file or stdout");
    cli->add_option("-p,--port", args.port, "Local port (0: any free port, printed on stderr)")
        ->required()
        ->check(CLI::Range(0, 65535));
    CLI::Option* recvTcp =
        cli->add_flag("--tcp", args.tcp, "Accept one TCP connection instead of UDP");
    cli->add_option("--framing", args.framing,
                    "TCP framing: none (1328-byte records) or rfc4571 (length-prefixed)")
        ->check(CLI::IsMember({"none", "rfc4571"}))
        ->needs(recvTcp)
        ->capture_default_str();
    cli->add_option("--accept-timeout", args.acceptTimeoutS,
                    "With --tcp: fail when no peer has connected within this many seconds")
        ->check(positiveSeconds())
        ->needs(recvTcp)
        ->capture_default_str();
    // The ring holds at least one datagram's payload; the receiver refuses less.
    cli->add_option("--cache-size", args.cacheSize,
                    "Ring buffer size in bytes (suffixes k, M; default 10 MiB)")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(1316u, 0x7FFFFFFFu));
    cli->add_option("--rcvbuf", args.receiveBuffer,
                    "Socket receive buffer to ask for, in bytes (suffixes k, M)")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(1, 0x7FFFFFFF));
    cli->add_option("-o,--output", args.output, "Output file, or - for stdout")
        ->capture_default_str();
    cli->add_option("--duration", args.durationS, "Stop after this many seconds")
        ->check(positiveSeconds());
    cli->add_option("--idle-timeout", args.idleTimeoutS,
                    "Stop after this many seconds in which no datagram arrives, once one has")
        ->check(positiveSeconds());
    cli->add_option(
           "--reorder-timeout", args.reorderTimeoutMs,
           "Release reordering waits after this many ms (0: only when 20 packets are queued)")
        ->check(CLI::Range(0u, 60000u))
        ->capture_default_str();
    cli->add_option("--source-timeout", args.sourceTimeoutMs,
                    "Follow a new sender once the current one has been silent this many ms (0: "
                    "keep the first)")
        ->check(CLI::Range(0u, 3600000u))
        ->capture_default_str();
    cli->add_option("--stats-json", args.statsJson,
                    "Write the final figures as JSON to this file (- for stdout)");
    addVerbosity(cli, &args.verbose, &args.quiet);
  }

  int run() override { return runRecv(args); }

 private:
  RecvArgs args;
};

}  // namespace

std::unique_ptr<Command> addRecvCommand(CLI::App& app) {
  return std::make_unique<RecvCommand>(app);
}

}  // namespace rtpts
