// The rtpts binary driven as a user drives it: send into recv over loopback, errors, signals, demo.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackReceivers.h"
#include "MiniXml.h"
#include "RTPStreamPort.h"
#include "RecvDiagnostics.h"
#include "StreamCopy.h"
#include "ToolRun.h"
#include "mm_log.h"
#include "mm_test.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using namespace tooltest;

// The sample cut into RTP payloads, as the sender cuts it.
std::vector<std::string> payloadsOf(const std::string& stream) {
  std::vector<std::string> chunks;
  for (size_t at = 0; at < stream.size(); at += kPayload) chunks.push_back(stream.substr(at, kPayload));
  return chunks;
}

// Matches the received bytes against the sent payloads in order; returns the indices that are
// missing, or fails when the output holds anything else (a corrupt, repeated or moved packet).
std::vector<size_t> missingPayloads(const std::vector<std::string>& sent, const std::string& got) {
  std::vector<size_t> missing;
  size_t at = 0;
  for (size_t i = 0; i < sent.size(); i++) {
    if (got.compare(at, sent[i].size(), sent[i]) == 0 && at + sent[i].size() <= got.size()) {
      at += sent[i].size();
    } else {
      missing.push_back(i);
    }
  }
  EXPECT_EQ(at, got.size()) << "the output holds bytes that are not the sent payloads in order";
  return missing;
}

nlohmann::json readJson(const std::string& path) {
  std::string text = readFile(path);
  return nlohmann::json::parse(text, nullptr, false);
}

// The summary names each kind of packet the receiver set aside, with its count, and only the
// kinds that happened.
void expectIgnoredLines(const std::string& err, const nlohmann::json& rj) {
  struct Kind {
    const char* key;
    const char* one;   // what follows "rtpts recv: ignored 1 "
    const char* many;  // what follows "rtpts recv: ignored N "
  };
  const Kind kinds[] = {
      {"foreign_sender", "datagram from other senders", "datagrams from other senders"},
      {"second_sender", "packet from a second sender while the first was still live",
       "packets from a second sender while the first was still live"},
      {"replayed", "replayed packet:", "replayed packets:"},
      {"disallowed_source", "datagram from senders not allowed", "datagrams from senders not allowed"},
      {"invalid", "invalid packet:", "invalid packets:"},
      {"probation_discards", "packet from a source that never locked", "packets from a source that never locked"},
      {"sequence_jumps", "packet after sequence jumps", "packets after sequence jumps"},
      {"late", "late packet:", "late packets:"},
      {"duplicates", "duplicate packet:", "duplicate packets:"},
      {"overwrite_discards", "packet because the reader fell behind", "packets because the reader fell behind"},
  };
  for (const Kind& kind : kinds) {
    long long n = rj[kind.key].get<long long>();
    // Second senders and replays are foreign senders too, said on lines of their own.
    if (std::string(kind.key) == "foreign_sender")
      n -= rj["second_sender"].get<long long>() + rj["replayed"].get<long long>();
    std::string line = "rtpts recv: ignored " + std::to_string(n) + " " + (n == 1 ? kind.one : kind.many);
    EXPECT_EQ(err.find(line) != std::string::npos, n > 0) << kind.key << " " << n << "\n" << err;
  }
}

// A loopback UDP socket of the test's own that sends RTP packets in the order a case asks for.
class RTPPeer {
 public:
  RTPPeer() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~RTPPeer() { ::close(fd); }
  // Payload `index` of `payloads` as sequence number first + index, SSRC 0x5EED0001, timestamp
  // index * tsStep.
  bool send(int port, const std::vector<std::string>& payloads, size_t index, uint16_t first = 40000,
            uint32_t tsStep = 3000) {
    std::string d(12, '\0');
    uint16_t sequence = static_cast<uint16_t>(first + index);
    uint32_t timestamp = static_cast<uint32_t>(index * tsStep);
    const uint32_t ssrc = 0x5EED0001;
    d[0] = static_cast<char>(0x80);  // V=2, no padding, extension or CSRCs
    d[1] = 33;                       // marker 0, payload type 33
    d[2] = static_cast<char>(sequence >> 8);
    d[3] = static_cast<char>(sequence);
    for (int i = 0; i < 4; i++) {
      d[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
      d[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    d += payloads[index];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  }
  int fd;
};

// A socket of `type` bound to a free loopback port, its address in *address; -1 on failure.
int boundLoopbackSocket(int type, sockaddr_in* address) {
  int fd = ::socket(AF_INET, type, 0);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    if (fd >= 0)
      ::close(fd);
    return -1;
  }
  return fd;
}

// ---- argument and input errors ----

struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // the whole of stderr
};

TEST(ToolUsage, BadArgumentsExitTwoWithOneClearLine) {
  const UsageCase cases[] = {
      {{}, "rtpts: A subcommand is required (see 'rtpts --help')\n"},
      {{"frobnicate"}, "rtpts: unknown command 'frobnicate' (see 'rtpts --help')\n"},
      {{"recv"}, "rtpts recv: give a URL (rtp://[SOURCE@]ADDRESS:PORT or udp://...) or --port\n"},
      {{"recv", "rtp://@239.1.1.1:5004", "--port", "5004"},
       "rtpts recv: give a URL or --port, not both\n"},
      {{"recv", "rtp://@239.1.1.1"},
       "rtpts recv: rtp://@239.1.1.1: expected rtp://[SOURCE@]ADDRESS:PORT\n"},
      {{"recv", "udp://@239.1.1.1:0"}, "rtpts recv: udp://@239.1.1.1:0: port must be 1-65535\n"},
      {{"recv", "rtp://@239.1.1.1:65536"},
       "rtpts recv: rtp://@239.1.1.1:65536: port must be 1-65535\n"},
      {{"recv", "rtp://@239.1.1:5004"},
       "rtpts recv: rtp://@239.1.1:5004: '239.1.1' is not a numeric IPv4 address or [IPv6] address\n"},
      {{"recv", "srt://@239.1.1.1:5004"},
       "rtpts recv: srt://@239.1.1.1:5004: expected rtp://[SOURCE@]ADDRESS:PORT or "
       "udp://[SOURCE@]ADDRESS:PORT\n"},
      {{"recv", "rtp://10.0.0.1@127.0.0.1:5004"},
       "rtpts recv: rtp://10.0.0.1@127.0.0.1:5004: a source is given, but 127.0.0.1 is not a "
       "multicast group\n"},
      {{"recv", "rtp://10.0.0.1@:5004"},
       "rtpts recv: rtp://10.0.0.1@:5004: a source needs a multicast group after the @\n"},
      {{"recv", "rtp://ff3e::1:5004"},
       "rtpts recv: rtp://ff3e::1:5004: an IPv6 address goes in brackets, as in "
       "rtp://[ff3e::1]:5004\n"},
      {{"recv", "5004"},
       "rtpts recv: 5004: expected rtp://[SOURCE@]ADDRESS:PORT or udp://[SOURCE@]ADDRESS:PORT\n"},
      // The library takes no network source for TCP: a bind address would be silently dropped.
      {{"recv", "rtp://127.0.0.1:5004", "--tcp"}, "rtpts recv: --tcp takes --port, not a URL\n"},
      {{"recv", "--port", "5004", "--iface", "lo"},
       "rtpts recv: --iface names the interface to join a group on; give rtp://@GROUP:PORT\n"},
      {{"recv", "rtp://127.0.0.1:5004", "--iface", "lo"},
       "rtpts recv: --iface names the interface to join a group on; give rtp://@GROUP:PORT\n"},
      {{"recv", "rtp://@239.1.1.1:5004", "--iface", "an-interface-name"},
       "rtpts recv: --iface an-interface-name: an interface name has at most 15 characters\n"},
      {{"recv", "--port", "5004", "--tcp", "--format", "raw"},
       "rtpts recv: --format raw is for UDP; TCP carries RTP\n"},
      {{"recv", "--port", "5004", "--gather", "1001"},
       "rtpts recv: --gather: Value 1001 not in range 0 to 1000 (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--format", "ts"},
       "rtpts recv: --format: ts not in {rtp,raw,auto} (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "70000"}, "rtpts recv: --port: Value 70000 not in range 0 to 65535 (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--framing", "rfc4571"}, "rtpts recv: --framing requires --tcp (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--tcp", "--framing", "rtp"},
       "rtpts recv: --framing: rtp not in {none,rfc4571} (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--idle-timeout", "-1"},
       "rtpts recv: --idle-timeout: Value -1 is not a positive number of seconds (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--accept-timeout", "5"},
       "rtpts recv: --accept-timeout requires --tcp (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--tcp", "--accept-timeout", "0"},
       "rtpts recv: --accept-timeout: Value 0 is not a positive number of seconds (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--tcp", "--accept-timeout", "-1"},
       "rtpts recv: --accept-timeout: Value -1 is not a positive number of seconds (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--tcp", "--accept-timeout", "soon"},
       "rtpts recv: --accept-timeout: Value soon is not a positive number of seconds (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--cache-size", "1000"},
       "rtpts recv: --cache-size: Value 1000 not in range 1316 to 2147483647 (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "-q", "-v"}, "rtpts recv: --verbose excludes --quiet (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--allow-source", "127.0.0.2/33"},
       "rtpts recv: --allow-source 127.0.0.2/33: the prefix length '33' is not 0 to 32\n"},
      {{"recv", "--port", "5004", "--allow-source", "::1/+1"},
       "rtpts recv: --allow-source ::1/+1: the prefix length '+1' is not 0 to 128\n"},
      {{"recv", "--port", "5004", "--allow-source", "localhost"},
       "rtpts recv: --allow-source localhost: 'localhost' is not a numeric IPv4 or IPv6 address\n"},
      {{"recv", "--port", "5004", "--tcp", "--allow-source", "127.0.0.2"},
       "rtpts recv: --allow-source is for UDP; a TCP receiver takes one peer\n"},
      {{"recv", "--port", "5004", "--source-timeout", "-5"},
       "rtpts recv: --source-timeout: Value -5 not in range 0 to 3600000 (see 'rtpts recv --help')\n"},
      // The figures were appended to the transport stream on stdout.
      {{"recv", "--port", "5004", "-o", "-", "--stats-json", "-"},
       "rtpts recv: --stats-json - and -o - both write to stdout; give one of them a file\n"},
      {{"recv", "--port", "5004", "-o", "-", "--stats-json", "-", "--stats-interval", "1"},
       "rtpts recv: --stats-json - and -o - both write to stdout; give one of them a file\n"},
      {{"recv", "--port", "5004", "--stats-interval", "1"},
       "rtpts recv: --stats-interval requires --stats-json (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--stats-interval", "0.05", "--stats-json", "f.json"},
       "rtpts recv: --stats-interval: Value 0.05 is shorter than the 0.1 s a sample takes (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5004", "--report", "capture.png"},
       "rtpts recv: --report: capture.png does not end in .svg or .html (see 'rtpts recv --help')\n"},
      {{"recv", "--port", "5005", "--rist"},
       "rtpts recv: --rist needs UDP on an even --port (RTCP on the next), not udp port 5005\n"},
      {{"recv", "--port", "0", "--rist"},
       "rtpts recv: --rist needs UDP on an even --port (RTCP on the next), not udp port 0\n"},
      {{"recv", "--port", "5004", "--buffer", "500"},
       "rtpts recv: --buffer requires --rist (see 'rtpts recv --help')\n"},
      {{"send", "--to", "127.0.0.1:9"}, "rtpts send: file is required (see 'rtpts send --help')\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:5005", "--rist"},
       "rtpts send: --rist needs an even port: RTCP goes to the next one\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:5004", "--rist", "--tcp"}, "rtpts send: --rist sends over udp, not --tcp\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:5004", "--rist", "--ssrc", "3"},
       "rtpts send: --rist needs an even --ssrc: SSRC | 1 marks retransmissions\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:5004", "--buffer", "500"},
       "rtpts send: --buffer requires --rist (see 'rtpts send --help')\n"},
      {{"send", "x.ts", "--to", "localhost"}, "rtpts send: --to localhost: expected HOST:PORT\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:0"}, "rtpts send: --to 127.0.0.1:0: port must be 1-65535\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:9", "--loss", "101"},
       "rtpts send: --loss: Value 101 is not a percentage from 0 to 100 (see 'rtpts send --help')\n"},
      // Fault guarded: a rate of nan passed the range check and the file went out unpaced.
      {{"send", "x.ts", "--to", "127.0.0.1:9", "--rate", "nan"},
       "rtpts send: --rate: Value nan is not a bit rate from 0.001 to 10000 Mbit/s (see 'rtpts send --help')\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:9", "--rate", "5", "--realtime"},
       "rtpts send: --rate excludes --realtime (see 'rtpts send --help')\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:9", "--ssrc", "0x1FFFFFFFF"},
       "rtpts send: --ssrc 0x1FFFFFFFF: expected a 32-bit number (decimal or 0x hex)\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:9", "--fec", "10"},
       "rtpts send: --fec 10: expected L,D (columns,rows), e.g. 10,10\n"},
      // Fault guarded: a sign, blanks or a wrapped number were read as 8,10.
      {{"send", "x.ts", "--to", "127.0.0.1:9", "--fec", "+8,10"},
       "rtpts send: --fec +8,10: expected L,D (columns,rows), e.g. 10,10\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:9", "--fec", " 8, 10"},
       "rtpts send: --fec  8, 10: expected L,D (columns,rows), e.g. 10,10\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:9", "--fec", "-4294967288,10"},
       "rtpts send: --fec -4294967288,10: expected L,D (columns,rows), e.g. 10,10\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:9", "--fec", "11,10"},
       "rtpts send: --fec 11,10: L must be 1-20, D 4-20, and L*D at most 100 (SMPTE 2022-1)\n"},
      {{"send", "x.ts", "--to", "127.0.0.1:9", "--fec", "5,5", "--tcp"},
       "rtpts send: --tcp excludes --fec (see 'rtpts send --help')\n"},
  };
  TempDir dir;
  for (const UsageCase& c : cases) {
    Result r = runTool(dir, c.args);
    std::string cmd;
    for (const std::string& a : c.args) cmd += a + " ";
    EXPECT_EQ(r.code, 2) << cmd;
    EXPECT_EQ(r.err, c.message) << cmd;
  }
}

