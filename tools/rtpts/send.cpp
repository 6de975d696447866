// rtpts send: send a transport stream file as RTP.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Command.h"
#include "NetworkUrl.h"
#include "Report.h"
#include "TSSender.h"

namespace rtpts {

namespace {

// Turns the send command line into one call of sendTransportStream and an exit code. CLI11 writes
// the parsed options into a SendArgs owned by the command object, and runSend later checks them,
// copies them into SendOptions, opens the input, sends it and reports. Bad option combinations end
// in EXIT_USAGE before the input is opened; trouble with files or sending ends in EXIT_RUNTIME.
// The small parsers return an error text, empty for success, or a bool, and leave the printing to
// runSend.
struct SendArgs {
  std::string file;
  std::vector<std::string> to;  // one or more: the same datagrams go to each
  bool tcp = false;
  std::string framing = "none";
  // Mbit/s; 0 means no rate was given, and runSend then paces by the stream's PCRs.
  double rate = 0;
  bool realtime = false;
  double loss = 0;
  double reorder = 0;
  double duplicate = 0;
  uint64_t seed = 1;
  // Needed beside seed because its default of 1 looks the same as an explicit --seed 1, and the
  // two differ in how the stream starts.
  bool seedGiven = false;
  size_t spacing = 0;
  std::string ssrc;
  std::string fec;
  bool fecColumnOnly = false;
  std::string statsJson;
  bool strict = false;
  std::string format;  // rtp or raw; empty: rtp, or raw for a udp:// destination
  std::string iface;
  // -1 means not given. The option's range check starts at 0, so a user cannot enter this value;
  // dscp below works the same way.
  int ttl = -1;
  bool rist = false;
  unsigned bufferMs = 1000;
  double retransmitLimit = 100;
  int dscp = -1;
  int verbose = 0;
  bool quiet = false;
};

// HOST:PORT, [IPv6]:PORT; empty when it parses, else why not.
std::string parseDestination(const std::string& text, std::string* host, uint16_t* port) {
  // The last colon splits host from port, so the colons inside an IPv6 address stay with the host:
  // [::1]:5004 gives [::1] and 5004.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    return "expected HOST:PORT";
  std::string h = text.substr(0, colon);
  // The brackets only set the address apart from the port, so they are dropped here: [::1] becomes
  // ::1.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  std::string p = text.substr(colon + 1);
  // The order matters: stoi throws on text without a number and on overflow. The port is already
  // known not to be empty, and here it is proved to be digits only and at most five of them, so
  // 99999 reaches the range test and 100000 does not.
  if (p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5 || std::stoi(p) < 1 ||
      std::stoi(p) > 65535) {
    return "port must be 1-65535";
  }
  *host = h;
  *port = static_cast<uint16_t>(std::stoi(p));
  return "";
}

// Writes *ssrc only on success. Base 0 lets the prefix choose the radix, so 0x10 and 16 give the
// same value.
bool parseSSRC(const std::string& text, uint32_t* ssrc) {
  // Without this test an empty string would pass as 0, since strtoull would stop at once on the
  // terminating null.
  if (text.empty())
    return false;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // A character left over, as in 12x, fails the whole text. The minus sign has its own test
  // because strtoull negates in unsigned arithmetic, so a huge negative number could wrap round
  // into the 32-bit range.
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull || text[0] == '-')
    return false;
  *ssrc = static_cast<uint32_t>(value);
  return true;
}

// One --to: its address into *path, its scheme's format into *raw; empty when it parses.
std::string parseSendTo(const std::string& text, SendPath* path, bool* raw, bool* keysGiven) {
  std::string address;
  DestinationKeys keys;
  // The keys come off first, so that the URL and HOST:PORT parsers below see only the address.
  std::string problem = parseDestinationKeys(text, &address, &keys);
  if (!problem.empty())
    return problem;
  if (looksLikeUrl(address)) {
    NetworkUrl url;
    problem = parseNetworkUrl(address, &url);
    // A source list is refused because sources select what a receiver joins, while a sender needs
    // just one address to send to.
    if (problem.empty() && (url.address.empty() || !url.sources.empty()))
      problem = "a destination is one address, as in rtp://239.1.1.1:5004";
    path->host = url.address;
    path->port = static_cast<uint16_t>(url.port);
    *raw = url.rawTs;
    if (problem.empty() && !keys.interfaceName.empty() && !url.multicast)
      problem = "iface= is for a multicast destination";
  } else {
    problem = parseDestination(address, &path->host, &path->port);
    *raw = false;
  }
  // The outputs are filled even when problem is set, so the caller must test the returned text
  // before using them.
  path->interfaceName = keys.interfaceName;
  path->delayMs = keys.delayMs;
  path->lossPercent = keys.lossPercent;
  *keysGiven = keys.any;
  return problem;
}

// The most destinations of one send: SMPTE 2022-7 receivers merge up to four paths.
constexpr size_t MAX_DESTINATIONS = 4;

// The steps run from cheap to costly: options are checked first, then the input is opened, which
// can block on a FIFO, and only then is anything sent.
int runSend(const SendArgs& args) {
  setVerbosity(args.verbose, args.quiet);
  // Tested up front so that a bad path shows before a long send and not after it.
  if (!statsJsonWritable(args.statsJson, "send"))
    return EXIT_RUNTIME;
  SendOptions options;
  std::string problem;
  bool urlRaw = false;
  bool keysGiven = false;
  if (args.to.size() > MAX_DESTINATIONS) {
    std::fprintf(stderr, "rtpts send: --to is given %zu times; at most %zu destinations\n",
                 args.to.size(), MAX_DESTINATIONS);
    return EXIT_USAGE;
  }
  std::vector<SendPath> paths;
  for (const std::string& to : args.to) {
    SendPath path;
    bool raw = false;
    bool keys = false;
    problem = parseSendTo(to, &path, &raw, &keys);
    if (!problem.empty()) {
      std::fprintf(stderr, "rtpts send: --to %s: %s\n", to.c_str(), problem.c_str());
      return EXIT_USAGE;
    }
    if (!paths.empty() && raw != urlRaw) {
      std::fprintf(stderr,
                   "rtpts send: --to %s: every destination takes one format (rtp:// or "
                   "udp://)\n",
                   to.c_str());
      return EXIT_USAGE;
    }
    urlRaw = raw;
    keysGiven = keysGiven || keys;
    paths.push_back(path);
  }
  // front() needs at least one destination; the required() on --to provides it.
  options.host = paths.front().host;
  options.port = paths.front().port;
  // Several destinations, or one with keys of its own: sent through the paths.
  if (paths.size() > 1 || keysGiven) {
    // Names the first clashing option in this order, or stays null when none is set.
    const char* alone = args.tcp            ? "--tcp"
                        : args.rist         ? "--rist"
                        : !args.fec.empty() ? "--fec"
                                            : nullptr;
    if (alone != nullptr) {
      std::fprintf(stderr,
                   "rtpts send: %s takes one --to without delay=, loss= or iface= (several "
                   "destinations are plain UDP for now)\n",
                   alone);
      return EXIT_USAGE;
    }
    options.paths = paths;
  }
  if (!args.ssrc.empty() && !parseSSRC(args.ssrc, &options.ssrc)) {
    std::fprintf(stderr, "rtpts send: --ssrc %s: expected a 32-bit number (decimal or 0x hex)\n",
                 args.ssrc.c_str());
    return EXIT_USAGE;
  }
  options.ssrcGiven = !args.ssrc.empty();
  options.rawTs = args.format.empty() ? urlRaw : args.format == "raw";
  if (options.rawTs && args.tcp) {
    std::fprintf(stderr, "rtpts send: --format raw is for UDP; TCP carries RTP\n");
    return EXIT_USAGE;
  }
  options.interfaceName = args.iface;
  options.ttl = args.ttl;
  // Only the first problem found is reported. The parity tests rely on the port and SSRC stored
  // above: port 5004 leaves 5005 for RTCP, and SSRC 0x1234 leaves 0x1235 for retransmissions.
  const char* ristProblem = nullptr;
  if (args.rist && args.tcp) {
    ristProblem = "--rist sends over udp, not --tcp";
  } else if (args.rist && options.rawTs) {
    ristProblem = "--rist sends RTP, not bare TS";
  } else if (args.rist && options.port % 2 != 0) {
    ristProblem = "--rist needs an even port: RTCP goes to the next one";
  } else if (args.rist && options.ssrcGiven && options.ssrc % 2 != 0) {
    ristProblem = "--rist needs an even --ssrc: SSRC | 1 marks retransmissions";
  }
  if (ristProblem != nullptr) {
    std::fprintf(stderr, "rtpts send: %s\n", ristProblem);
    return EXIT_USAGE;
  }
  if (!args.fec.empty()) {
    problem = parseFecMatrix(args.fec, &options.fec);
    if (!problem.empty()) {
      std::fprintf(stderr, "rtpts send: --fec %s: %s\n", args.fec.c_str(), problem.c_str());
      return EXIT_USAGE;
    }
    options.fec.rowFec = !args.fecColumnOnly;
  }
  TSInput input;
  std::string error;
  if (!input.open(args.file, args.strict, &error)) {
    // Both conditions are needed: an open that was interrupted without a stop request is still
    // reported as a failure.
    if (input.interrupted() && gStop.load()) {
      // A FIFO opens only once a writer comes: Ctrl-C while waiting is a stop, not a failure.
      std::fprintf(stderr, "rtpts send: stopped while waiting for a writer of %s\n",
                   args.file.c_str());
      return EXIT_OK;
    }
    std::fprintf(stderr, "rtpts send: %s\n", error.c_str());
    return EXIT_RUNTIME;
  }
  // A regular file has been read through: say what it lacks before sending it.
  std::string skipped = skippedSummary(input.scan());
  if (input.regularFile() && !skipped.empty() && !args.quiet)
    std::fprintf(stderr, "rtpts send: %s\n", skipped.c_str());
  options.tcp = args.tcp;
  options.framing = args.framing == "rfc4571" ? TCPFraming::RFC4571 : TCPFraming::None;
  options.rateMbitPerS = args.rate;
  options.realtime = args.rate <= 0;  // the stream's own pace unless a rate is given
  options.impairments.lossPercent = args.loss;
  options.impairments.reorderPercent = args.reorder;
  options.impairments.duplicatePercent = args.duplicate;
  options.impairments.seed = args.seed;
  options.impairments.spacing = args.spacing;
  // Without --seed the impairments still use seed 1 and so repeat, but the stream's start is
  // random. Giving --seed 1 fixes the start too.
  options.randomStart = !args.seedGiven;
  if (args.rist) {
    // A lossy wire, not a lossy sender: first sendings are lost, retransmissions get through.
    options.rist.enabled = true;
    options.rist.bufferMs = args.bufferMs;
    options.rist.firstSendingLossPercent = args.loss;
    options.rist.seed = args.seed;
    options.rist.retransmitLimitPercent = args.retransmitLimit;
    options.rist.warnings = stderr;
    // The loss has moved to firstSendingLossPercent, so leaving it here as well would apply it
    // twice. Reordering and duplication stay with the impairments.
    options.impairments.lossPercent = 0;
  }
  options.dscp = args.dscp;
  options.stop = &gStop;
  // Has to follow both the open and the choice of realtime above. With --rate the stream needs no
  // PCRs.
  if (options.realtime && !input.hasPCR()) {
    std::fprintf(stderr, "rtpts send: %s carries no PCRs to pace by; give --rate MBITS\n",
                 args.file.c_str());
    return EXIT_RUNTIME;
  }
  SendReport report;
  if (!sendTransportStream(input, options, &report, &error)) {
    std::fprintf(stderr, "rtpts send: %s\n", error.c_str());
    return EXIT_RUNTIME;
  }
  // A pipe is known only once it has been sent.
  skipped = skippedSummary(report.input);
  if (!input.regularFile() && !skipped.empty() && !args.quiet)
    std::fprintf(stderr, "rtpts send: %s\n", skipped.c_str());
  if (!args.quiet)
    printSendReport(stderr, options, report);
  // A column count above 0 stands for FEC being in use. For port 5004 the line names 5006 for
  // columns and 5008 for rows.
  if (!args.quiet && options.fec.columns > 0)
    std::fprintf(stderr, "rtpts send: FEC L=%u D=%u: %llu column FEC packets to port %u, %llu row FEC packets to port %u\n",
                 options.fec.columns, options.fec.rows,
                 static_cast<unsigned long long>(report.fecColumnPackets), options.port + 2u,
                 static_cast<unsigned long long>(report.fecRowPackets), options.port + 4u);
  // Written even under --quiet. A failure here gives EXIT_RUNTIME although the stream has already
  // been sent.
  if (!args.statsJson.empty() && !writeJson(args.statsJson, sendFigures(options, report), "send"))
    return EXIT_RUNTIME;
  return EXIT_OK;
}

// CLI11 keeps references to the members of args, so this object must stay at one address and
// outlive the parsing. run() is meant to be called after that, once args is filled.
class SendCommand : public Command {
 public:
  explicit SendCommand(CLI::App& app) {
    cli = app.add_subcommand("send", "Send a transport stream file as RTP");
    cli->add_option("file", args.file, "Transport stream file (188-byte packets)")->required();
    // A vector option would by default take several values in a row. allow_extra_args(false)
    // limits each --to to one, so in "--to HOST:PORT file.ts" the file name is left for the
    // positional argument.
    cli->add_option("--to", args.to,
                    "Destination HOST:PORT, [IPv6]:PORT, rtp://ADDRESS:PORT or udp://ADDRESS:PORT "
                    "(raw TS); a multicast group too. Give it up to 4 times to send the same "
                    "packets to each (SMPTE 2022-7 paths). Keys after ? act on that destination "
                    "only: delay=MS holds its datagrams back, loss=PERCENT drops them (seeded by "
                    "--seed and the destination's place), iface=NAME sends a group on that "
                    "interface; for example --to 'rtp://239.2.2.2:5004?delay=150&loss=30'. "
                    "--loss, --reorder and --duplicate act before the split, alike on every path")
        ->required()
        ->allow_extra_args(false);
    cli->add_option("--format", args.format,
                    "rtp (the default) or raw: bare TS, 7 packets (1316 bytes) a datagram")
        ->check(CLI::IsMember({"rtp", "raw"}));
    cli->add_option("--iface", args.iface,
                    "Send to the multicast group on this interface (a name, or an index)");
    cli->add_option("--ttl", args.ttl,
                    "Hop limit (TTL) of the datagrams (default: 1 for a multicast group, the "
                    "system's for unicast)")
        ->check(CLI::Range(0, 255));
    CLI::Option* sendTcp =
        cli->add_flag("--tcp", args.tcp, "Send over one TCP connection instead of UDP");
    // needs(sendTcp) makes CLI11 refuse --framing without --tcp, which is why the flag's pointer
    // is kept above.
    cli->add_option("--framing", args.framing,
                    "TCP framing: none (1328-byte records) or rfc4571 (length-prefixed)")
        ->check(CLI::IsMember({"none", "rfc4571"}))
        ->needs(sendTcp)
        ->capture_default_str();
    CLI::Option* rate =
        cli->add_option("--rate", args.rate, "Send at this payload bit rate, in Mbit/s")
            ->check(bitRate());
    cli->add_flag("--realtime", args.realtime,
                  "Send at the stream's own pace, from its PCRs (the default)")
        ->excludes(rate);
    cli->add_option("--loss", args.loss, "Drop this percentage of packets")->check(percentage());
    cli->add_option("--reorder", args.reorder, "Swap this percentage of packets with a later one")
        ->check(percentage());
    cli->add_option("--duplicate", args.duplicate, "Send this percentage of packets twice")
        ->check(percentage());
    // The callback runs only when a value is parsed, which is how seedGiven tells an explicit seed
    // from the default.
    cli->add_option("--seed", args.seed,
                    "Seed of the impairments and of the first sequence number and timestamp")
        ->each([&](const std::string&) { args.seedGiven = true; });
    cli->add_option("--spacing", args.spacing,
                    "Keep impairments at least this many packets apart (0: independent)")
        ->check(CLI::Range(0, 100000));
    CLI::Option* fec =
        cli->add_option("--fec", args.fec,
                        "SMPTE 2022-1 FEC over L columns by D rows (L,D): column FEC to port+2, "
                        "row FEC to port+4")
            ->excludes(sendTcp);
    cli->add_flag("--fec-column-only", args.fecColumnOnly, "With --fec: send no row FEC")->needs(fec);
    cli->add_option("--ssrc", args.ssrc, "SSRC to send with (decimal or 0x hex; default random)");
    cli->add_option("--stats-json", args.statsJson,
                    "Write what was sent as JSON to this file (- for stdout)");
    cli->add_flag("--strict", args.strict,
                  "Refuse a file with any damaged or partial packet instead of skipping them");
    CLI::Option* rist = cli->add_flag(
        "--rist", args.rist,
        "RIST Simple Profile: RTP to an even port, RTCP on the next; answer NACKs from the "
        "buffer and send sender reports (--loss then takes first sendings only)");
    // The bounds are unsigned to match bufferMs, since CLI::Range takes its type from its
    // arguments; the limit below uses doubles for the same reason.
    cli->add_option("--buffer", args.bufferMs, "--rist: how long packets are kept for resending, ms")
        ->check(CLI::Range(1u, 30000u))
        ->needs(rist)
        ->capture_default_str();
    cli->add_option("--retransmit-limit", args.retransmitLimit,
                    "--rist: retransmissions a second, at most this percentage of the stream's "
                    "packet rate (the rest are refused and counted)")
        ->check(CLI::Range(1.0, 1000.0))
        ->needs(rist)
        ->capture_default_str();
    cli->add_option("--dscp", args.dscp,
                    "DSCP of the datagrams, 0-63 (for example 34, AF41, for video): IP_TOS, or "
                    "IPV6_TCLASS for IPv6")
        ->check(CLI::Range(0, 63));
    addVerbosity(cli, &args.verbose, &args.quiet);
  }

  int run() override { return runSend(args); }

 private:
  SendArgs args;
};

}  // namespace

// The caller owns the returned command and must keep it alive through parsing and run(), because
// the options registered on app point into it.
std::unique_ptr<Command> addSendCommand(CLI::App& app) {
  return std::make_unique<SendCommand>(app);
}

}  // namespace rtpts
