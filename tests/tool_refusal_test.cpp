// `rtpts recv` on datagrams it must refuse: each cause gets its own summary line with what would
// take the datagrams, and a JSON figure; the causes add up to the invalid count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "FreePorts.h"
#include "ToolRun.h"

namespace {

using namespace tooltest;

// Seven TS packets whose bytes say where they are: packet i starts 0x47, then i, then filler.
std::string tsPayload(unsigned first, unsigned packets = 7) {
  std::string p;
  for (unsigned i = 0; i < packets; ++i) {
    std::string ts(188, static_cast<char>(0xA5));
    ts[0] = 0x47;
    ts[1] = static_cast<char>(first + i);
    p += ts;
  }
  return p;
}

// An RTP version 2 packet: no CSRCs, extension or padding.
std::string rtp(uint8_t payloadType,
                uint16_t sequence,
                uint32_t ssrc,
                const std::string& payload,
                uint8_t version = 2) {
  std::string d(12, '\0');
  d[0] = static_cast<char>(version << 6);
  d[1] = static_cast<char>(payloadType & 0x7F);
  d[2] = static_cast<char>(sequence >> 8);
  d[3] = static_cast<char>(sequence);
  for (int i = 0; i < 4; i++)
    d[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
  return d + payload;
}

void sendAll(int port, const std::vector<std::string>& datagrams) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  for (const std::string& d : datagrams) {
    EXPECT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  ::close(fd);
}

// The summary's "ignored" lines, in order.
std::vector<std::string> ignoredLines(const std::string& err) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = err.find("rtpts recv: ignored ", at)) != std::string::npos) {
    const size_t end = err.find('\n', at);
    lines.push_back(err.substr(at, end - at));
    at = end;
  }
  return lines;
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> options;  // URL or framing; a lone "--rist" gets an even port
  std::vector<std::string> datagrams;
  std::vector<std::string> lines;  // the "ignored" lines, exactly
  const char* figure;              // the JSON figure that counts them
  long long count;
  std::string output;  // what reaches the file
};

constexpr uint32_t kSsrc = 0x5EED0002;  // even, as RIST wants

std::vector<std::string> stream(uint8_t type, unsigned n, uint32_t ssrc = kSsrc) {
  std::vector<std::string> d;
  for (unsigned i = 0; i < n; ++i)
    d.push_back(rtp(type, static_cast<uint16_t>(100 + i), ssrc, tsPayload(7 * i)));
  return d;
}