TEST(ToolUsage, HelpAndVersionExitZero) {
  TempDir dir;
  for (const char* command : {"recv", "send", "demo"}) {
    Result r = runTool(dir, {command, "--help"});
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_NE(r.out.find(std::string("Usage: rtpts ") + command), std::string::npos) << r.out;
  }
  // The tool's version, then the library's own version and build, as the library reports them.
  Result v = runTool(dir, {"--version"});
  EXPECT_EQ(v.code, 0);
  const std::string expected = std::string("rtpts ") + RTPTS_TOOL_VERSION + " (library " + RTPTS_TOOL_VERSION + ", ";
  EXPECT_EQ(v.out.compare(0, expected.size(), expected), 0) << v.out;
  EXPECT_NE(v.out.find(RTPTS_BUILD_TYPE), std::string::npos) << v.out;
  if (std::system(("git -C '" RTPTS_SOURCE_DIR "' rev-parse HEAD >/dev/null 2>&1")) == 0) {
    EXPECT_NE(v.out.find(", git "), std::string::npos) << v.out;
  }
}

TEST(ToolUsage, SendRefusesMissingAndNonTransportStreamFiles) {
  TempDir dir;
  writeFile(dir.file("text.ts"), "hello, this is not a transport stream\n");
  writeFile(dir.file("nosync.ts"), std::string(2 * 188, 'x'));
  std::string sample = readFile(kSample);
  writeFile(dir.file("badsync.ts"), sample.substr(0, 188) + std::string(188, '\0'));
  writeFile(dir.file("partial.ts"), sample + sample.substr(0, 100));
  const UsageCase cases[] = {
      {{"send", dir.file("missing.ts"), "--to", "127.0.0.1:9"},
       "rtpts send: cannot open " + dir.file("missing.ts") + ": No such file or directory\n"},
      {{"send", dir.file("text.ts"), "--to", "127.0.0.1:9"},
       "rtpts send: " + dir.file("text.ts") +
           " is not a transport stream: its size (38 bytes) is not a whole number of 188-byte packets\n"},
      {{"send", dir.file("nosync.ts"), "--to", "127.0.0.1:9"},
       "rtpts send: " + dir.file("nosync.ts") + " is not a transport stream: no 0x47 sync byte at offset 0\n"},
      // Files with valid packets are sent, unless --strict: then refused as they always were.
      {{"send", dir.file("badsync.ts"), "--to", "127.0.0.1:9", "--strict"},
       "rtpts send: " + dir.file("badsync.ts") + " is not a transport stream: no 0x47 sync byte at offset 188\n"},
      {{"send", dir.file("partial.ts"), "--to", "127.0.0.1:9", "--strict"},
       "rtpts send: " + dir.file("partial.ts") + " is not a transport stream: its size (" +
           std::to_string(sample.size() + 100) + " bytes) is not a whole number of 188-byte packets\n"},
  };
  for (const UsageCase& c : cases) {
    Result r = runTool(dir, c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.message);
  }
}

TEST(ToolRecv, PortInUseExitsOneAndSaysWhy) {
  TempDir dir;
  for (bool tcp : {false, true}) {
    int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (tcp) ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    // An earlier recording in the way: a run that cannot listen must leave it as it was, even
    // when told to overwrite it (it used to be emptied before the port was tried).
    writeFile(dir.file("out.ts"), "an earlier recording");
    std::vector<std::string> args{"recv", "-q", "--port", port, "-o", dir.file("out.ts"), "-y"};
    if (tcp) args.push_back("--tcp");
    Result r = runTool(dir, args);
    ::close(fd);
    EXPECT_EQ(r.code, 1);
    std::string expected = std::string("rtpts recv: cannot listen on ") + (tcp ? "tcp" : "udp") + " port " + port +
                           ": Address already in use\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(readFile(dir.file("out.ts")), "an earlier recording");
  }
}

TEST(ToolRecv, AnExistingOutputFileIsKeptUnlessOverwriteIsGiven) {
  TempDir dir;
  writeFile(dir.file("out.ts"), "an earlier recording");
  Result refused = runTool(dir, {"recv", "--port", "0", "-o", dir.file("out.ts"), "--duration", "0.05"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "rtpts recv: " + dir.file("out.ts") + " already exists; give -y to overwrite it\n");
  EXPECT_EQ(readFile(dir.file("out.ts")), "an earlier recording");
  for (const char* flag : {"-y", "--overwrite"}) {
    writeFile(dir.file("out.ts"), "an earlier recording");
    Result r = runTool(dir, {"recv", "-q", "--port", "0", "-o", dir.file("out.ts"), "--duration", "0.05", flag});
    EXPECT_EQ(r.code, 1) << flag << r.err;  // nothing was sent: a run that wrote nothing
    EXPECT_EQ(fileSize(dir.file("out.ts")), 0) << flag;
  }
  // Not a regular file: nothing to lose, so no -y needed.
  Result devNull = runTool(dir, {"recv", "-q", "--port", "0", "-o", "/dev/null", "--duration", "0.05"});
  EXPECT_EQ(devNull.code, 1) << devNull.err;
  EXPECT_EQ(devNull.err.find("already exists"), std::string::npos) << devNull.err;
}

// ---- the wait for a TCP peer ----

// Fault guarded: with no peer, recv ended after 15 s as an empty success.
TEST(ToolRecv, NoTcpPeerWithinTheAcceptTimeoutExitsOneAndSaysSo) {
  TempDir dir;
  ToolProcess recv(dir, "recv");
  int port = startReceiver(&recv, {"-q", "--tcp", "--accept-timeout", "0.3", "-o", dir.file("got.ts"),
                                   "--stats-json", dir.file("r.json")},
                           "tcp");
  ASSERT_GT(port, 0);
  EXPECT_EQ(recv.wait(milliseconds(10000)), 1);
  EXPECT_EQ(recv.stderrText(), "rtpts recv: listening on tcp port " + std::to_string(port) +
                                   "\nrtpts recv: no TCP peer connected in 0.3 s\n");
  EXPECT_EQ(fileSize(dir.file("got.ts")), 0);
  nlohmann::json rj = readJson(dir.file("r.json"));
  EXPECT_EQ(rj["tcp_accept_timeouts"].get<long long>(), 1);
  EXPECT_EQ(rj["end"], "accept-timeout");
  // Fault guarded: the summary said "end: end-of-stream" before the line about the peer.
  ToolProcess loud(dir, "loud");
  ASSERT_GT(startReceiver(
                &loud, {"--tcp", "--accept-timeout", "0.2", "-o", dir.file("got.ts"), "-y"}, "tcp"),
            0);
  EXPECT_EQ(loud.wait(milliseconds(10000)), 1);
  const std::string err = loud.stderrText();
  const size_t peer = err.find("rtpts recv: no TCP peer connected in 0.2 s\n");
  const size_t end = err.find(", end: accept-timeout\n");
  EXPECT_NE(peer, std::string::npos) << err;
  EXPECT_NE(end, std::string::npos) << err;
  EXPECT_LT(peer, end) << err;
  EXPECT_EQ(err.find("wrote nothing"), std::string::npos) << err;
}

// Fault guarded: Ctrl-C while recv waited for a peer took 14 s to act. Nothing was captured:
// exit 1, saying so.
TEST(ToolRecv, CtrlCWhileWaitingForATcpPeerEndsAtOnce) {
  TempDir dir;
  ToolProcess recv(dir, "recv");
  // Far beyond the bound of the wait below: a stop that waits for the timeout runs into it.
  int port = startReceiver(&recv, {"--tcp", "--accept-timeout", "60", "-o", dir.file("got.ts"),
                                   "--stats-json", dir.file("r.json")},
                           "tcp");
  ASSERT_GT(port, 0);
  ASSERT_EQ(::kill(recv.pid, SIGINT), 0);
  EXPECT_EQ(recv.wait(milliseconds(10000)), 1);
  const std::string err = recv.stderrText();
  EXPECT_NE(err.find("rtpts recv: received 0 bytes in "), std::string::npos) << err;
  EXPECT_NE(err.find("rtpts recv: wrote nothing: no TCP peer sent a packet\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find(", end: signal\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("no TCP peer connected"), std::string::npos) << err;
  nlohmann::json rj = readJson(dir.file("r.json"));
  EXPECT_EQ(rj["tcp_accept_timeouts"].get<long long>(), 0);
  EXPECT_EQ(rj["end"], "signal");
}

// Whether /proc/<pid>/<entry> comes to start with `prefix`, polled for up to 10 s: where a
// process waits ("wchan") or the system call it is in ("syscall").
bool waitUntilProcShows(pid_t pid, const char* entry, const std::string& prefix) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
  for (int i = 0; i < 2000; ++i) {
    if (readFile(path).rfind(prefix, 0) == 0) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// A FIFO opens only once its other end comes. Fault guarded: Ctrl-C during that wait said
// "cannot create ...: Interrupted system call" (recv) or "cannot open" (send), with exit 1.
TEST(ToolCommands, CtrlCWhileAFifoWaitsForItsOtherEndIsAStop) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.ts");
  UDPSink sink;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"recv", {"recv", "--port", "0", "-o", fifo},
       "rtpts recv: stopped while waiting for a reader of " + fifo + "\n"},
      {"send", {"send", fifo, "--to", sink.to()},
       "rtpts send: stopped while waiting for a writer of " + fifo + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ToolProcess tool(dir, c.name);
    tool.start(c.args);
    // Waiting in the FIFO's open for its other end.
    ASSERT_TRUE(waitUntilProcShows(tool.pid, "wchan", "wait_for_partner")) << tool.stderrText();
    ASSERT_EQ(::kill(tool.pid, SIGINT), 0);
    EXPECT_EQ(tool.wait(milliseconds(10000)), 0);
    EXPECT_EQ(tool.stderrText(), c.err);
    ::unlink(fifo.c_str());
  }
}

// ---- send into recv ----

struct TransferCase {
  const char* name;
  std::vector<std::string> recvArgs;
  std::vector<std::string> sendArgs;
  const char* transport;
  bool lossless;  // the output must be the input exactly
  // Send only whole 1316-byte payloads (no short record to complete at the sender's close).
  bool wholeRecords = false;
  bool toStdout = false;  // recv -o -
};

TEST(ToolTransfer, SendIntoRecvDeliversTheStreamMinusWhatWasLost) {
  const TransferCase cases[] = {
      {"udp clean", {}, {}, "udp", true},
      {"udp clean, to stdout", {}, {}, "udp", true, false, true},
      {"udp reordered and duplicated, one at a time",
       {}, {"--reorder", "5", "--duplicate", "5", "--spacing", "25", "--seed", "11"}, "udp", true},
      {"udp lossy, reordered, duplicated",
       {}, {"--loss", "2", "--reorder", "3", "--duplicate", "3", "--seed", "7"}, "udp", false},
      {"tcp unframed", {"--tcp"}, {"--tcp"}, "tcp", true},
      {"tcp unframed, whole records only", {"--tcp"}, {"--tcp"}, "tcp", true, true},
      {"tcp rfc4571", {"--tcp", "--framing", "rfc4571"}, {"--tcp", "--framing", "rfc4571"}, "tcp", true},
  };
  const std::string sample = readFile(kSample);
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string input = c.wholeRecords ? sample.substr(0, sample.size() / kPayload * kPayload) : sample;
    const std::vector<std::string> sent = payloadsOf(input);
    writeFile(dir.file("input.ts"), input);
    ToolProcess recv(dir, "recv");
    std::vector<std::string> recvArgs{"-o", c.toStdout ? "-" : dir.file("got.ts"), "--idle-timeout", "0.4",
                                      "--stats-json", dir.file("recv.json")};
    recvArgs.insert(recvArgs.end(), c.recvArgs.begin(), c.recvArgs.end());
    int port = startReceiver(&recv, recvArgs, c.transport);
    ASSERT_GT(port, 0) << recv.stderrText();

    std::vector<std::string> sendArgs{"send", dir.file("input.ts"), "--to", "127.0.0.1:" + std::to_string(port),
                                      "--rate", "40", "--stats-json", dir.file("send.json")};
    sendArgs.insert(sendArgs.end(), c.sendArgs.begin(), c.sendArgs.end());
    Result s = runTool(dir, sendArgs);
    ASSERT_EQ(s.code, 0) << s.err;
    ASSERT_EQ(recv.wait(), 0) << recv.stderrText();

    nlohmann::json sj = readJson(dir.file("send.json"));
    nlohmann::json rj = readJson(dir.file("recv.json"));
    ASSERT_FALSE(sj.is_discarded());
    ASSERT_FALSE(rj.is_discarded());
    std::string got = c.toStdout ? recv.stdoutText() : readFile(dir.file("got.ts"));
    EXPECT_EQ(rj["bytes"].get<long long>(), static_cast<long long>(got.size()));
    EXPECT_EQ(sj["packets"].get<size_t>(), sent.size());
    EXPECT_EQ(sj["bytes"].get<long long>() + sj["dropped_bytes"].get<long long>(), static_cast<long long>(input.size()));

    // A TCP receive ends by itself when the sender closes, after copying everything.
    EXPECT_EQ(rj["end"], std::string(c.transport) == "tcp" ? "end-of-stream" : "idle-timeout");
    if (c.lossless) {
      EXPECT_TRUE(got == input) << "received " << got.size() << " of " << input.size() << " bytes";
      EXPECT_EQ(rj["lost"].get<long long>(), 0);
      continue;
    }
    // Every packet the sender dropped is missing; every missing packet before the last one
    // received was counted as lost, or as late if it came after its gap was given up (a
    // receiver cannot see a loss at the very end).
    std::vector<size_t> missing = missingPayloads(sent, got);
    std::set<size_t> missingSet(missing.begin(), missing.end());
    std::vector<size_t> dropped = sj["dropped_packets"].get<std::vector<size_t>>();
    ASSERT_FALSE(dropped.empty());
    for (size_t index : dropped) EXPECT_TRUE(missingSet.count(index)) << "dropped packet " << index << " appears";
    size_t lastReceived = sent.size() - 1;
    while (missingSet.count(lastReceived)) lastReceived--;
    long long countable = 0;
    for (size_t index : missing) countable += index < lastReceived ? 1 : 0;
    EXPECT_EQ(rj["lost"].get<long long>() + rj["late"].get<long long>(), countable);
    EXPECT_GT(rj["out_of_order"].get<long long>(), 0);
    expectIgnoredLines(recv.stderrText(), rj);
  }
}

