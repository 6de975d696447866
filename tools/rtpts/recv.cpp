// rtpts recv: receive a stream on a local port and write it to a file or stdout.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <ctime>
#include <string>
#include <utility>

#include "Command.h"
#include "GatewayOutput.h"
#include "GatewayReport.h"
#include "HostReport.h"
#include "MultiRecv.h"
#include "NetworkSettings.h"
#include "NetworkUrl.h"
#include "RTPParser.h"
#include "RTPStreamPort.h"
#include "RecvDiagnostics.h"
#include "Report.h"
#include "ReportSvg.h"
#include "StatsLines.h"
#include "StreamCopy.h"
#include "Timeline.h"

namespace rtpts {

namespace {

struct RecvArgs {
  int port = -1;
  std::string url;     // instead of --port: rtp:// or udp://, with a group, sources, address
  std::string format;  // rtp, raw or auto; empty: as the URL's scheme says
  std::string iface;   // the interface to join on, by name or index
  bool tcp = false;
  std::string framing = "none";
  unsigned int cacheSize = 0;
  int receiveBuffer = 0;
  unsigned int receiveBatch = 0;  // 0: the library's default
  // Chosen from bench/e2e's table: the largest saving whose added p99 latency stays under 1 ms.
  unsigned int coalesceUs = 500;
  int gatherMs = -1;  // -1: 5 ms into a regular file (nobody waits on its bytes), 0 otherwise
  std::string output = "-";
  double durationS = 0;
  double idleTimeoutS = 0;
  unsigned int reorderTimeoutMs = 100;
  // Followed by default: a sender restarted by its user (FFmpeg comes back with a new port,
  // SSRC and first sequence number) would otherwise be ignored until the capture ends.
  unsigned int sourceTimeoutMs = 2000;
  double acceptTimeoutS = 15;
  std::string statsJson;
  bool overwrite = false;
  std::string dumpFile;
  std::string playLocal;
  std::string report;
  double statsIntervalS = 0;
  // Recovery by retransmission (RIST Simple Profile) and its buffer.
  bool rist = false;
  unsigned int bufferMs = 1000;
  // SMPTE 2022-1 FEC from P+2 and P+4, and the longest a gap waits for it.
  bool fec = false;
  unsigned int fecMaxWaitMs = 5000;
  unsigned int payloadType = 33;  // senders that give MP2T a dynamic type need theirs
  int verbose = 0;
  bool quiet = false;
  // The gateway output (-o rtp:// or udp://): its hop limit and a group's interface.
  int ttl = -1;
  std::string outIface;
  std::vector<std::string> allowSources;  // --allow-source ADDRESS[/PREFIX], each
  // Seamless protection: the same stream on more paths (--path URL, each), and how long a gap
  // waits for another path's copy.
  std::vector<std::string> paths;
  unsigned int pathWindowMs = 150;
  // Hidden (for tests): how long a run waits with nothing received before it warns.
  double noDataWarningS = 5;
  // Many streams in one run (a list of `URL OUTPUT` lines), on this many receive loops.
  std::string streams;
  unsigned int workers = 0;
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

// One line on a terminal, rewritten in place: the rate over about the last second (an average
// since the start would hide a stall), and the counts that show a problem as it happens.
class StatusLine {
 public:
  void print(const CopyProgress& p) {
    history.push_back({p.elapsedS, p.bytes});
    while (history.size() > 2 && p.elapsedS - history[1].first >= 1.0)
      history.pop_front();
    double span = p.elapsedS - history.front().first;
    double rate =
        span > 0 ? megabits(static_cast<double>(p.bytes - history.front().second)) / span : 0;
    const android::RTPStatistics& s = p.stats;
    long long ignored = s.foreignSenderPackets + s.probationDiscards + s.sequenceJumps +
                        s.disallowedSourceDatagrams;
    char line[256];
    int n = std::snprintf(
        line, sizeof line,
        "%7.1f s %9.2f MB %7.2f Mbit/s  lost %lld  late %lld  dup %lld  ignored %lld  "
        "invalid %lld  source changes %lld  ring %d%%",
        p.elapsedS, static_cast<double>(p.bytes) / 1e6, rate, static_cast<long long>(s.lost),
        static_cast<long long>(s.late), static_cast<long long>(s.duplicates), ignored,
        static_cast<long long>(s.invalidPackets), static_cast<long long>(s.sourceChanges),
        ringFillPercent(p));
    // Recovery mode: what came back, what was asked for, and what waits behind gaps.
    if (n > 0 && (s.nackedPackets != 0 || s.retransmissionsReceived != 0) &&
        static_cast<size_t>(n) < sizeof line) {
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                         "  recovered %lld  nacks %lld  rtt %.1f ms  held %lld",
                         static_cast<long long>(s.recoveredPackets),
                         static_cast<long long>(s.nackedPackets),
                         static_cast<double>(s.rttUs) / 1000.0,
                         static_cast<long long>(s.recoveryBufferFill));
      if (static_cast<size_t>(n) >= sizeof line) n = static_cast<int>(sizeof line) - 1;
    }
    // FEC: what was rebuilt, and what no FEC could rebuild.
    if (n > 0 && s.fecPacketsReceived != 0 && static_cast<size_t>(n) < sizeof line) {
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                         "  fec %lldx%lld  rebuilt %lld  unrecoverable %lld",
                         static_cast<long long>(s.fecColumns), static_cast<long long>(s.fecRows),
                         static_cast<long long>(s.fecRecoveredByColumn + s.fecRecoveredByRow),
                         static_cast<long long>(s.fecUnrecoverable));
      if (static_cast<size_t>(n) >= sizeof line) n = static_cast<int>(sizeof line) - 1;
    }
    // Seamless protection: each path's loss (what the others supplied), and the later paths'
    // skew behind the first copy.
    for (long long i = 0; s.pathCount > 1 && n > 0 && i < s.pathCount &&
                          i < android::RTP_MAX_PATHS && static_cast<size_t>(n) < sizeof line;
         ++i) {
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                         i == 0 ? "  path %lld lost %lld" : "  path %lld lost %lld skew %.1f ms",
                         i + 1, static_cast<long long>(s.paths[i].lostOnPath),
                         static_cast<double>(s.paths[i].skewUs) / 1000.0);
      if (static_cast<size_t>(n) >= sizeof line)
        n = static_cast<int>(sizeof line) - 1;
    }
    // Cut to the terminal's width: a wrapped line would no longer be rewritten in place.
    size_t width = terminalWidth();
    if (n > 0 && static_cast<size_t>(n) >= width)
      line[width - 1] = '\0';
    std::fprintf(stderr, "\r\033[K%s", line);
    std::fflush(stderr);
  }