std::vector<std::string> bareTs(unsigned n) {
  std::vector<std::string> d;
  for (unsigned i = 0; i < n; ++i)
    d.push_back(tsPayload(7 * i));
  return d;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Guards the one line that named four causes at once ("bad RTP header, payload type other than
// 33, another SSRC, or too long"), wrong for bare TS and for RTP under --format raw.
TEST(ToolRefusals, EachCauseHasItsOwnLineWithItsFix) {
  std::vector<std::string> mixedTypes = stream(96, 3);
  mixedTypes.push_back(rtp(0, 7, kSsrc, tsPayload(0)));
  const std::vector<std::string> locked = stream(33, 2);
  const RefusalCase cases[] = {
      {"dynamic payload type",
       {},
       stream(96, 5),
       {"rtpts recv: ignored 5 packets with payload type 96; MPEG-TS is 33 (--payload-type 96 "
        "takes "
        "them)"},
       "invalid_payload_type",
       5,
       ""},
      {"mixed payload types",
       {},
       mixedTypes,
       {"rtpts recv: ignored 4 packets with other payload types, 3 of them 96; MPEG-TS is 33 "
        "(--payload-type 96 takes them)"},
       "invalid_payload_type",
       4,
       ""},
      {"33 where 96 is taken",
       {"--payload-type", "96"},
       concat(stream(96, 2), {rtp(33, 102, kSsrc, tsPayload(14))}),
       {"rtpts recv: ignored 1 packet with payload type 33; the receiver takes 96 (--payload-type "
        "33 "
        "takes them)"},
       "invalid_payload_type",
       1,
       tsPayload(0) + tsPayload(7)},
      {"bad header",
       {},
       {std::string(8, '\x80'), rtp(33, 1, kSsrc, tsPayload(0), 3)},
       {"rtpts recv: ignored 2 packets with a bad RTP header: not RTP version 2, or shorter than "
        "the "
        "header announces; -v shows which check failed"},
       "invalid_header",
       2,
       ""},
      {"another SSRC from the sender",
       {},
       concat(locked, stream(33, 3, 0x0BAD0000)),
       {"rtpts recv: ignored 3 packets under another SSRC from the stream's sender: the receiver "
        "keeps to the SSRC it locked onto; --source-timeout lets a new one take over once that one "
        "falls silent"},
       "invalid_foreign_ssrc",
       3,
       tsPayload(0) + tsPayload(7)},
      {"odd SSRC under --rist",
       {"--rist"},
       stream(33, 4, kSsrc | 1),
       {"rtpts recv: ignored 4 packets under an odd SSRC that pairs with no stream: with --rist an "
        "odd SSRC carries the retransmissions of the even SSRC below it, so a stream sent under an "
        "odd SSRC is taken only once 16 of its packets came in sequence, and never beside another "
        "stream; the sender does not pair its SSRCs as RIST does: receive it without --rist, or "
        "have it send under an even SSRC"},
       "invalid_retransmission_ssrc",
       4,
       ""},
      {"too long",
       {},
       concat(locked, {rtp(33, 102, kSsrc, tsPayload(14, 8))}),
       {"rtpts recv: ignored 1 packet too long to take: an RTP payload over 1316 bytes (7 TS "
        "packets), or a datagram or TCP frame over 65536 bytes; the sender must put at most 7 TS "
        "packets in each"},
       "invalid_too_long",
       1,
       tsPayload(0) + tsPayload(7)},
      {"bare TS in RTP mode",
       {},
       bareTs(3),
       {"rtpts recv: ignored 3 datagrams of bare TS, not RTP; use udp:// or --format auto"},
       "invalid_bare_ts",
       3,
       ""},
      {"RTP under --format raw",
       {"--format", "raw"},
       stream(33, 3),
       {"rtpts recv: ignored 3 datagrams of RTP, not bare TS; use rtp:// or --format auto"},
       "invalid_rtp",
       3,
       ""},
      {"neither under --format raw",
       {"--format", "raw"},
       {std::string(100, '\x11')},
       {"rtpts recv: ignored 1 datagram with neither RTP carrying TS nor bare TS packets, or not "
        "in "
        "the framing the stream took"},
       "invalid_not_ts",
       1,
       ""},
      {"dynamic payload type under --format auto",
       {"--format", "auto"},
       stream(96, 3),
       {"rtpts recv: ignored 3 packets with payload type 96; MPEG-TS is 33 (--payload-type 96 "
        "takes "
        "them)"},
       "invalid_payload_type",
       3,
       ""},
      {"dynamic payload type taken",
       {"--payload-type", "96"},
       stream(96, 3),
       {},
       "invalid",
       0,
       tsPayload(0) + tsPayload(7) + tsPayload(14)},
      {"dynamic payload type taken under --format auto",
       {"--format", "auto", "--payload-type", "96"},
       stream(96, 3),
       {},
       "invalid",
       0,
       tsPayload(0) + tsPayload(7) + tsPayload(14)},
  };
  const char* causes[] = {"invalid_header",       "invalid_payload_type",
                          "invalid_foreign_ssrc", "invalid_retransmission_ssrc",
                          "invalid_too_long",     "invalid_bare_ts",
                          "invalid_rtp",          "invalid_not_ts"};
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToolProcess recv(dir, "recv");
    std::vector<std::string> args{"recv"};
    const bool rist = !c.options.empty() && c.options[0] == "--rist";
    args.insert(args.end(), {"--port", rist ? std::to_string(freeEvenPort()) : "0"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-o", dir.file("got.ts"), "--idle-timeout", "0.3", "--stats-json",
                             dir.file("recv.json")});
    recv.start(args);
    const std::string listening = recv.waitForStderr("listening on udp port ");
    ASSERT_FALSE(listening.empty()) << recv.stderrText();
    sendAll(std::stoi(listening.substr(listening.find("port ") + 5)), c.datagrams);
    // A run that wrote nothing ends with 1 (and says why).
    ASSERT_EQ(recv.wait(milliseconds(10000)), c.output.empty() ? 1 : 0) << recv.stderrText();

    EXPECT_EQ(ignoredLines(recv.stderrText()), c.lines) << recv.stderrText();
    EXPECT_TRUE(readFile(dir.file("got.ts")) == c.output);
    const nlohmann::json rj = nlohmann::json::parse(readFile(dir.file("recv.json")));
    EXPECT_EQ(rj[c.figure].get<long long>(), c.count);
    long long sum = 0;
    for (const char* cause : causes)
      sum += rj[cause].get<long long>();
    EXPECT_EQ(sum, rj["invalid"].get<long long>()) << "the causes must add up to the invalid count";
  }
}

TEST(ToolRefusals, PayloadTypeTakesZeroTo127AndRefusesTheRestAsAUsageError) {
  TempDir dir;
  for (const char* type : {"128", "-1", "x"}) {
    const Result r = runTool(dir, {"recv", "--port", "0", "--payload-type", type});
    EXPECT_EQ(r.code, 2) << type;
    EXPECT_EQ(r.err, std::string("rtpts recv: --payload-type: Value ") + type +
                         " not in range 0 to 127 (see 'rtpts recv --help')\n");
  }
  for (const char* type : {"0", "127"}) {
    const Result r = runTool(dir, {"recv", "--port", "0", "--payload-type", type, "--duration",
                                   "0.05", "-o", dir.file("none.ts"), "-y"});
    // Taken: the run starts (and, with nothing sent, ends with 1 for writing nothing).
    EXPECT_EQ(r.code, 1) << type << ": " << r.err;
    EXPECT_NE(r.err.find("listening on udp port"), std::string::npos) << r.err;
  }
}

}  // namespace