TEST(ToolRecv, StopSignalEndsWithACompleteFileAndASummary) {
  const std::string input = readFile(kSample);
  // SIGHUP too: it ended a capture with no summary, JSON or report (exit 129).
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "SIGHUP");
    TempDir dir;
    ToolProcess recv(dir, "recv");
    int port = startReceiver(&recv, {"-o", dir.file("got.ts"), "--stats-json", dir.file("recv.json")}, "udp");
    ASSERT_GT(port, 0);
    Result s = runTool(dir, {"send", "-q", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "40"});
    ASSERT_EQ(s.code, 0) << s.err;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (fileSize(dir.file("got.ts")) < static_cast<long long>(input.size()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(::kill(recv.pid, signo), 0);
    ASSERT_EQ(recv.wait(), 0);
    EXPECT_TRUE(readFile(dir.file("got.ts")) == input);
    std::string err = recv.stderrText();
    EXPECT_NE(err.find("rtpts recv: received " + std::to_string(input.size()) + " bytes in "), std::string::npos) << err;
    EXPECT_NE(err.find(", end: signal\n"), std::string::npos) << err;
    EXPECT_NE(err.find("rtpts recv: packets 1369, lost 0, reordered 0, late 0, duplicates 0, out of order 0, "
                       "invalid 0, foreign sender 0, source changes 0\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("rtpts recv: ignored "), std::string::npos) << err;
    nlohmann::json rj = readJson(dir.file("recv.json"));
    for (const char* key : {"bytes", "packets", "lost", "reordered", "late", "duplicates", "out_of_order", "invalid",
                            "foreign_sender", "probation_discards", "sequence_jumps", "source_changes",
                            "overwrite_discards", "duration_s"}) {
      ASSERT_TRUE(rj.contains(key)) << key;
      if (std::string(key) != "bytes" && std::string(key) != "packets" && std::string(key) != "duration_s") {
        EXPECT_EQ(rj[key].get<long long>(), 0) << key;
      }
    }
    EXPECT_EQ(rj["source_timeout_ms"].get<long long>(), 2000);
    EXPECT_EQ(rj["end"], "signal");
  }
}

// Guards against packets stranded in the reorder queue when the capture ended: with
// --reorder-timeout 0 and a swap among the last packets the last few never reached the file
// (and the summary said lost 0), and a long reorder timeout held the end back.
TEST(ToolRecv, EveryPacketReceivedReachesTheFileWhateverTheReorderTimeout) {
  constexpr size_t kInOrder = 25;  // packets 0..24 go out in order, then the case's tail
  struct Case {
    const char* name;
    const char* reorderTimeout;
    std::vector<size_t> tail;
    long long lost;
    const char* gather = nullptr;  // --gather MS; none: a file's default
  };
  const Case cases[] = {
      {"a swap among the last packets", "0", {25, 27, 26, 28, 29}, 0},
      {"the last two swapped", "0", {25, 26, 27, 29, 28}, 0},
      {"a gap before the last two", "0", {25, 26, 28, 29}, 1},
      {"a gap before the last two, 60 s reorder timeout", "60000", {25, 26, 28, 29}, 1},
      // Writes that rest as long as the idle timeout neither hold the end back nor lose a byte.
      {"a gap before the last two, writes every 300 ms", "0", {25, 26, 28, 29}, 1, "300"},
      {"a swap among the last packets, written as they come", "0", {25, 27, 26, 28, 29}, 0, "0"},
  };
  const std::vector<std::string> payloads = payloadsOf(readFile(kSample).substr(0, 30 * kPayload));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToolProcess recv(dir, "recv");
    std::vector<std::string> args = {"-o", dir.file("got.ts"), "--idle-timeout", "0.3",
                                     "--reorder-timeout", c.reorderTimeout, "--stats-json",
                                     dir.file("recv.json")};
    if (c.gather != nullptr)
      args.insert(args.end(), {"--gather", c.gather});
    int port = startReceiver(&recv, args, "udp");
    ASSERT_GT(port, 0);
    std::vector<size_t> order;
    for (size_t i = 0; i < kInOrder; i++) order.push_back(i);
    order.insert(order.end(), c.tail.begin(), c.tail.end());
    RTPPeer peer;
    for (size_t index : order) ASSERT_TRUE(peer.send(port, payloads, index));
    // A reorder timeout of 60 s must not hold the end back: the idle timeout ends it.
    ASSERT_EQ(recv.wait(milliseconds(10000)), 0) << recv.stderrText();

    std::set<size_t> sent(order.begin(), order.end());
    std::string expected;
    for (size_t index : sent) expected += payloads[index];
    std::string got = readFile(dir.file("got.ts"));
    EXPECT_TRUE(got == expected) << "received " << got.size() << " of " << expected.size() << " bytes";
    nlohmann::json rj = readJson(dir.file("recv.json"));
    EXPECT_EQ(rj["end"], "idle-timeout");
    EXPECT_EQ(rj["bytes"].get<long long>(), static_cast<long long>(expected.size()));
    EXPECT_EQ(rj["lost"].get<long long>(), c.lost);
    EXPECT_NE(recv.stderrText().find("rtpts recv: received " + std::to_string(expected.size()) + " bytes in "),
              std::string::npos)
        << recv.stderrText();
  }
}

// A sender restarted by its user comes back from a new port with a new SSRC and first sequence
// number. Its datagrams are not the stream's until the first sender has been silent for the
// source timeout, but they keep the capture going: the idle timeout once ended it under them.
TEST(ToolRecv, AnotherSenderKeepsTheCaptureGoingAndTakesOverAfterTheSourceTimeout) {
  struct Case {
    const char* sourceTimeout;
    bool takesOver;
  };
  const Case cases[] = {{"0", false}, {"200", true}};
  const std::string sample = readFile(kSample);
  const std::string head = sample.substr(0, 100 * kPayload);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("--source-timeout ") + c.sourceTimeout);
    TempDir dir;
    writeFile(dir.file("head.ts"), head);
    ToolProcess recv(dir, "recv");
    int port = startReceiver(&recv, {"-o", dir.file("got.ts"), "--idle-timeout", "0.4", "--source-timeout",
                                     c.sourceTimeout, "--stats-json", dir.file("recv.json")},
                             "udp");
    ASSERT_GT(port, 0);
    const std::string to = "127.0.0.1:" + std::to_string(port);
    Result first = runTool(dir, {"send", "-q", dir.file("head.ts"), "--to", to, "--rate", "40", "--seed", "3",
                                 "--ssrc", "0x1111"});
    ASSERT_EQ(first.code, 0) << first.err;
    // About 0.7 s of datagrams, longer than the idle timeout.
    Result second = runTool(dir, {"send", "-q", kSample, "--to", to, "--rate", "20", "--seed", "5", "--ssrc",
                                  "0x2222", "--stats-json", dir.file("second.json")});
    ASSERT_EQ(second.code, 0) << second.err;
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(recv.pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the capture ended while the second sender was still sending";
    ASSERT_EQ(recv.wait(milliseconds(10000)), 0) << recv.stderrText();

    nlohmann::json rj = readJson(dir.file("recv.json"));
    nlohmann::json sj = readJson(dir.file("second.json"));
    const std::string err = recv.stderrText();
    const std::string got = readFile(dir.file("got.ts"));
    long long setAside = rj["foreign_sender"].get<long long>() + rj["probation_discards"].get<long long>();
    EXPECT_EQ(rj["end"], "idle-timeout");
    EXPECT_EQ(rj["source_timeout_ms"].get<long long>(), std::stoll(c.sourceTimeout));
    expectIgnoredLines(err, rj);
    if (!c.takesOver) {
      EXPECT_TRUE(got == head) << "received " << got.size() << " bytes, the first sender sent " << head.size();
      EXPECT_EQ(setAside, sj["datagrams"].get<long long>());
      EXPECT_EQ(rj["source_changes"].get<long long>(), 0);
      EXPECT_NE(err.find("rtpts recv: ignored " + std::to_string(rj["foreign_sender"].get<long long>()) +
                         " datagrams from other senders: the stream comes from the sender it locked onto; "
                         "--source-timeout lets a new one take over once that one falls silent\n"),
                std::string::npos)
          << err;
      continue;
    }
    // The second stream goes on at the offset where the first ended, from the first packet of
    // it that was not set aside.
    ASSERT_GT(got.size(), head.size());
    EXPECT_EQ(got.compare(0, head.size(), head), 0);
    size_t missing = sample.size() - (got.size() - head.size());
    EXPECT_EQ(missing % kPayload, 0u);
    EXPECT_EQ(got.compare(head.size(), std::string::npos, sample, missing, std::string::npos), 0);
    EXPECT_EQ(setAside, static_cast<long long>(missing / kPayload));
    EXPECT_EQ(rj["source_changes"].get<long long>(), 1);
    EXPECT_NE(err.find("rtpts recv: followed 1 source change: a new sender took over once the one before had "
                       "fallen silent\n"),
              std::string::npos)
        << err;
  }
}