 private:
  static size_t terminalWidth() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 20)
      return 80;
    return std::min<size_t>(size.ws_col, 256);
  }

  std::deque<std::pair<double, long long>> history;  // (elapsed s, bytes), about 1 s of it
};

// Where the receiver listens, as the URL and --iface say.
struct Listening {
  NetworkUrl url;
  bool given = false;  // a URL was given (else --port on the wildcard)
  android::RTPFraming framing = android::RTP_FRAMING_RTP;
  std::vector<SourcePrefix> allowed;  // --allow-source, parsed
  std::vector<NetworkUrl> paths;      // --path, parsed
  std::vector<std::string> pathIfaces;  // each path's ?iface=, empty for the routing default
};

android::RTPNetworkSettings networkSettings(const Listening& where, const std::string& iface) {
  return where.given ? receiverNetwork(where.url, iface) : android::RTPNetworkSettings();
}

android::RTPFraming framingNamed(const std::string& name) {
  if (name == "raw")
    return android::RTP_FRAMING_RAW_TS;
  return name == "auto" ? android::RTP_FRAMING_AUTO : android::RTP_FRAMING_RTP;
}

// In the words of --format; auto: no datagram decided it.
const char* framingName(long long framing) {
  switch (framing) {
    case android::RTP_FRAMING_RAW_TS:
      return "raw";
    case android::RTP_FRAMING_AUTO:
      return "auto";
    default:
      return "rtp";
  }
}

// The part of the listening line after the port: what was bound or joined, and where.
std::string joinedText(const Listening& where, const std::string& iface) {
  const NetworkUrl& url = where.url;
  std::string text;
  if (url.multicast) {
    std::string sources;
    for (const std::string& source : url.sources)
      sources += (sources.empty() ? "" : ",") + source;
    text = ", joined " + url.address +
           (sources.empty() ? " (any source)" : " from " + sources) + " on " +
           (iface.empty() ? "the default interface" : iface);
  } else if (!url.address.empty()) {
    text = ", bound to " + url.address;
  }
  if (where.framing == android::RTP_FRAMING_RAW_TS)
    text += ", raw TS";
  else if (where.framing == android::RTP_FRAMING_AUTO)
    text += ", RTP or raw TS as the first datagrams show";
  return text;
}

// What the JSON says about the network source: null for what does not apply.
void describeNetwork(nlohmann::json* json, const Listening& where, const std::string& iface,
                     const android::RTPStatistics& stats) {
  const NetworkUrl& url = where.url;
  (*json)["group"] = url.multicast ? nlohmann::json(url.address) : nlohmann::json(nullptr);
  (*json)["sources"] = url.sources;
  (*json)["interface"] = iface.empty() ? nlohmann::json(nullptr) : nlohmann::json(iface);
  (*json)["local_address"] =
      !url.multicast && !url.address.empty() ? nlohmann::json(url.address) : nlohmann::json(nullptr);
  (*json)["framing"] = framingName(stats.framing);
  (*json)["unjoined_source"] = stats.unjoinedSourceDatagrams;
  if (stats.framing == android::RTP_FRAMING_RAW_TS)
    (*json)["estimated_lost_ts_packets"] = stats.ccErrorsEstimatedLost;
}