// Packets sent back to back whose timestamps say one second apart: each transit time differs
// from the last by a second, less the few microseconds between arrivals, and RFC 3550's
// jitter climbs towards a second as J += (|D| - J) / 16 says.
TEST(ToolRecv, JitterFollowsTheTimestampsAgainstTheArrivals) {
  TempDir dir;
  ToolProcess recv(dir, "recv");
  int port = startReceiver(&recv, {"-o", dir.file("got.ts"), "--idle-timeout", "0.3", "--stats-json",
                                   dir.file("recv.json")},
                           "udp");
  ASSERT_GT(port, 0);
  constexpr size_t kPackets = 40;
  const std::vector<std::string> payloads = payloadsOf(readFile(kSample).substr(0, kPackets * kPayload));
  RTPPeer peer;
  for (size_t i = 0; i < kPackets; i++) ASSERT_TRUE(peer.send(port, payloads, i, 40000, 90000));
  ASSERT_EQ(recv.wait(milliseconds(10000)), 0) << recv.stderrText();
  nlohmann::json rj = readJson(dir.file("recv.json"));
  ASSERT_EQ(rj["packets"].get<size_t>(), kPackets);
  // The first packet is on probation; the second starts the estimate; 38 differences follow.
  double expectedMs = 0;
  for (size_t i = 2; i < kPackets; i++) expectedMs += (1000.0 - expectedMs) / 16;
  const double jitterMs = rj["jitter_ms"].get<double>();
  EXPECT_LE(jitterMs, expectedMs + 0.01);
  EXPECT_GE(jitterMs, expectedMs - 20) << "more than 20 ms between arrivals sent back to back?";
  EXPECT_EQ(rj["max_jitter_ms"].get<double>(), jitterMs) << "it only grew";
  char line[128];
  std::snprintf(line, sizeof line, "rtpts recv: jitter %.3f ms, at most %.3f ms (RFC 3550 interarrival jitter)\n",
                jitterMs, rj["max_jitter_ms"].get<double>());
  EXPECT_NE(recv.stderrText().find(line), std::string::npos) << recv.stderrText();
}

// The picture against the figures: every series of the report adds up to what the JSON counts,
// and the bitrate over the sample times to the stream's bytes.
TEST(ToolRecv, TheReportsSeriesAddUpToTheJsonFigures) {
  struct Case {
    const char* file;
    const char* seed;
  };
  const Case cases[] = {{"report.svg", "5"}, {"report.html", "9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    ToolProcess recv(dir, "recv");
    int port = startReceiver(&recv, {"-o", dir.file("got.ts"), "--idle-timeout", "0.4", "--report", dir.file(c.file),
                                     "--stats-json", dir.file("recv.json")},
                             "udp");
    ASSERT_GT(port, 0);
    Result s = runTool(dir, {"send", "-q", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "10",
                             "--loss", "2", "--reorder", "2", "--seed", c.seed});
    ASSERT_EQ(s.code, 0) << s.err;
    ASSERT_EQ(recv.wait(milliseconds(15000)), 0) << recv.stderrText();
    nlohmann::json rj = readJson(dir.file("recv.json"));
    ASSERT_GT(rj["lost"].get<long long>(), 0);
    ASSERT_GT(rj["reordered"].get<long long>(), 0);

    const std::string text = readFile(dir.file(c.file));
    minixml::Parser parser(text);
    std::unique_ptr<minixml::Element> root = parser.parse();
    ASSERT_NE(root, nullptr) << parser.error();
    std::vector<const minixml::Element*> svgs;
    if (root->name == "svg") svgs.push_back(root.get());
    root->collect([](const minixml::Element& e) { return e.name == "svg"; }, &svgs);
    ASSERT_EQ(svgs.size(), 1u);
    const minixml::Element& svg = *svgs[0];
    EXPECT_EQ(root->name, std::string(c.file).find(".html") != std::string::npos ? "html" : "svg");

    auto series = [&](const char* key, const char* attribute) {
      const minixml::Element* e = svg.find("data-series", key);
      EXPECT_NE(e, nullptr) << key;
      return e == nullptr ? std::vector<double>() : minixml::numbers(e->attribute(attribute));
    };
    auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
    const struct {
      const char* series;
      const char* json;
    } counts[] = {{"lost", "lost"},
                  {"late", "late"},
                  {"reordered", "reordered"},
                  {"duplicates", "duplicates"},
                  {"reorder-timeout-releases", "reorder_timeout_flushes"},
                  {"source-changes", "source_changes"}};
    for (const auto& k : counts) {
      EXPECT_EQ(sum(series(k.series, "data-sums")), rj[k.json].get<double>()) << k.series;
    }
    const std::vector<double> ends = minixml::numbers(svg.attribute("data-column-end-s"));
    const std::vector<double> rates = series("bitrate", "data-values");
    ASSERT_EQ(rates.size(), ends.size());
    ASSERT_GE(ends.size(), 10u) << "a capture of more than a second in 100 ms samples";
    double bytes = 0;
    for (size_t i = 0; i < ends.size(); i++) bytes += rates[i] * 1e6 / 8 * (ends[i] - (i == 0 ? 0 : ends[i - 1]));
    const double streamBytes = rj["stream_bytes"].get<double>();
    EXPECT_NEAR(bytes, streamBytes, 1e-4 * streamBytes);
    EXPECT_EQ(series("jitter", "data-values").size(), ends.size());
    EXPECT_EQ(series("ring-fill", "data-values").size(), ends.size());
    std::vector<const minixml::Element*> title;
    svg.collect([](const minixml::Element& e) { return e.attribute("class") == "title"; }, &title);
    ASSERT_EQ(title.size(), 1u);
    EXPECT_EQ(title[0]->text.rfind("rtpts recv on udp port " + std::to_string(port) + ": ", 0), 0u)
        << title[0]->text;
  }
}

// Fault guarded: a stream refused entirely (bare TS into an RTP receiver) drew as a healthy
// capture, "N packets: 0 lost", with nothing written and nothing discarded on the picture.
TEST(ToolRecv, AReportOfARefusedStreamShowsTheDiscardsAndThatNothingWasWritten) {
  TempDir dir;
  ToolProcess recv(dir, "recv");
  int port = startReceiver(&recv, {"-o", dir.file("got.ts"), "--idle-timeout", "0.4", "--report", dir.file("r.svg"),
                                   "--stats-json", dir.file("recv.json")},
                           "udp");
  ASSERT_GT(port, 0);
  Result s = runTool(dir, {"send", "-q", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "10",
                           "--format", "raw"});
  ASSERT_EQ(s.code, 0) << s.err;
  ASSERT_NE(recv.wait(milliseconds(15000)), -1) << recv.stderrText();
  nlohmann::json rj = readJson(dir.file("recv.json"));
  ASSERT_EQ(rj["bytes"].get<long long>(), 0);
  ASSERT_GT(rj["invalid"].get<long long>(), 0);
  const std::string text = readFile(dir.file("r.svg"));
  minixml::Parser parser(text);
  std::unique_ptr<minixml::Element> root = parser.parse();
  ASSERT_NE(root, nullptr) << parser.error();
  const minixml::Element* invalid = root->find("data-series", "discarded-invalid");
  ASSERT_NE(invalid, nullptr);
  const std::vector<double> sums = minixml::numbers(invalid->attribute("data-sums"));
  EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), 0.0), rj["invalid"].get<double>());
  std::vector<const minixml::Element*> title;
  root->collect([](const minixml::Element& e) { return e.attribute("class") == "title"; }, &title);
  ASSERT_EQ(title.size(), 1u);
  EXPECT_NE(title[0]->text.find("nothing written: every datagram was discarded"), std::string::npos)
      << title[0]->text;
}

// --stats-interval: JSON Lines as the capture goes, the final figures last; to a file or stdout.
TEST(ToolRecv, StatsIntervalWritesJsonLinesEndingWithTheFinalFigures) {
  for (bool toStdout : {false, true}) {
    SCOPED_TRACE(toStdout ? "to stdout" : "to a file");
    TempDir dir;
    ToolProcess recv(dir, "recv");
    int port = startReceiver(&recv, {"-o", dir.file("got.ts"), "--idle-timeout", "0.4", "--stats-interval", "0.2",
                                     "--stats-json", toStdout ? "-" : dir.file("lines.json")},
                             "udp");
    ASSERT_GT(port, 0);
    Result s = runTool(dir, {"send", "-q", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "10",
                             "--loss", "1", "--seed", "4"});
    ASSERT_EQ(s.code, 0) << s.err;
    ASSERT_EQ(recv.wait(milliseconds(15000)), 0) << recv.stderrText();
    std::istringstream text(toStdout ? recv.stdoutText() : readFile(dir.file("lines.json")));
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(text, line);) {
      lines.push_back(nlohmann::json::parse(line, nullptr, false));
      ASSERT_TRUE(lines.back().is_object()) << "line " << lines.size() << ": " << line;
    }
    ASSERT_GE(lines.size(), 2u) << "an interval line and the final one";
    const nlohmann::json& last = lines.back();
    EXPECT_EQ(last["end"], "idle-timeout");
    EXPECT_EQ(last["bytes"].get<long long>(), fileSize(dir.file("got.ts")));
    EXPECT_EQ(last["port"].get<int>(), port);
    // Lines come no faster than the interval.
    EXPECT_LE(static_cast<double>(lines.size() - 1), last["duration_s"].get<double>() / 0.2 + 1);
    long long intervalLost = 0;
    for (size_t i = 0; i + 1 < lines.size(); i++) {
      SCOPED_TRACE("line " + std::to_string(i + 1));
      const nlohmann::json& line = lines[i];
      EXPECT_FALSE(line.contains("end"));
      EXPECT_EQ(line["port"].get<int>(), port);
      const std::string time = line["time"].get<std::string>();
      EXPECT_EQ(time.size(), 24u) << time;  // 2024-05-01T23:10:05.123Z
      EXPECT_EQ(time.back(), 'Z') << time;
      EXPECT_GT(line["interval"]["seconds"].get<double>(), 0);
      EXPECT_GE(line["interval"]["mbit_s"].get<double>(), 0);
      intervalLost += line["interval"]["lost"].get<long long>();
      EXPECT_EQ(intervalLost, line["lost"].get<long long>()) << "the intervals add up to the totals";
      for (const char* key : {"bytes", "packets", "lost", "reordered", "duplicates", "stream_bytes", "duration_s"}) {
        EXPECT_LE(line[key].get<double>(), lines[i + 1][key].get<double>()) << key << " went down";
      }
    }
  }
}

// Guards against a reader that spins while nothing arrives: idle, it must mostly sleep.
TEST(ToolRecv, DurationEndsAnIdleReceiverThatBarelyUsesTheCPU) {
  TempDir dir;
  ToolProcess recv(dir, "recv");
  ASSERT_GT(startReceiver(&recv, {"-q", "-o", dir.file("got.ts"), "--duration", "0.5", "--stats-json", dir.file("r.json")}, "udp"), 0);
  EXPECT_EQ(recv.wait(milliseconds(10000)), 1);  // it wrote nothing
  EXPECT_EQ(fileSize(dir.file("got.ts")), 0);
  nlohmann::json rj = readJson(dir.file("r.json"));
  EXPECT_EQ(rj["end"], "duration");
  // The process's own start and exit are not the loop's: under ASan they alone cost most of the
  // bound below.
  ToolProcess start(dir, "version");
  start.start({"--version"});
  ASSERT_EQ(start.wait(), 0);
  // A busy loop would burn about the whole half second; sleeping costs a few milliseconds.
  EXPECT_LT(recv.cpuSeconds() - start.cpuSeconds(), 0.25 * rj["duration_s"].get<double>())
      << "of which " << start.cpuSeconds() << " s to start and exit";
}

TEST(ToolRecv, RingAndSocketBufferSizesReachTheReceiver) {
  TempDir dir;
  ToolProcess recv(dir, "recv");
  ASSERT_GT(startReceiver(&recv, {"-q", "-o", dir.file("got.ts"), "--duration", "0.05", "--cache-size", "4M",
                                  "--rcvbuf", "1M", "--stats-json", dir.file("r.json")},
                          "udp"),
            0);
  ASSERT_EQ(recv.wait(), 1);  // it wrote nothing
  nlohmann::json rj = readJson(dir.file("r.json"));
  EXPECT_EQ(rj["ring_capacity"].get<long long>(), 4 * 1024 * 1024);
  // Linux reports the size doubled; without root it caps the request at net.core.rmem_max.
  long long rmemMax = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  if (::geteuid() == 0 || rmemMax >= 1024 * 1024) {
    EXPECT_GE(rj["socket_receive_buffer"].get<long long>(), 1024 * 1024);
  }
}

// Guards against a copy loop stuck for good when a burst overwrote the ring before its first
// read: it wrote nothing, never reached its idle timeout and never said why.
TEST(ToolRecv, BytesOverwrittenBeforeTheFirstReadAreSkippedAndCounted) {
  TempDir dir;
  const std::string input = readFile(kSample);
  ToolProcess recv(dir, "recv");
  // Quiet: only the lines about bytes missing from the output, which -q used to hide as well.
  int port = startReceiver(&recv, {"-q", "-o", dir.file("got.ts"), "--cache-size", "16k", "--idle-timeout", "0.5",
                                   "--stats-json", dir.file("r.json")},
                           "udp");
  ASSERT_GT(port, 0);
  // A burst far larger than the ring, faster than the reader's first idle wait.
  Result s = runTool(dir, {"send", "-q", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "500"});
  ASSERT_EQ(s.code, 0) << s.err;
  ASSERT_EQ(recv.wait(milliseconds(10000)), 0) << recv.stderrText();
  nlohmann::json rj = readJson(dir.file("r.json"));
  EXPECT_EQ(rj["end"], "idle-timeout");
  long long bytes = rj["bytes"].get<long long>();
  long long skipped = rj["skipped_bytes"].get<long long>();
  EXPECT_GT(bytes, 0);
  EXPECT_EQ(bytes + skipped, rj["stream_bytes"].get<long long>());
  EXPECT_EQ(fileSize(dir.file("got.ts")), bytes);
  const std::string err = recv.stderrText();
  if (skipped > 0) {
    EXPECT_NE(err.find("rtpts recv: " + std::to_string(skipped) + " bytes were overwritten"), std::string::npos)
        << err;
  }
  const long long refused = rj["overwrite_discards"].get<long long>();
  if (refused > 0) {
    EXPECT_NE(err.find("rtpts recv: ignored " + std::to_string(refused) + " packet"), std::string::npos) << err;
  }
  EXPECT_EQ(err.find("rtpts recv: received "), std::string::npos) << err;
  // Skipped only at the start, and nothing refused later: the output is the stream's tail.
  if (rj["overwrite_discards"].get<long long>() == 0) {
    EXPECT_TRUE(readFile(dir.file("got.ts")) == input.substr(input.size() - static_cast<size_t>(bytes)));
  }
}

// The copy loop itself, with the burst certain to land before its first read: the bytes skipped
// are exactly those overwritten, and the output is exactly the bytes the ring still held.
TEST(StreamCopy, SkipsExactlyWhatWasOverwrittenBeforeTheFirstRead) {
  struct Case {
    const char* name;
    unsigned ringPayloads;
    size_t skippedPayloads;
  } const cases[] = {
      {"ring of 3 payloads, 10 sent", 3, 7},
      {"ring of 16 payloads, 10 sent", 16, 0},
  };
  MM_PRIO_ERROR = 0;
  const std::vector<std::string> payloads = payloadsOf(readFile(kSample));
  ASSERT_GE(payloads.size(), 10u);
  const std::vector<std::string> sent(payloads.begin(), payloads.begin() + 10);
  std::string stream;
  for (const std::string& p : sent) stream += p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTPStreamPortOptions options;
    options.cacheSize = c.ringPayloads * kPayload;
    RTPStreamPort port(0, options);
    ASSERT_EQ(port.Start(), 0);
    RTPPeer peer;
    for (size_t i = 0; i < sent.size(); i++) ASSERT_TRUE(peer.send(port.GetLocalPort(), sent, i));
    android::RTPStatistics stats{};
    for (int waits = 0; waits < 2000 && stats.bytesReceived < static_cast<long long>(stream.size()); waits++) {
      std::this_thread::sleep_for(milliseconds(5));
      port.GetStatistics(&stats);
    }
    ASSERT_EQ(stats.bytesReceived, static_cast<long long>(stream.size()));

    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    rtpts::CopyLimits limits;
    limits.done = [&](long long at) { return at == static_cast<long long>(stream.size()); };
    rtpts::CopyResult result = rtpts::copyStream(port, out, limits);
    EXPECT_EQ(result.end, rtpts::CopyEnd::Done);
    EXPECT_EQ(result.skippedBytes, static_cast<long long>(c.skippedPayloads * kPayload));
    EXPECT_EQ(result.bytes, static_cast<long long>((sent.size() - c.skippedPayloads) * kPayload));
    std::string written(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    EXPECT_EQ(std::fread(&written[0], 1, written.size(), out), written.size());
    std::fclose(out);
    EXPECT_TRUE(written == stream.substr(c.skippedPayloads * kPayload)) << written.size() << " bytes written";
  }
}

// Once its first byte is read, the copy loop hands a sink that takes spans the ring's own
// bytes: through a ring of three and a half payloads, wrapped many times, the sink gets two
// spans where the ring wraps, and what it takes is the stream.
TEST(StreamCopy, InPlaceReadsThroughAWrappingRingGiveTheStream) {
  class SpanSink : public rtpts::CopySink {
   public:
    std::string taken;
    std::atomic<long long> progress{0};
    int copies = 0, spanWrites = 0, wrapped = 0;
    rtpts::WriteOutcome write(const unsigned char* data, size_t size, long long* written) override {
      ++copies;
      return take(data, size, written);
    }
    bool takesSpans() const override { return true; }
    rtpts::WriteOutcome writeSpans(const RTPStreamSpans& spans, long long* written) override {
      ++spanWrites;
      if (spans.size[1] > 0)
        ++wrapped;
      take(spans.data[0], static_cast<size_t>(spans.size[0]), written);
      return take(spans.data[1], static_cast<size_t>(spans.size[1]), written);
    }

   private:
    rtpts::WriteOutcome take(const unsigned char* data, size_t size, long long* written) {
      taken.append(reinterpret_cast<const char*>(data), size);
      *written += static_cast<long long>(size);
      progress.store(static_cast<long long>(taken.size()));
      return rtpts::WriteOutcome::Written;
    }
  };
  MM_PRIO_ERROR = 0;
  const std::vector<std::string> payloads = payloadsOf(readFile(kSample));
  ASSERT_GE(payloads.size(), 40u);
  const std::vector<std::string> sent(payloads.begin(), payloads.begin() + 40);
  std::string stream;
  for (const std::string& p : sent)
    stream += p;
  RTPStreamPortOptions options;
  options.cacheSize = 3 * kPayload + kPayload / 2;
  RTPStreamPort port(0, options);
  ASSERT_EQ(port.Start(), 0);
  SpanSink sink;
  rtpts::CopyLimits limits;
  limits.done = [&](long long at) { return at == static_cast<long long>(stream.size()); };
  rtpts::CopyResult result;
  std::thread copy([&] { result = rtpts::copyStream(port, sink, limits); });
  RTPPeer peer;
  for (size_t i = 0; i < sent.size(); i++) {
    // Each one after the copy has taken the last (the source is taken on its second packet): the
    // ring never holds an unread byte to refuse.
    for (int waits = 0;
         i >= 2 && waits < 2000 && sink.progress.load() < static_cast<long long>(i * kPayload);
         waits++) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(peer.send(port.GetLocalPort(), sent, i));
  }
  copy.join();
  EXPECT_EQ(result.end, rtpts::CopyEnd::Done);
  EXPECT_TRUE(sink.taken == stream) << sink.taken.size() << " bytes taken";
  EXPECT_GE(sink.copies, 1);  // the first read copies: nothing keeps the writer off it yet
  EXPECT_GT(sink.spanWrites, 0);
  EXPECT_GT(sink.wrapped, 0);
  android::RTPStatistics stats{};
  port.GetStatistics(&stats);
  EXPECT_EQ(stats.overwriteDiscards, 0);
}

// The samples for the timeline come on their cadence, and the last one carries the final
// figures: taken after the receiver stopped and released what its reorder queue held, so a
// timeline adds up to the JSON figures even when the end gives up a gap.
TEST(StreamCopy, SamplesComeOnTheirCadenceAndTheLastHasTheFinalFigures) {
  MM_PRIO_ERROR = 0;
  const std::vector<std::string> payloads = payloadsOf(readFile(kSample).substr(0, 12 * kPayload));
  RTPStreamPortOptions options;
  options.reorderTimeoutMs = 0;  // the gap before packet 11 waits until the end
  RTPStreamPort port(0, options);
  ASSERT_EQ(port.Start(), 0);
  RTPPeer peer;
  for (size_t i = 0; i < payloads.size(); i++) {
    if (i != 10) {
      ASSERT_TRUE(peer.send(port.GetLocalPort(), payloads, i));
    }
  }
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::vector<rtpts::CopyProgress> samples;
  rtpts::CopyLimits limits;
  limits.durationS = 0.35;
  limits.onSample = [&](const rtpts::CopyProgress& p) { samples.push_back(p); };
  rtpts::CopyResult result = rtpts::copyStream(port, out, limits);
  std::fclose(out);
  EXPECT_EQ(result.end, rtpts::CopyEnd::Duration);
  ASSERT_GE(samples.size(), 2u);
  for (size_t i = 0; i < samples.size(); i++) {
    EXPECT_GE(samples[i].elapsedS, i + 1 < samples.size() ? 0.1 * static_cast<double>(i + 1) : 0.35) << i;
  }
  const rtpts::CopyProgress& last = samples.back();
  EXPECT_GE(last.elapsedS, result.durationS) << "the last sample was taken before the copy ended";
  EXPECT_EQ(last.stats.lost, 1);
  EXPECT_EQ(last.stats.bytesReceived, static_cast<long long>(11 * kPayload));
  EXPECT_EQ(last.bytes, result.bytes);
  EXPECT_EQ(result.bytes, static_cast<long long>(11 * kPayload));
}

// Quiet by default: the library's error level holds its traces (tens of lines a run), so it
// shows from -v on, and everything from -vv; -q also drops the summary.
TEST(ToolRecv, VerbosityFlagsSwitchTheLibraryLogLevels) {
  struct Case {
    std::vector<std::string> flags;
    bool errorLevel;  // the library's error-level traces, such as its constructor's
    bool debugLevel;  // debug-level traces, such as each size query
    bool summary;
  };
  const Case cases[] = {
      {{}, false, false, true},
      {{"-v"}, true, false, true},
      {{"-vv"}, true, true, true},
      {{"-q"}, false, false, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ToolProcess recv(dir, "recv");
    std::vector<std::string> args{"-o", dir.file("got.ts"), "--duration", "0.05"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_GT(startReceiver(&recv, args, "udp"), 0);
    ASSERT_EQ(recv.wait(), 1);  // it wrote nothing
    std::string err = recv.stderrText();
    std::string label = c.flags.empty() ? "default" : c.flags[0];
    EXPECT_EQ(err.find("RTPStreamPort:constructor") != std::string::npos, c.errorLevel) << label << "\n" << err;
    EXPECT_EQ(err.find("RTPStreamPort:GetNumBytesAvailable") != std::string::npos, c.debugLevel) << label;
    EXPECT_EQ(err.find("rtpts recv: received 0 bytes") != std::string::npos, c.summary) << label;
    EXPECT_EQ(err.find('\r'), std::string::npos) << "a status line on a stderr that is not a terminal";
    if (c.flags.empty()) {
      // Nothing but the tool's own lines.
      std::istringstream lines(err);
      for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("rtpts recv: ", 0), 0u) << line;
    }
  }
}

TEST(ToolRecv, StatusLineOnATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  winsize wide{};
  wide.ws_col = 200;  // a status line longer than the terminal is cut to its width
  wide.ws_row = 50;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &wide), 0);
  TempDir dir;
  ToolProcess recv(dir, "recv");
  recv.err = ::ptsname(master);  // stderr is the terminal
  recv.start({"recv", "--port", "0", "-o", dir.file("got.ts")});
  std::string screen;
  auto readScreen = [&](milliseconds cap, const std::string& until) {
    Clock::time_point deadline = Clock::now() + cap;
    while (Clock::now() < deadline && (until.empty() || screen.find(until) == std::string::npos)) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<size_t>(n));
    }
  };
  readScreen(milliseconds(10000), "listening on udp port ");
  size_t at = screen.find("listening on udp port ");
  ASSERT_NE(at, std::string::npos) << screen;
  int port = std::stoi(screen.substr(at + 22));
  ToolProcess send(dir, "send");
  send.start({"send", "-q", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "10"});
  // Fault guarded: the source changes were named "sources".
  const std::string counts = "lost 0  late 0  dup 0  ignored 0  invalid 0  source changes 0  ring ";
  readScreen(milliseconds(15000), counts);
  ASSERT_EQ(send.wait(), 0);
  // The rate is the last second's: once the sender has finished it falls to zero, while the
  // bytes stay. An average since the start never would.
  const std::regex stalled("[1-9][0-9]*\\.[0-9]{2} MB +0\\.00 Mbit/s");
  Clock::time_point deadline = Clock::now() + milliseconds(10000);
  while (Clock::now() < deadline && !std::regex_search(screen, stalled)) readScreen(milliseconds(100), "");
  ::kill(recv.pid, SIGINT);
  EXPECT_EQ(recv.wait(), 0);
  readScreen(milliseconds(300), "");
  ::close(master);
  EXPECT_NE(screen.find("\r\033[K"), std::string::npos) << screen;
  EXPECT_NE(screen.find(counts), std::string::npos) << screen;
  EXPECT_TRUE(std::regex_search(screen, stalled)) << screen;
  // Refreshed at most 4 times a second (the elapsed time leads each refresh), on one line.
  const std::regex refresh("\r\033\\[K +([0-9]+\\.[0-9]) s ");
  size_t refreshes = 0;
  double lastElapsed = 0;
  for (std::sregex_iterator it(screen.begin(), screen.end(), refresh), end; it != end; ++it) {
    refreshes++;
    lastElapsed = std::stod((*it)[1]);
  }
  EXPECT_GE(refreshes, 2u) << screen;
  EXPECT_LE(static_cast<double>(refreshes), 4 * lastElapsed + 2) << screen;
  EXPECT_NE(screen.find("rtpts recv: received "), std::string::npos) << screen;
}

// ---- the output: pipes, stop requests, debugging aids ----