// --path: each a UDP URL of its own; RTP only, since copies are merged by sequence number.
std::string pathsProblem(const RecvArgs& args, Listening* where) {
  if (args.paths.empty())
    return "";
  if (args.tcp)
    return "--path is for UDP: not with --tcp";
  if (args.paths.size() > android::RTP_MAX_PATHS - 1)
    return "--path: at most " + std::to_string(android::RTP_MAX_PATHS - 1) + " more paths";
  if (where->framing != android::RTP_FRAMING_RTP)
    return "--path merges RTP copies by sequence number: --format raw or auto cannot be used";
  for (const std::string& text : args.paths) {
    // A path is often another network: its group is joined on its own interface, ?iface=NAME.
    const size_t query = text.find('?');
    std::string iface;
    if (query != std::string::npos) {
      const std::string keys = text.substr(query + 1);
      if (keys.compare(0, 6, "iface=") != 0 || keys.size() == 6 ||
          keys.find_first_of("&?=", 6) != std::string::npos)
        return "--path " + text + ": a path takes one key, ?iface=NAME (the interface to join on)";
      iface = keys.substr(6);
      if (iface.size() >= android::RTP_INTERFACE_NAME_SIZE)
        return "--path " + text + ": an interface name has at most " +
               std::to_string(android::RTP_INTERFACE_NAME_SIZE - 1) + " characters";
    }
    NetworkUrl url;
    std::string problem = parseNetworkUrl(text.substr(0, query), &url);
    if (!problem.empty())
      return "--path " + text + ": " + problem;
    if (url.rawTs)
      return "--path " + text + ": copies are merged by sequence number: give rtp://";
    if (!iface.empty() && !url.multicast)
      return "--path " + text + ": iface= names the interface to join a group on";
    where->paths.push_back(url);
    where->pathIfaces.push_back(iface);
  }
  return "";
}

// --allow-source, each parsed into where->allowed.
std::string allowedSourcesProblem(const RecvArgs& args, Listening* where) {
  if (args.allowSources.size() > android::RTP_MAX_ALLOWED_SOURCES)
    return "--allow-source: at most " + std::to_string(android::RTP_MAX_ALLOWED_SOURCES) +
           " prefixes";
  for (const std::string& text : args.allowSources) {
    SourcePrefix prefix;
    std::string problem = parseSourcePrefix(text, &prefix);
    if (!problem.empty())
      return "--allow-source " + text + ": " + problem;
    where->allowed.push_back(prefix);
  }
  return "";
}

// The command line's own conflicts, said in one line each; empty when there are none.
std::string usageProblem(const RecvArgs& args, Listening* where) {
  if (args.url.empty() && args.port < 0)
    return "give a URL (rtp://[SOURCE@]ADDRESS:PORT or udp://...) or --port";
  if (!args.url.empty() && args.port >= 0)
    return "give a URL or --port, not both";
  if (!args.url.empty()) {
    std::string problem = parseNetworkUrl(args.url, &where->url, true);
    if (!problem.empty())
      return args.url + ": " + problem;
    where->given = true;
    // The TCP receiver listens on every address and joins nothing.
    if (args.tcp)
      return "--tcp takes --port, not a URL";
  }
  if (!args.iface.empty() && !where->url.multicast)
    return "--iface names the interface to join a group on; give rtp://@GROUP:PORT";
  if (args.iface.size() >= android::RTP_INTERFACE_NAME_SIZE)
    return "--iface " + args.iface + ": an interface name has at most " +
           std::to_string(android::RTP_INTERFACE_NAME_SIZE - 1) + " characters";
  std::string format = args.format;
  if (format.empty())
    format = where->url.rawTs ? "raw" : "rtp";
  if (args.tcp && format != "rtp")
    return "--format " + format + " is for UDP; TCP carries RTP";
  where->framing = framingNamed(format);
  if (!args.allowSources.empty() && args.tcp)
    return "--allow-source is for UDP; a TCP receiver takes one peer";
  const std::string problem = allowedSourcesProblem(args, where);
  return problem.empty() ? pathsProblem(args, where) : problem;
}