// Bytes waiting in a pipe, and its capacity.
int pipeFill(int readEnd) {
  int queued = 0;
  return ::ioctl(readEnd, FIONREAD, &queued) == 0 ? queued : -1;
}

// A consumer that closes the pipe (head -c) has taken what it wanted: a quiet, normal end.
TEST(ToolRecv, AConsumerClosingThePipeEndsTheCaptureWithExitZero) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // the sender must not hold the read end open
  ToolProcess recv(dir, "recv");
  recv.stdoutFd = fds[1];
  int port = startReceiver(&recv, {"-o", "-"}, "udp");
  ::close(fds[1]);
  ASSERT_GT(port, 0);
  ToolProcess send(dir, "send");
  send.start({"send", "-q", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "20"});
  std::string head;
  Clock::time_point deadline = Clock::now() + milliseconds(10000);
  while (head.size() < 1000 && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[1000];
    ssize_t n = ::read(fds[0], buf, sizeof buf - head.size());
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_EQ(head, readFile(kSample).substr(0, 1000));
  EXPECT_EQ(recv.wait(), 0) << recv.stderrText();
  send.wait();
  std::string err = recv.stderrText();
  EXPECT_NE(err.find("end: output-closed"), std::string::npos) << err;
  EXPECT_EQ(err.find("write failed"), std::string::npos) << err;
}

// Ctrl-C while nobody reads the output: the write that blocks is given up, the capture ends
// as a signal stop, and the summary counts exactly the bytes that reached the pipe.
TEST(ToolRecv, AStopRequestDuringABlockedWriteEndsTheCaptureAndCountsWhatWasWritten) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ToolProcess recv(dir, "recv");
  recv.stdoutFd = fds[1];
  int port = startReceiver(&recv, {"-o", "-", "--stats-json", dir.file("r.json")}, "udp");
  ::close(fds[1]);
  ASSERT_GT(port, 0);
  Result s = runTool(dir, {"send", "-q", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "100"});
  ASSERT_EQ(s.code, 0) << s.err;
  Clock::time_point deadline = Clock::now() + milliseconds(10000);
  // The sender has finished: the receiver holds far more than the pipe takes, so once the pipe
  // has filled to where its page accounting lets it (which depends on the write sizes), the
  // receiver's writes block.
  const int full = capacity / 2;
  while (pipeFill(fds[0]) < full && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_GE(pipeFill(fds[0]), full) << "the pipe never filled";
  ::kill(recv.pid, SIGINT);
  // Fault guarded: the received bytes left behind went unsaid, with exit 0.
  EXPECT_EQ(recv.wait(milliseconds(10000)), 1) << recv.stderrText();
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, readFile(kSample).substr(0, got.size()));
  nlohmann::json rj = readJson(dir.file("r.json"));
  EXPECT_EQ(rj["end"], "signal");
  EXPECT_EQ(rj["bytes"].get<long long>(), static_cast<long long>(got.size()));
  std::string err = recv.stderrText();
  EXPECT_NE(err.find("rtpts recv: received " + std::to_string(got.size()) + " bytes"), std::string::npos) << err;
  EXPECT_EQ(err.find("write failed"), std::string::npos) << err;
  const long long unwritten = rj["stream_bytes"].get<long long>() - rj["bytes"].get<long long>() -
                              rj["skipped_bytes"].get<long long>();
  EXPECT_GT(unwritten, 0);
  EXPECT_EQ(rj["unwritten_bytes"].get<long long>(), unwritten);
  EXPECT_NE(err.find("rtpts recv: " + std::to_string(unwritten) +
                     " received bytes were not written: the output pipe was not read (blocked) "
                     "when the run was stopped\n"),
            std::string::npos)
      << err;
}

// A stop drains what the receiver holds into a pipe whose reader goes on reading, for a bounded
// time. Fault guarded: into a pipe read slowly the drain went on for as long as the reader took
// (here about 8 s), and what a drain left behind went unsaid.
TEST(ToolRecv, AStopDrainsIntoAPipeThatIsStillReadForABoundedTime) {
  struct Case {
    const char* name;
    milliseconds pause;  // after each read of 4096 bytes
    int code;
    const char* line;  // on stderr; empty: no line about bytes not written
  };
  const Case cases[] = {
      {"read at once", milliseconds(0), 0, ""},
      {"read slowly", milliseconds(20), 1,
       " received bytes were not written: the output pipe was read too slowly to take them in the "
       "second after the stop\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
    ToolProcess recv(dir, "recv");
    recv.stdoutFd = fds[1];
    int port = startReceiver(&recv, {"-o", "-", "--stats-json", dir.file("r.json")}, "udp");
    ::close(fds[1]);
    ASSERT_GT(port, 0);
    Result s = runTool(
        dir, {"send", "-q", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "100"});
    ASSERT_EQ(s.code, 0) << s.err;
    Clock::time_point deadline = Clock::now() + milliseconds(10000);
    while (pipeFill(fds[0]) < capacity / 2 && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
    ASSERT_GE(pipeFill(fds[0]), capacity / 2) << "the pipe never filled";
    ::kill(recv.pid, SIGINT);
    const Clock::time_point stopped = Clock::now();
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(c.pause);
    }
    const double drainS = std::chrono::duration<double>(Clock::now() - stopped).count();
    ::close(fds[0]);
    EXPECT_EQ(recv.wait(milliseconds(10000)), c.code) << recv.stderrText();
    EXPECT_LT(drainS, 4.0);
    nlohmann::json rj = readJson(dir.file("r.json"));
    const long long unwritten = rj["stream_bytes"].get<long long>() - rj["bytes"].get<long long>();
    EXPECT_EQ(rj["unwritten_bytes"].get<long long>(), unwritten);
    EXPECT_EQ(static_cast<long long>(got.size()), rj["bytes"].get<long long>());
    EXPECT_TRUE(got == readFile(kSample).substr(0, got.size()));
    const std::string err = recv.stderrText();
    if (c.line[0] == '\0') {
      EXPECT_EQ(unwritten, 0);
      EXPECT_EQ(err.find("not written"), std::string::npos) << err;
    } else {
      EXPECT_GT(unwritten, 0);
      EXPECT_NE(err.find("rtpts recv: " + std::to_string(unwritten) + c.line), std::string::npos)
          << err;
    }
  }
}

// The library's debugging aids answer to fixed paths on the host; the tool turns them on only
// when asked, each with a path of the user's.
TEST(ToolRecv, DebugAidsOnlyWhenAskedFor) {
  TempDir dir;
  const std::string input = readFile(kSample);
  // --play-local serves the file instead of the network.
  Result local = runTool(dir, {"recv", "--port", "0", "--play-local", kSample, "-o", dir.file("local.ts")});
  EXPECT_EQ(local.code, 0) << local.err;
  EXPECT_TRUE(readFile(dir.file("local.ts")) == input) << fileSize(dir.file("local.ts")) << " bytes";
  Result missing = runTool(dir, {"recv", "--port", "0", "--play-local", dir.file("none.ts"), "-o", dir.file("x.ts")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "rtpts recv: cannot read " + dir.file("none.ts") + ": No such file or directory\n");
  // --dump writes the payloads as they arrive: in order and complete, the stream itself.
  ToolProcess recv(dir, "recv");
  int port = startReceiver(&recv, {"-q", "-o", dir.file("got.ts"), "--dump", dir.file("dump.ts"), "--idle-timeout", "0.3"},
                           "udp");
  ASSERT_GT(port, 0);
  Result s = runTool(dir, {"send", "-q", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "20"});
  ASSERT_EQ(s.code, 0) << s.err;
  ASSERT_EQ(recv.wait(), 0) << recv.stderrText();
  EXPECT_TRUE(readFile(dir.file("got.ts")) == input);
  EXPECT_TRUE(readFile(dir.file("dump.ts")) == input) << fileSize(dir.file("dump.ts")) << " bytes";
}

// ---- runs that go wrong, and what the end says ----

// One datagram of the test's own to a loopback port.
bool sendDatagram(const RTPPeer& peer, int port, const std::string& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  return ::sendto(peer.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
}

// Fault guarded: a run that captured nothing (a wrong payload type, bare TS into an RTP
// receiver, a dead group) exited 0 with no hint. The warning comes from the hidden
// --no-data-warning, shortened here from its 5 s.
TEST(ToolRecv, ARunThatWroteNothingExitsOneAndSaysWhy) {
  const std::string sample = readFile(kSample);
  std::string payloadType96 = std::string("\x80\x60\x00\x01\x00\x00\x00\x00\x5e\xed\x00\x01", 12) +
                              sample.substr(0, kPayload);
  const std::string bareTs = sample.substr(0, kPayload);
  struct Case {
    const char* name;
    std::string datagram;  // sent 5 times; empty: nothing is sent
    std::string warning;   // after "rtpts recv: after 0.2 s, "
    std::string why;       // after "rtpts recv: wrote nothing: "
  };
  const Case cases[] = {
      {"nothing arrives", "",
       "no datagram arrived on udp port PORT; check that the sender sends to this host and port",
       "no datagram arrived on udp port PORT; check that the sender sends to this host and port, "
       "the reverse-path filter (rp_filter) and the firewall"},
      {"payload type 96", payloadType96,
       "nothing taken yet: 5 datagrams arrived and all were refused: 5 invalid",
       "5 datagrams arrived and all were refused: 5 invalid"},
      {"bare TS into RTP", bareTs,
       "nothing taken yet: 5 datagrams arrived and all were refused: 5 invalid",
       "5 datagrams arrived and all were refused: 5 invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToolProcess recv(dir, "recv");
    int port = startReceiver(&recv,
                             {"-o", dir.file("got.ts"), "--no-data-warning", "0.2", "--duration",
                              "0.6", "--stats-json", dir.file("r.json")},
                             "udp");
    ASSERT_GT(port, 0);
    RTPPeer peer;
    for (int i = 0; !c.datagram.empty() && i < 5; ++i)
      ASSERT_TRUE(sendDatagram(peer, port, c.datagram));
    EXPECT_EQ(recv.wait(milliseconds(10000)), 1);
    auto withPort = [&](std::string text) {
      const size_t at = text.find("PORT");
      return at == std::string::npos ? text : text.replace(at, 4, std::to_string(port));
    };
    const std::string err = recv.stderrText();
    EXPECT_NE(err.find("rtpts recv: after 0.2 s, " + withPort(c.warning)), std::string::npos)
        << err;
    EXPECT_NE(err.find("rtpts recv: wrote nothing: " + withPort(c.why) + "\n"), std::string::npos)
        << err;
    EXPECT_EQ(readJson(dir.file("r.json"))["bytes"].get<long long>(), 0);
  }
}

// The warning's delay is the platform clock's: driven here by the fake one, with the real 5 s.
TEST(RecvDiagnostics, TheNoDataWarningComesOnceAfterItsDelayOnThePlatformClock) {
  MM_Test_UseFakeClock(true);
  MM_Test_SetClockUs(1000000);
  rtpts::NoDataWarning warning;
  rtpts::RecvPlace multicast{false, true, 5004};
  warning.start(5, multicast);
  android::RTPStatistics none{};
  EXPECT_EQ(warning.check(none), "");
  MM_Test_AdvanceClockUs(4999999);
  EXPECT_EQ(warning.check(none), "");
  MM_Test_AdvanceClockUs(1);
  EXPECT_EQ(warning.check(none),
            "after 5 s, no datagram arrived on udp port 5004; check the interface the group is "
            "joined on (--iface), "
            "that the network forwards the group to it (IGMP snooping, a querier), the "
            "reverse-path filter "
            "(rp_filter) and the firewall");
  EXPECT_EQ(warning.check(none), "");  // once
  // Data before the delay: nothing to say.
  rtpts::NoDataWarning fed;
  fed.start(5, multicast);
  android::RTPStatistics some{};
  some.datagramsReceived = 3;
  some.bytesReceived = 3948;
  MM_Test_AdvanceClockUs(6000000);
  EXPECT_EQ(fed.check(some), "");
  MM_Test_UseFakeClock(false);
}

// The library's messages pass through the tool's own sink, from every thread. Fault guarded (on
// the way to the sink): a message from the worker thread, whose stack is small, crashed recv -v.
TEST(ToolRecv, WithVerboseTheWorkersMessagesAreShown) {
  TempDir dir;
  ToolProcess recv(dir, "recv");
  // The worker says so after each 500 ms receive that took nothing.
  ASSERT_GT(startReceiver(&recv, {"-v", "-o", dir.file("got.ts"), "--duration", "0.7"}, "udp"), 0);
  EXPECT_EQ(recv.wait(milliseconds(10000)), 1) << recv.stderrText();  // it wrote nothing
  EXPECT_NE(recv.stderrText().find("\nRTPDataSource:No data is available for 500 ms\n"),
            std::string::npos)
      << recv.stderrText();
}

// Fault guarded: a failed bind or join said only "the bind or join failed (-v says why)".
TEST(ToolRecv, AFailedBindOrJoinSaysWhyWithoutVerbose) {
  TempDir dir;
  sockaddr_in a{};
  int fd = boundLoopbackSocket(SOCK_DGRAM, &a);
  ASSERT_GE(fd, 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The join is asked on an interface that does not exist: it fails before anything is sent.
  const Case cases[] = {
      {{"rtp://127.0.0.1:" + port},
       "rtpts recv: cannot listen on rtp://127.0.0.1:" + port + ": cannot bind 127.0.0.1:" + port +
           ": errno 98 (Address already in use)\n"},
      {{"rtp://@239.255.7.7:" + port, "--iface", "9999"},
       "rtpts recv: cannot listen on rtp://@239.255.7.7:" + port +
           ": cannot join 239.255.7.7 from any source on interface 9999: errno 19 (No such "
           "device)\n"},
      {{"rtp://@239.255.7.7:" + port, "--iface", "nosuch0"},
       "rtpts recv: cannot listen on rtp://@239.255.7.7:" + port +
           ": no interface named 'nosuch0' (errno 19)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"recv", "-o", dir.file("got.ts")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = runTool(dir, args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
  ::close(fd);
}

// Fault guarded: `--stats-json -` into a pipe its reader had closed said "Broken pipe" and went
// on, then exited 1; a closed -o - is a normal end.
TEST(ToolRecv, AReaderOfTheFiguresClosingItsPipeIsANormalEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* end;
  };
  const Case cases[] = {
      {"lines as they go", {"--stats-interval", "0.1"}, "stats-closed"},
      {"final figures only", {}, "idle-timeout"},
  };
  const std::string sample = readFile(kSample);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);  // nobody reads the figures
    ToolProcess recv(dir, "recv");
    recv.stdoutFd = fds[1];
    std::vector<std::string> args{"-o",  dir.file("got.ts"), "--idle-timeout",
                                  "0.3", "--stats-json",     "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int port = startReceiver(&recv, args, "udp");
    ::close(fds[1]);
    ASSERT_GT(port, 0);
    Result s = runTool(
        dir, {"send", "-q", kSample, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "40"});
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_EQ(recv.wait(milliseconds(10000)), 0) << recv.stderrText();
    const std::string err = recv.stderrText();
    EXPECT_EQ(err.find("Broken pipe"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string(", end: ") + c.end + "\n"), std::string::npos) << err;
    const std::string got = readFile(dir.file("got.ts"));
    EXPECT_GT(got.size(), 0u);
    EXPECT_TRUE(got == sample.substr(0, got.size()));
  }
}

// Faults guarded: bare TS printed "packets 0" and "jitter 0.000 ms"; the rate was averaged over
// the idle timeout too; the JSON had rtt_ms 0.0 and fec_matrix "0x0" with those modes off.
TEST(ToolRecv, ABareTsSummaryCountsDatagramsAndTsPacketsAndRatesTheTimeDataFlowed) {
  TempDir dir;
  const std::string sample = readFile(kSample);
  ToolProcess recv(dir, "recv");
  recv.start({"recv", "udp://127.0.0.1:0", "-o", dir.file("got.ts"), "--idle-timeout", "1.5",
              "--stats-json", dir.file("r.json")});
  std::string line = recv.waitForStderr("listening on udp port ");
  ASSERT_FALSE(line.empty());
  const int port = std::stoi(line.substr(22));
  // About 0.7 s of data, then 1.5 s of silence: a rate over the whole run would be a third of 20.
  Result s = runTool(dir, {"send", "-q", kSample, "--format", "raw", "--to",
                           "127.0.0.1:" + std::to_string(port), "--rate", "20"});
  ASSERT_EQ(s.code, 0) << s.err;
  ASSERT_EQ(recv.wait(milliseconds(15000)), 0) << recv.stderrText();
  ASSERT_EQ(readFile(dir.file("got.ts")), sample);
  const std::string err = recv.stderrText();
  const long long tsPackets = static_cast<long long>(sample.size() / 188);
  const long long datagrams = static_cast<long long>((sample.size() + kPayload - 1) / kPayload);
  EXPECT_NE(err.find("rtpts recv: raw TS: datagrams " + std::to_string(datagrams) +
                     ", TS packets " + std::to_string(tsPackets) + ", invalid 0"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("jitter"), std::string::npos) << err;
  EXPECT_EQ(err.find("packets 0"), std::string::npos) << err;
  nlohmann::json rj = readJson(dir.file("r.json"));
  EXPECT_EQ(rj["ts_packets"].get<long long>(), tsPackets);
  EXPECT_TRUE(rj["jitter_ms"].is_null());
  EXPECT_TRUE(rj["rtt_ms"].is_null());
  EXPECT_TRUE(rj["fec_matrix"].is_null());
  // The rate is over the time data flowed: near the 20 Mbit/s sent, where the whole run's
  // average is far below it.
  const double rate = rj["mbit_s"].get<double>();
  EXPECT_GT(rate, 14.0) << rj.dump();
  EXPECT_LT(rate, 26.0) << rj.dump();
  EXPECT_LT(rj["data_s"].get<double>(), rj["duration_s"].get<double>() - 1.0) << rj.dump();
  const std::regex summary(
      "received [0-9]+ bytes in [0-9.]+ s \\(([0-9.]+) Mbit/s over the [0-9.]+ s data flowed\\)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, summary)) << err;
  EXPECT_GT(std::stod(m[1]), 14.0) << err;
}

// Fault guarded: "--duration 1e9" was refused as "not a positive number"; long waits are taken
// (capped where a finer unit would overflow), and the run ends by its other limits.
TEST(ToolRecv, LongTimesAreTaken) {
  const std::vector<std::vector<std::string>> cases = {
      {"--duration", "1e9"},
      {"--idle-timeout", "1e300"},
      {"--tcp", "--accept-timeout", "1e12", "--duration", "0.1"},
      {"--stats-json", "STATS", "--stats-interval", "1e20"},
      {"--no-data-warning", "1e15"},
  };
  for (const std::vector<std::string>& c : cases) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    TempDir dir;
    ToolProcess recv(dir, "recv");
    std::vector<std::string> args{"-o", dir.file("got.ts")};
    for (const std::string& arg : c)
      args.push_back(arg == "STATS" ? dir.file("r.json") : arg);
    const bool tcp = c[0] == "--tcp";
    ASSERT_GT(startReceiver(&recv, args, tcp ? "tcp" : "udp"), 0) << recv.stderrText();
    if (!tcp)
      ::kill(recv.pid, SIGINT);
    // Nothing was written: exit 1, and no usage error.
    EXPECT_EQ(recv.wait(milliseconds(10000)), 1) << recv.stderrText();
    EXPECT_EQ(recv.stderrText().find("not a positive number"), std::string::npos)
        << recv.stderrText();
  }
  // Still refused: what is not a finite positive number.
  for (const char* value : {"inf", "nan", "0", "-1"}) {
    TempDir dir;
    Result r = runTool(dir, {"recv", "--port", "0", "--duration", value});
    EXPECT_EQ(r.code, 2) << value;
    EXPECT_NE(r.err.find(std::string("Value ") + value + " is not a positive number of seconds"),
              std::string::npos)
        << r.err;
  }
}

// ---- what goes on the wire ----

struct Datagram {
  std::string bytes;
};

uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint8_t(b[at + 3]);
}

TEST(ToolSend, PacketsCarrySevenTSPacketsWithRTPHeadersPacedByThePCRs) {
  TempDir dir;
  const std::string input = readFile(kSample);
  // About half a second of the stream, ending in a short packet of three TS packets.
  const std::string slice = input.substr(0, (7 * 60 + 3) * 188);
  writeFile(dir.file("slice.ts"), slice);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  ToolProcess send(dir, "send");
  send.start({"send", dir.file("slice.ts"), "--to", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "--realtime",
              "--ssrc", "0x11223344", "--stats-json", dir.file("send.json")});
  std::vector<std::string> got;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  while (got.size() < 61 && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_EQ(send.wait(), 0) << send.stderrText();
  ASSERT_EQ(got.size(), 61u);
  nlohmann::json sj = readJson(dir.file("send.json"));
  EXPECT_TRUE(sj["paced_by_pcr"].get<bool>());
  uint16_t first = sj["first_sequence"].get<uint16_t>();
  uint32_t ts0 = be32(got[0], 4);
  for (size_t i = 0; i < got.size(); i++) {
    const std::string& d = got[i];
    ASSERT_EQ(d.size(), i < 60 ? 1328u : 12u + 3 * 188) << i;
    EXPECT_EQ(uint8_t(d[0]), 0x80) << i;  // V=2, no padding, extension or CSRCs
    EXPECT_EQ(uint8_t(d[1]), 33) << i;    // marker 0, payload type 33
    EXPECT_EQ(uint16_t((uint8_t(d[2]) << 8) | uint8_t(d[3])), uint16_t(first + i)) << i;
    EXPECT_EQ(be32(d, 8), 0x11223344u) << i;
    EXPECT_EQ(d.compare(12, std::string::npos, slice, i * kPayload, d.size() - 12), 0) << i;
  }
  // 90 kHz timestamps follow the stream's clock: the slice lasts what it lasts at 1.8 Mbit/s.
  double mediaS = static_cast<double>(60 * kPayload) * 8 / 1.8e6;
  double spanS = static_cast<double>(be32(got.back(), 4) - ts0) / 90000.0;
  EXPECT_NEAR(spanS, mediaS, 0.05 * mediaS);
  // Paced by those PCRs, not sent at once (a lower bound only: a slow machine may take longer).
  EXPECT_GE(sj["duration_s"].get<double>(), 0.8 * mediaS);
}

// Fault guarded: an unwritable --stats-json path was reported only after the whole capture.
TEST(ToolUsage, UnwritableStatsJsonIsRefusedAtStart) {
  TempDir dir;
  const std::string bad = dir.file("no-such-dir/figures.json");
  // Each case ends with the path that cannot be written.
  const std::vector<std::vector<std::string>> cases = {
      {"recv", "--port", "0", "-o", dir.file("got.ts"), "--duration", "30", "--stats-json", bad},
      {"recv", "--port", "0", "-o", dir.file("got.ts"), "--duration", "30", "--report",
       dir.file("no-such-dir/report.svg")},
      {"recv", "--port", "0", "-o", dir.file("got.ts"), "--duration", "30", "--stats-interval", "1",
       "--stats-json", bad},
      {"send", kSample, "--to", "127.0.0.1:9", "--rate", "0.01", "--stats-json", bad},
      {"demo", "-o", dir.file("demo.ts"), "--rate", "0.01", "--stats-json", bad},
  };
  for (const std::vector<std::string>& args : cases) {
    const Clock::time_point begin = Clock::now();
    Result r = runTool(dir, args);
    EXPECT_EQ(r.code, 1) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("rtpts " + args[0] + ": cannot write " + args.back() + ": No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("listening on"), std::string::npos) << args[0] << " started anyway";
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10)) << args[0];
  }
  // The check leaves no file behind when the command then stops for another reason.
  const std::string good = dir.file("figures.json");
  Result usage = runTool(dir, {"send", kSample, "--to", "nowhere", "--stats-json", good});
  EXPECT_EQ(usage.code, 2) << usage.err;
  EXPECT_NE(::access(good.c_str(), F_OK), 0) << "the check left " << good;
}

// The report names an IPv6 destination as users write it: "[::1]:port", not "::1:port".
TEST(ToolSend, ReportBracketsAnIPv6Destination) {
  TempDir dir;
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin6_port));
  Result r = runTool(dir, {"send", kSample, "--to", "[::1]:" + port, "--rate", "50"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(" to [::1]:" + port + " over udp "), std::string::npos) << r.err;
  char buf[2048];
  EXPECT_GT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0) << "nothing arrived on [::1]:" << port;
  ::close(fd);
}

TEST(ToolSend, SameSeedSameImpairmentsAndStart) {
  TempDir dir;
  UDPSink sink;  // so that nothing is refused
  const std::string to = sink.to();
  nlohmann::json runs[3];
  const char* seeds[3] = {"42", "42", "43"};
  for (int i = 0; i < 3; i++) {
    std::string json = dir.file("s" + std::to_string(i) + ".json");
    Result r = runTool(dir, {"send", "-q", kSample, "--to", to, "--rate", "200", "--loss", "3", "--reorder", "3",
                             "--duplicate", "3", "--seed", seeds[i], "--stats-json", json});
    ASSERT_EQ(r.code, 0) << r.err;
    runs[i] = readJson(json);
  }
  for (const char* key : {"dropped_packets", "reordered", "duplicated", "first_sequence", "ssrc", "datagrams"}) {
    EXPECT_EQ(runs[0][key], runs[1][key]) << key;
  }
  EXPECT_NE(runs[0]["dropped_packets"], runs[2]["dropped_packets"]);
}

// Fault guarded: the demo kept impairments 25 packets apart and so applied 2.1% and 0.4% of the
// 5% asked, and 3.1% and 0% of 20%, while it said it applied what was asked.
TEST(ToolDemo, SampleArrivesByteIdenticalWithTheImpairmentsAsked) {
  struct Case {
    std::vector<std::string> args;
    double reorder;
    double duplicate;
  };
  const Case cases[] = {{{}, 5, 5}, {{"--reorder", "20", "--duplicate", "20"}, 20, 20}};
  const std::string input = readFile(kSample);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reorder);
    TempDir dir;
    std::vector<std::string> args{"demo", "-o", dir.file("demo.ts"), "--stats-json", dir.file("demo.json")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = runTool(dir, args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("rtpts demo: " + dir.file("demo.ts") + " is byte-identical to the sample (" +
                         std::to_string(input.size()) + " bytes)\n"),
              std::string::npos)
        << r.err;
    nlohmann::json j = readJson(dir.file("demo.json"));
    EXPECT_TRUE(j["identical"].get<bool>());
    const nlohmann::json& sender = j["sender"];
    EXPECT_EQ(sender["dropped"].get<int>(), 0);
    // Each share is most of what was asked: a packet is impaired once at most, and they are drawn.
    double packets = sender["packets"].get<double>();
    double reordered = 100.0 * sender["swapped"].get<double>() / packets;
    double duplicated = 100.0 * sender["duplicated"].get<double>() / packets;
    EXPECT_GT(reordered, 0.6 * c.reorder);
    EXPECT_GT(duplicated, 0.6 * c.duplicate);
    char shares[200];
    std::snprintf(
        shares, sizeof shares,
        " over udp at 20.0 Mbit/s, %.1f%% swapped, %.1f%% duplicated\n"
        "rtpts demo: asked for %.1f%% swapped and %.1f%% duplicated; applied %.1f%% and %.1f%%: ",
        reordered, duplicated, c.reorder, c.duplicate, reordered, duplicated);
    EXPECT_NE(r.err.find(shares), std::string::npos) << r.err;
    // The receiver's figures come back beside the sender's, and they agree.
    EXPECT_EQ(j["duplicates"], sender["duplicated"]);
    EXPECT_EQ(j["lost"].get<int>(), 0);
    EXPECT_GT(j["reordered"].get<int>(), 0);
    // One meaning on both sides: packets that arrived out of order.
    EXPECT_EQ(j["reordered"], sender["reordered"]);
    EXPECT_NE(r.err.find("rtpts demo: sender dropped 0, reordered " + sender["reordered"].dump() + ", duplicated " +
                         sender["duplicated"].dump() + "; receiver counted lost 0, reordered " +
                         j["reordered"].dump() + ", duplicates " + j["duplicates"].dump() + "\n"),
              std::string::npos)
        << r.err;
  }
}

// With --rist the sender loses first sendings on the wire and the receiver asks for them again:
// the sample still arrives whole, every loss recovered.
TEST(ToolDemo, RistRecoversEveryFirstSendingLostOnTheWire) {
  const std::string input = readFile(kSample);
  TempDir dir;
  Result r = runTool(dir, {"demo", "--rist", "--loss", "5", "-o", dir.file("demo.ts"),
                           "--stats-json", dir.file("demo.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(readFile(dir.file("demo.ts")) == input);
  EXPECT_NE(r.err.find(", 5.0% of first sendings lost and recovered by retransmission (RIST)\n"),
            std::string::npos)
      << r.err;
  nlohmann::json j = readJson(dir.file("demo.json"));
  const nlohmann::json& rist = j["sender"]["rist"];
  const long long dropped = rist["first_sendings_dropped"].get<long long>();
  EXPECT_GT(dropped, 30);
  EXPECT_EQ(j["recovered_packets"].get<long long>(), dropped);
  EXPECT_EQ(j["residual_lost"].get<long long>(), 0);
  EXPECT_EQ(j["lost"].get<long long>(), 0);
  EXPECT_GE(rist["packets_retransmitted"].get<long long>(), dropped);
}

// A file with a damaged packet inside and a partial one at its end, as captures have: the valid
// packets go out, and the warning says what was left out and where.
TEST(ToolSend, DamagedFileSendsItsValidPacketsAndSaysWhatItSkipped) {
  TempDir dir;
  const std::string sample = readFile(kSample);
  std::string damaged = sample + sample.substr(0, 100);
  damaged[200 * 188] = 0x00;  // packet 200 loses its sync byte
  writeFile(dir.file("damaged.ts"), damaged);
  // The oracle: the whole 188-byte packets that open with 0x47, stepping through the file.
  std::string valid;
  for (size_t at = 0; at + 188 <= damaged.size(); at += 188) {
    if (damaged[at] == 0x47) valid += damaged.substr(at, 188);
  }
  ASSERT_EQ(valid.size(), sample.size() - 188);

  ToolProcess recv(dir, "recv");
  int port = startReceiver(&recv, {"-o", dir.file("got.ts"), "--idle-timeout", "0.4"}, "udp");
  ASSERT_GT(port, 0);
  Result s = runTool(dir, {"send", dir.file("damaged.ts"), "--to", "127.0.0.1:" + std::to_string(port), "--rate",
                           "40", "--stats-json", dir.file("send.json")});
  ASSERT_EQ(s.code, 0) << s.err;
  ASSERT_EQ(recv.wait(), 0) << recv.stderrText();
  EXPECT_TRUE(readFile(dir.file("got.ts")) == valid);
  EXPECT_EQ(s.err.find("rtpts send: skipped 1 damaged packet (188 bytes) and a trailing 100-byte partial packet; "
                       "the first at byte 37600\n"),
            0u)
      << s.err;
  nlohmann::json sj = readJson(dir.file("send.json"));
  EXPECT_EQ(sj["skipped_damaged_packets"], 1);
  EXPECT_EQ(sj["skipped_damaged_bytes"], 188);
  EXPECT_EQ(sj["skipped_trailing_bytes"], 100);
  EXPECT_EQ(sj["first_skipped_at"], 37600);
  EXPECT_EQ(sj["bytes"].get<size_t>(), valid.size());
  EXPECT_EQ(sj["packets"].get<size_t>(), (valid.size() + kPayload - 1) / kPayload);

}

// Fault guarded: send and demo printed their reports on stdout, so --stats-json - gave text and
// JSON mixed. The human lines go to stderr, as recv's do.
TEST(ToolSend, StatsJsonOnStdoutIsAllThatStdoutCarries) {
  TempDir dir;
  UDPSink sink;
  struct Case {
    std::vector<std::string> args;
    const char* key;     // one figure the JSON must hold
    const char* report;  // and a line the report on stderr
  };
  const Case cases[] = {
      {{"send", kSample, "--to", sink.to(), "--rate", "200", "--stats-json", "-"},
       "datagrams", "rtpts send: sent 1369 of 1369 packets"},
      // At a rate a loaded machine's loopback carries whole: the demo fails on any loss.
      {{"demo", "-o", dir.file("demo.ts"), "--rate", "40", "--stats-json", "-"}, "identical",
       "rtpts demo: received 1800476 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Result r = runTool(dir, c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_TRUE(j.contains(c.key)) << r.out;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
  }
}

// A receiver whose accept queue is full drops the SYN, and the connect waits for its retries.
// Fault guarded: Ctrl-C during that wait said "cannot connect to ...: Interrupted system call",
// exit 1.
TEST(ToolSend, CtrlCDuringASlowTcpConnectIsAStop) {
  TempDir dir;
  sockaddr_in address{};
  int listener = boundLoopbackSocket(SOCK_STREAM, &address);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;  // never accepted: they fill the queue
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(c);
  }
  ToolProcess send(dir, "send");
  send.start({"send", kSample, "--to", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
              "--tcp", "--stats-json", dir.file("send.json")});
  EXPECT_TRUE(waitUntilProcShows(send.pid, "syscall", std::to_string(SYS_connect) + " "))
      << send.stderrText();
  ASSERT_EQ(::kill(send.pid, SIGINT), 0);
  EXPECT_EQ(send.wait(milliseconds(10000)), 0) << send.stderrText();
  EXPECT_NE(send.stderrText().find("rtpts send: sent 0 of 1369 packets"), std::string::npos)
      << send.stderrText();
  EXPECT_NE(send.stderrText().find(", interrupted\n"), std::string::npos) << send.stderrText();
  EXPECT_EQ(readJson(dir.file("send.json"))["interrupted"], true);
  for (int c : queued) ::close(c);
  ::close(listener);
}

// Fault guarded: the first Ctrl-C was ignored while a TCP write waited for a receiver that does
// not read; the signal's interrupted write was simply restarted.
TEST(ToolSend, CtrlCEndsASendBlockedOnAReceiverThatDoesNotRead) {
  TempDir dir;
  const std::string sample = readFile(kSample);
  writeFile(dir.file("long.ts"), sample + sample + sample);  // more than any socket buffer holds
  StalledReceiver receiver;
  ToolProcess send(dir, "send");
  send.start({"send", dir.file("long.ts"), "--to", "127.0.0.1:" + std::to_string(receiver.port), "--tcp", "--rate",
              "10000", "--stats-json", dir.file("send.json")});
  ASSERT_TRUE(receiver.waitUntilFull());
  ASSERT_EQ(::kill(send.pid, SIGINT), 0);
  ASSERT_EQ(send.wait(milliseconds(5000)), 0) << send.stderrText();
  EXPECT_NE(send.stderrText().find(" over tcp in "), std::string::npos) << send.stderrText();
  EXPECT_NE(send.stderrText().find(", interrupted\n"), std::string::npos) << send.stderrText();
  nlohmann::json sj = readJson(dir.file("send.json"));
  EXPECT_TRUE(sj["interrupted"].get<bool>());
  EXPECT_GT(sj["datagrams"].get<long long>(), 0);
  EXPECT_LT(sj["datagrams"].get<long long>(), sj["packets"].get<long long>());
}

// Fault guarded: send read the whole file into memory, and a large one (300 MB under a 400 MB
// address space, or 1 GB on 32-bit ARM) aborted it with an uncaught std::bad_alloc.
TEST(ToolSend, MemoryStaysBoundedAndItsLackIsSaid) {
  if (std::string(RTPTS_SANITIZE) != "") GTEST_SKIP() << "a sanitizer's own mappings exceed these limits";
  TempDir dir;
  const std::string sample = readFile(kSample);
  {
    std::ofstream big(dir.file("big.ts"), std::ios::binary);
    for (int i = 0; i < 36; i++) big << sample;  // 65 MB
  }
  struct Case {
    const char* name;
    rlim_t dataLimit;
    int code;
    const char* err;
  };
  const Case cases[] = {
      {"a 65 MB file within 16 MiB", 16u << 20, 0, ""},
      {"not even the read window within 2 MiB", 2u << 20, 1, "rtpts: out of memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolProcess send(dir, "send");
    send.dataLimit = c.dataLimit;
    send.start({"send", "-q", dir.file("big.ts"), "--to", "127.0.0.1:9", "--rate", "10000"});
    EXPECT_EQ(send.wait(), c.code);
    EXPECT_EQ(send.stderrText(), c.err);
  }
}

// A pipe is sent as it comes; impairments, planned over a known number of packets, are refused.
TEST(ToolSend, PipeInputIsSentAsItComes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool received;
    std::string err;
  };
  TempDir dir;
  const std::string fifo = dir.file("pipe.ts");
  const std::string sample = readFile(kSample);
  const Case cases[] = {
      {"clean", {}, true, ""},
      {"impaired", {"--loss", "1"}, false,
       "rtpts send: --loss, --reorder and --duplicate need a regular file, to plan over its packets: " + fifo +
           " is not one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ToolProcess recv(dir, "recv");
    int port = startReceiver(&recv, {"-y", "-o", dir.file("got.ts"), "--idle-timeout", "0.4"}, "udp");
    ASSERT_GT(port, 0);
    std::thread writer([&] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a reader that gives up fails the write instead
      int fd = ::open(fifo.c_str(), O_WRONLY);
      for (size_t at = 0; fd >= 0 && at < sample.size();) {
        ssize_t n = ::write(fd, sample.data() + at, std::min<size_t>(4096, sample.size() - at));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      if (fd >= 0) ::close(fd);
    });
    std::vector<std::string> args{"send", "-q", fifo, "--to", "127.0.0.1:" + std::to_string(port), "--rate", "40"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result s = runTool(dir, args);
    writer.join();
    ::unlink(fifo.c_str());
    EXPECT_EQ(s.code, c.received ? 0 : 1);
    EXPECT_EQ(s.err, c.err);
    if (!c.received) {
      ::kill(recv.pid, SIGINT);
    }
    ASSERT_EQ(recv.wait(), c.received ? 0 : 1) << recv.stderrText();
    EXPECT_EQ(readFile(dir.file("got.ts")) == sample, c.received);
  }
}

}  // namespace