RTPStreamPortOptions portOptions(const RecvArgs& args, const Listening& where) {
  RTPStreamPortOptions options;
  options.network = networkSettings(where, args.iface);
  options.framing = where.framing;
  options.tcp = args.tcp;
  options.tcpFraming = receiverFraming(args.framing);
  options.cacheSize = args.cacheSize;
  options.reorderTimeoutMs = args.reorderTimeoutMs;
  options.receiveBufferSize = args.receiveBuffer;
  options.sourceTimeoutMs = args.sourceTimeoutMs;
  options.recovery = args.rist;
  options.recoveryBufferMs = args.bufferMs;
  options.receiveBatch = args.receiveBatch;
  options.receiveCoalescingUs = args.coalesceUs;
  options.fec = args.fec;
  options.fecMaxWaitMs = args.fecMaxWaitMs;
  options.payloadType = args.payloadType;
  for (const SourcePrefix& prefix : where.allowed) {
    android::RTPSourcePrefix& to = options.allowedSources[options.allowedSourceCount++];
    copyText(prefix.address, to.address, sizeof to.address);
    to.prefixLength = prefix.length;
  }
  for (size_t i = 0; i < where.paths.size(); ++i) {
    android::RTPNetworkPath& path = options.extraPaths[options.extraPathCount++];
    path.port = static_cast<uint16_t>(where.paths[i].port);
    path.network = receiverNetwork(where.paths[i], where.pathIfaces[i]);
  }
  options.pathWindowMs = args.pathWindowMs;
  // Rounded up, so that a tiny wait is not the library's 0 (its default); capped at its range.
  options.acceptTimeoutMs =
      static_cast<unsigned int>(std::min(std::ceil(args.acceptTimeoutS * 1000), 4294967295.0));
  return options;
}

// The library's debugging aids look for files at fixed paths on the host (a marker that turns
// on a payload dump, a file served instead of the network). A capture tool must not change its
// behaviour because such a file happens to exist, so they are off unless asked for.
void configureDebugAids(const RecvArgs& args) {
  const char* dumpSwitch = args.dumpFile.empty() ? "" : "/dev/null";  // a marker that opens
  android::setRTPDebugFilePaths(dumpSwitch, args.dumpFile.c_str(), args.playLocal.c_str());
}

// Chosen from bench/e2e's table: with it a recording costs 0.6 to 0.8 of the CPU of writing as
// soon as bytes arrive.
constexpr int DEFAULT_FILE_GATHER_MS = 5;

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Everything that can be said about the output before listening: a run that cannot start
// leaves an existing file as it was.
bool outputAcceptable(const RecvArgs& args) {
  if (args.output == "-") {
    if (!::isatty(STDOUT_FILENO))
      return true;
    std::fprintf(
        stderr,
        "rtpts recv: refusing to write a transport stream to a terminal; use -o FILE or a pipe\n");
    return false;
  }
  if (!args.overwrite && isRegularFile(args.output)) {
    std::fprintf(stderr, "rtpts recv: %s already exists; give -y to overwrite it\n",
                 args.output.c_str());
    return false;
  }
  return true;
}

int runRecv(const RecvArgs& args) {
  setVerbosity(args.verbose, args.quiet);
  Listening where;
  std::string problem = usageProblem(args, &where);
  if (!problem.empty()) {
    std::fprintf(stderr, "rtpts recv: %s\n", problem.c_str());
    return EXIT_USAGE;
  }
  const int port = where.given ? where.url.port : args.port;
  if (args.output == "-" && args.statsJson == "-") {
    std::fprintf(
        stderr,
        "rtpts recv: --stats-json - and -o - both write to stdout; give one of them a file\n");
    return EXIT_USAGE;
  }
  // RTCP goes on the port after the RTP one (TR-06-1): that needs an even port chosen here.
  if (args.rist && (args.tcp || port == 0 || port % 2 != 0)) {
    std::fprintf(stderr, "rtpts recv: --rist needs UDP on an even --port (RTCP on the next), "
                         "not %s port %d\n",
                 args.tcp ? "tcp" : "udp", port);
    return EXIT_USAGE;
  }
  // The RTCP socket would be bound to the group, and a reply from a group address goes nowhere.
  if (args.rist && where.url.multicast) {
    std::fprintf(stderr, "rtpts recv: --rist takes a unicast address; a multicast group has no "
                         "return path from this receiver yet\n");
    return EXIT_USAGE;
  }
  if (args.fec && (args.tcp || port == 0 || port > 65535 - 4)) {
    std::fprintf(stderr, "rtpts recv: --fec needs UDP on a --port with P+2 and P+4 free above "
                         "it\n");
    return EXIT_USAGE;
  }
  if (args.fec && where.framing != android::RTP_FRAMING_RTP) {
    std::fprintf(stderr, "rtpts recv: --fec protects RTP: --format raw or auto cannot be used\n");
    return EXIT_USAGE;
  }
  if (args.rist && where.framing != android::RTP_FRAMING_RTP) {
    std::fprintf(stderr, "rtpts recv: --rist carries RTP: --format raw or auto cannot be used\n");
    return EXIT_USAGE;
  }
  GatewayOptions gatewayOptions;
  problem = gatewayUsageProblem(args.output, args.ttl, args.outIface, &gatewayOptions);
  if (!problem.empty()) {
    std::fprintf(stderr, "rtpts recv: %s\n", problem.c_str());
    return EXIT_USAGE;
  }
  gatewayOptions.signal = &gSignal;
  const bool gateway = isGatewayOutput(args.output);
  if (!gateway && !outputAcceptable(args))
    return args.output == "-" ? EXIT_USAGE : EXIT_RUNTIME;
  if (!statsJsonWritable(args.statsJson, "recv") || !statsJsonWritable(args.report, "recv") ||
      !statsJsonWritable(args.dumpFile, "recv"))
    return EXIT_RUNTIME;
  StatsLines statsLines;  // --stats-interval: the figures as they go, one line each
  if (args.statsIntervalS > 0 && !statsLines.open(args.statsJson, args.statsIntervalS, "recv"))
    return EXIT_RUNTIME;
  if (!args.playLocal.empty() && ::access(args.playLocal.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "rtpts recv: cannot read %s: %s\n", args.playLocal.c_str(),
                 std::strerror(errno));
    return EXIT_RUNTIME;
  }
  configureDebugAids(args);
  const char* transport = args.tcp ? "tcp" : "udp";
  int status = EXIT_OK;
  FILE* out = stdout;
  {
    // The library says which bind or join failed, and why, only in its log.
    SetupLog setupLog(args.verbose);
    RTPStreamPort receiver(port, portOptions(args, where));
    int bound = receiver.GetLocalPort();
    const bool listening = bound > 0 && receiver.Start() == 0;
    setupLog.setupDone();
    if (!listening) {
      if (where.given) {
        const std::string why = setupLog.failure();
        std::fprintf(stderr, "rtpts recv: cannot listen on %s: %s\n", args.url.c_str(),
                     why.empty() ? "the bind or join failed (-v says why)" : why.c_str());
      } else {
        std::fprintf(stderr, "rtpts recv: cannot listen on %s port %d: %s\n", transport, port,
                     whyCannotListen(port, args.tcp).c_str());
      }
      return EXIT_RUNTIME;
    }
    GatewayOutput gatewayOut;
    std::string gatewayError;
    if (gateway && !gatewayOut.open(args.output, gatewayOptions, &gatewayError)) {
      std::fprintf(stderr, "rtpts recv: %s\n", gatewayError.c_str());
      return EXIT_RUNTIME;
    }
    if (args.output != "-" && !gateway) {
      out = std::fopen(args.output.c_str(), "wb");
      if (!out && errno == EINTR && gStop.load()) {
        // A FIFO opens only once a reader comes: Ctrl-C while waiting is a stop, not a failure.
        std::fprintf(stderr, "rtpts recv: stopped while waiting for a reader of %s\n",
                     args.output.c_str());
        return EXIT_OK;
      }
      if (!out) {
        std::fprintf(stderr, "rtpts recv: cannot create %s: %s\n", args.output.c_str(),
                     std::strerror(errno));
        return EXIT_RUNTIME;
      }
    }
    // Printed even with -q: scripts that ask for port 0 read the port from it.
    // What follows the port is for people; scripts read up to it.
    // The repair modes' other ports, for whoever sets up a firewall or the sender.
    std::string siblings;
    if (args.rist)
      siblings += ", RTCP on port " + std::to_string(bound + 1);
    if (args.fec)
      siblings += ", FEC on ports " + std::to_string(bound + 2) + " and " + std::to_string(bound + 4);
    for (size_t i = 0; i < where.paths.size(); ++i)
      siblings +=
          ", path " + std::to_string(i + 2) + " on udp port " + std::to_string(where.paths[i].port);
    const std::string whereText = joinedText(where, args.iface) + siblings;
    std::fprintf(stderr, "rtpts recv: listening on %s port %d%s\n", transport, bound,
                 whereText.c_str());
    if (gateway && !args.quiet)
      std::fprintf(stderr, "rtpts recv: sending on to %s as %s\n", args.output.c_str(),
                   gatewayOptions.url.rawTs ? "bare TS" : "RTP");
    android::RTPStatistics started{};
    receiver.GetStatistics(&started);
    const std::string shortfall = receiveBufferShortfall(started);
    if (!shortfall.empty())
      std::fprintf(stderr, "rtpts recv: %s\n", shortfall.c_str());

    CopyLimits limits;
    limits.durationS = args.durationS;
    limits.idleTimeoutS = args.idleTimeoutS;
    limits.signal = &gSignal;
    // A gateway forwards as it receives, and a pipe's reader (a player) may be waiting on each
    // byte; nobody waits on a file's, which then takes the stream in fewer, larger writes.
    struct stat outInfo {};
    const bool outIsFile =
        !gateway && ::fstat(::fileno(out), &outInfo) == 0 && S_ISREG(outInfo.st_mode);
    const int gatherMs = args.gatherMs >= 0 ? args.gatherMs : outIsFile ? DEFAULT_FILE_GATHER_MS : 0;
    if (!gateway)
      limits.gatherS = gatherMs / 1000.0;
    bool statusLine = !args.quiet && ::isatty(STDERR_FILENO);
    StatusLine line;
    RecvPlace place{args.tcp, where.url.multicast, bound};
    NoDataWarning noData;
    // TCP has its accept timeout, and a file served in place of the network no datagrams.
    if (!args.quiet && !args.tcp && args.playLocal.empty())
      noData.start(args.noDataWarningS, place);
    limits.onTick = [&](const CopyProgress& p) {
      const std::string warning = noData.check(p.stats);
      if (!warning.empty())
        std::fprintf(stderr, "%srtpts recv: %s\n", statusLine ? "\r\033[K" : "", warning.c_str());
      if (statusLine)
        line.print(p);
    };
    limits.figuresClosed = [&statsLines]() { return statsLines.closedByReader(); };
    Timeline timeline;
    ReportTotals totals;
    reportStartNow(&totals);  // the picture's axis reads the local time from here
    const nlohmann::json capture = {
        {"transport", transport}, {"port", bound}, {"source_timeout_ms", args.sourceTimeoutMs}};
    std::vector<std::string> pathNames{std::string(transport) + " port " + std::to_string(bound)};
    std::vector<std::string> pathUrls{where.given ? args.url : "rtp://:" + std::to_string(bound)};
    for (size_t i = 0; i < where.paths.size(); ++i) {
      pathNames.push_back("udp port " + std::to_string(where.paths[i].port));
      pathUrls.push_back(args.paths[i]);
    }
    if (!args.report.empty() || statsLines.active()) {
      limits.onSample = [&](const CopyProgress& p) {
        if (!args.report.empty())
          timeline.add(p, limits.sampleS);
        if (args.paths.empty() || !statsLines.active()) {
          statsLines.add(p, capture);
          return;
        }
        // Each line says how every path fares: which one went silent, and when.
        nlohmann::json withPaths = capture;
        withPaths["paths"] = pathFigures(p.stats, pathUrls);
        statsLines.add(p, withPaths);
      };
    }
    CopyResult copy =
        gateway ? copyStream(receiver, gatewayOut, limits) : copyStream(receiver, out, limits);
    if (statusLine)
      std::fputc('\n', stderr);

    android::RTPStatistics stats{};
    receiver.GetStatistics(&stats);
    // The wait for a TCP peer ran out: that is the end, said before the figures.
    const bool acceptTimedOut = stats.tcpAcceptTimeouts != 0;
    if (acceptTimedOut) {
      if (copy.end == CopyEnd::EndOfStream)
        copy.end = CopyEnd::AcceptTimeout;
      std::fprintf(stderr, "rtpts recv: no TCP peer connected in %g s\n", args.acceptTimeoutS);
      status = EXIT_RUNTIME;
    }
    if (!copy.error.empty()) {
      std::fprintf(stderr, "rtpts recv: %s: %s\n",
                   copy.end == CopyEnd::ReadFailed ? "read failed" : "write failed",
                   copy.error.c_str());
    }
    // A consumer that closes the pipe (head, a player that quits) has taken what it wanted:
    // a normal end, as for a signal.
    if (copy.end == CopyEnd::ReadFailed || copy.end == CopyEnd::WriteFailed)
      status = EXIT_RUNTIME;
    // Said again at the end, beside the figures: what the capture was joined to.
    if (!args.quiet && where.given && (where.url.multicast || !where.url.address.empty()))
      std::fprintf(stderr, "rtpts recv: received on udp port %d%s\n", bound, whereText.c_str());
    const GapWait wait = args.fec              ? GapWait::FEC
                         : args.rist           ? GapWait::RIST_BUFFER
                         : !args.paths.empty() ? GapWait::PATH_WINDOW
                                               : GapWait::REORDER;
    printReceiveSummary(stderr, "recv", copy, stats, wait, args.quiet);
    if (!args.quiet)
      printPathSummary(stderr, "recv", stats, pathNames);
    if (gateway)
      printGatewaySummary(stderr, gatewayOut.figures(), args.quiet);
    if (printRecvLosses(stderr, copy, stats, place, acceptTimedOut))
      status = EXIT_RUNTIME;
    if (!args.statsJson.empty()) {
      nlohmann::json json = receiveFigures(copy, stats);
      json["unwritten_bytes"] = unwrittenBytes(copy, stats);
      json["transport"] = transport;
      json["port"] = bound;
      json["source_timeout_ms"] = args.sourceTimeoutMs;
      describeNetwork(&json, where, args.iface, stats);
      if (!args.paths.empty()) {
        json["paths"] = pathFigures(stats, pathUrls);
        json["path_window_ms"] = args.pathWindowMs;
      }
      if (args.rist) {
        json["buffer_ms"] = args.bufferMs;
        json["rtcp_from_sender"] = stats.senderRtcpPackets > 0;
      }
      if (args.fec)
        json["fec_max_wait_ms"] = args.fecMaxWaitMs;
      if (gateway)
        json["gateway"] = gatewayJson(gatewayOut.figures(), gatewayOptions);
      // A reader of the figures on stdout that closed its pipe is treated as one of -o -.
      const bool written =
          statsLines.active() ? statsLines.finish(json) : writeJson(args.statsJson, json, "recv");
      if (!written && !(args.statsJson == "-" && (errno == EPIPE || statsLines.closedByReader())))
        status = EXIT_RUNTIME;
    }
    if (!args.report.empty()) {
      totals.source = std::string(transport) + " port " + std::to_string(bound);
      totals.durationS = copy.durationS;
      totals.sampleS = limits.sampleS;
      totals.stats = stats;
      totals.bytesWritten = copy.bytes;
      totals.retransmission = args.rist;
      totals.fec = args.fec;
      totals.pathSamples = &timeline.pathSamples();
      totals.pathCount = timeline.pathCount();
      std::string why;
      if (!writeReport(args.report, timeline.samples(), totals, &why)) {
        std::fprintf(stderr, "rtpts recv: cannot write %s: %s\n", args.report.c_str(), why.c_str());
        status = EXIT_RUNTIME;
      }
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
    cli->add_option("url", args.url,
                    "Where to receive, instead of --port: rtp://[SOURCE@]ADDRESS:PORT (RTP) or "
                    "udp://... (raw TS); ADDRESS a group to join, a local address to bind, or "
                    "empty for all");
    cli->add_option("-p,--port", args.port, "Local port (0: any free port, printed on stderr)")
        ->check(CLI::Range(0, 65535));
    cli->add_option("--format", args.format,
                    "UDP payload: rtp, raw (bare TS packets) or auto (default: rtp, raw for "
                    "udp://)")
        ->check(CLI::IsMember({"rtp", "raw", "auto"}));
    cli->add_option("--iface", args.iface,
                    "Join the URL's group on this interface (a name, or an index)");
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
    cli->add_option("--batch", args.receiveBatch,
                    "UDP datagrams taken per receive call, 1 to 64 (0: the library's 32)")
        ->check(CLI::Range(0u, 64u))
        ->capture_default_str();
    cli->add_option("--coalesce", args.coalesceUs,
                    "After a receive that emptied the socket, wait this many microseconds so "
                    "that one wake-up takes several datagrams (0: no wait; the default adds "
                    "about 0.6 ms at the 99th percentile)")
        ->check(CLI::Range(0u, 1000000u))
        ->capture_default_str();
    cli->add_option("--gather", args.gatherMs,
                    "After a write that took everything received, rest this many ms before "
                    "the next, so the output goes out in fewer, larger writes; it then lags the "
                    "network by up to this much (default: 5 into a regular file, 0 into a pipe, "
                    "a device or a gateway)")
        ->check(CLI::Range(0, 1000));
    cli->add_option("-o,--output", args.output,
                    "Output file, - for stdout, or a gateway: rtp://HOST:PORT (RTP) or "
                    "udp://HOST:PORT (bare TS) sends the stream on, unicast or to a group")
        ->capture_default_str();
    cli->add_option("--ttl", args.ttl,
                    "With -o rtp:// or udp://: hop limit of the datagrams sent on (default 1 for "
                    "a group, the system's for unicast)")
        ->check(CLI::Range(0, 255));
    // Not --iface: that names where a group is joined, and a gateway often sends on another link.
    cli->add_option("--out-iface", args.outIface,
                    "With -o to a multicast group: send on this interface (a name or an index)");
    cli->add_flag("-y,--overwrite", args.overwrite, "Overwrite the output file if it exists");
    cli->add_option("--dump", args.dumpFile,
                    "Also write every RTP payload as it arrives to this file (a debugging aid)");
    cli->add_option("--play-local", args.playLocal,
                    "Serve this transport stream file instead of the network (a debugging aid)");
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
    cli->add_option("--allow-source", args.allowSources,
                    "Take the stream only from senders in ADDRESS[/PREFIX] (IPv4 or IPv6; "
                    "repeatable): no other sender may lock it or take it over")
        ->type_name("ADDRESS[/PREFIX]");
    cli->add_option("--stats-json", args.statsJson,
                    "Write the final figures as JSON to this file (- for stdout)");
    cli->add_option("--stats-interval", args.statsIntervalS,
                    "With --stats-json: a line of JSON every this many seconds (from 0.1), "
                    "then the final figures as the last line")
        ->check(positiveSeconds())
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              return std::strtod(text.c_str(), nullptr) < 0.1
                         ? "Value " + text + " is shorter than the 0.1 s a sample takes"
                         : "";
            },
            ""))
        ->needs(cli->get_option("--stats-json"));
    cli->add_option("--report", args.report,
                    "Draw the capture's timeline into this file: FILE.svg, or FILE.html with the "
                    "SVG in a page")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              return reportPathAccepted(text) ? "" : text + " does not end in .svg or .html";
            },
            "FILE"));
    CLI::Option* rist = cli->add_flag(
        "--rist", args.rist,
        "Recover lost packets by retransmission (RIST Simple Profile): RTCP on the next port, "
        "which needs an even --port");
    cli->add_option("--buffer", args.bufferMs,
                    "With --rist: how long a gap waits for its retransmission, in ms")
        ->check(CLI::Range(1u, 60000u))
        ->needs(rist)
        ->capture_default_str();
    CLI::Option* fec = cli->add_flag(
        "--fec", args.fec,
        "Rebuild lost packets from SMPTE 2022-1 FEC: column FEC on port P+2, row FEC on P+4; "
        "with --rist, FEC repairs first and only what it cannot rebuild is asked for again");
    cli->add_option("--fec-max-wait", args.fecMaxWaitMs,
                    "With --fec: the bound on how long a gap waits for its FEC, in ms (the matrix "
                    "and the packet rate set the wait below it)")
        ->check(CLI::Range(1u, 10000u))
        ->needs(fec)
        ->capture_default_str();
    addPayloadTypeOption();
    cli->add_option("--path", args.paths,
                    "SMPTE 2022-7: the same stream also comes to this URL (rtp://..., as the main "
                    "one; repeatable, up to 3); the first copy of each packet is taken")
        ->type_name("URL");
    cli->add_option("--path-window", args.pathWindowMs,
                    "With --path: how long a gap waits for another path's copy, in ms")
        ->check(CLI::Range(1u, 2000u))
        ->needs(cli->get_option("--path"))
        ->capture_default_str();
    cli->add_option("--streams", args.streams,
                    "Record many streams: LIST is a file of `URL OUTPUT` lines (# comments), "
                    "each stream written to its own file")
        ->type_name("LIST");
    cli->add_option("--workers", args.workers,
                    "With --streams: receive loops shared by the streams (0: one per 256 streams, "
                    "at most the cores)")
        ->check(CLI::Range(0u, 1024u))
        ->needs(cli->get_option("--streams"));
    addVerbosity(cli, &args.verbose, &args.quiet);
    // Not in --help: tests shorten it rather than wait 5 s.
    cli->add_option("--no-data-warning", args.noDataWarningS,
                    "Warn when nothing has arrived after this many seconds")
        ->check(positiveSeconds())
        ->group("");
  }

  int run() override { return args.streams.empty() ? runRecv(args) : runStreams(); }

  // --streams: every stream of the list takes the receiver options; those of one stream's
  // output, its repair on sibling ports or TCP are refused.
  int runStreams() {
    for (const char* name : {"url", "--port", "--output", "--tcp", "--report", "--path", "--rist",
                             "--fec", "--dump", "--play-local", "--ttl", "--out-iface"}) {
      if (cli->count(name) == 0)
        continue;
      std::fprintf(stderr, "rtpts recv: %s%s cannot be used with --streams: %s\n",
                   name[0] == '-' ? "" : "a ", name[0] == '-' ? name : "URL",
                   std::strcmp(name, "url") == 0 || std::strcmp(name, "--port") == 0
                       ? "each line of the list gives its URL"
                   : std::strcmp(name, "--output") == 0 ? "each line of the list gives its output"
                                                        : "it is for a single stream");
      return EXIT_USAGE;
    }
    if (!args.iface.empty() && args.iface.size() >= android::RTP_INTERFACE_NAME_SIZE) {
      std::fprintf(stderr, "rtpts recv: --iface %s: an interface name has at most %u characters\n",
                   args.iface.c_str(), android::RTP_INTERFACE_NAME_SIZE - 1);
      return EXIT_USAGE;
    }
    Listening every;
    const std::string problem = allowedSourcesProblem(args, &every);
    if (!problem.empty()) {
      std::fprintf(stderr, "rtpts recv: %s\n", problem.c_str());
      return EXIT_USAGE;
    }
    MultiRecvSettings settings;
    settings.listPath = args.streams;
    settings.workers = args.workers;
    settings.coalesceUs = args.coalesceUs;
    settings.receiver = portOptions(args, every);
    settings.format = args.format;
    settings.iface = args.iface;
    settings.durationS = args.durationS;
    settings.idleTimeoutS = args.idleTimeoutS;
    settings.statsJson = args.statsJson;
    settings.statsIntervalS = args.statsIntervalS;
    settings.overwrite = args.overwrite;
    settings.quiet = args.quiet;
    settings.verbose = args.verbose;
    return runMultiRecv(settings);
  }

  void addPayloadTypeOption() {
    cli->add_option("--payload-type", args.payloadType,
                    "RTP payload type of the stream, 0-127: 33 is MPEG-TS; some senders give it "
                    "a dynamic type (96)")
        ->check(CLI::Range(0u, 127u))
        ->capture_default_str();
  }

 private:
  RecvArgs args;
};

}  // namespace

std::unique_ptr<Command> addRecvCommand(CLI::App& app) {
  return std::make_unique<RecvCommand>(app);
}

}  // namespace rtpts
