// recv --streams: many streams over loopback into one run, each output checked against what its
// sender sent (minus the sequence numbers it skipped), its figures against the summary and JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRun.h"

namespace {

using namespace tooltest;

// Sends payloads of the sample as RTP (PT 33) to 127.0.0.1:port, leaving out the sequence
// numbers in `skip`; returns the bytes a receiver should write: every payload sent, in order.
std::string sendRtp(int port, size_t packets, const std::set<size_t>& skip, uint32_t ssrc) {
  const std::string sample = readFile(kSample);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string expected;
  for (size_t i = 0; i < packets; ++i) {
    // The offset stays below sample.size() - kPayload, so substr has a full kPayload bytes to take
    // however many packets are asked for. The sample must be longer than one payload for this; at
    // equal length the modulo would divide by zero.
    const std::string payload =
        sample.substr((i * kPayload) % (sample.size() - kPayload), kPayload);
    // A skipped packet still uses up its index, so the receiver sees a hole in the sequence
    // numbers: with 40 left out, 1039 is followed by 1041.
    if (skip.count(i) != 0)
      continue;
    const uint16_t seq = static_cast<uint16_t>(1000 + i);
    // 900 ticks are 10 ms on the 90 kHz clock of payload type 33, so packet 150 carries 135000.
    // The loop itself does not keep to that pace.
    const uint32_t ts = static_cast<uint32_t>(i * 900);
    // The header is the fixed 12 bytes, with no CSRC entries and no extension, and its numbers go
    // out high byte first. The payload is copied in behind it.
    unsigned char datagram[12 + kPayload] = {0x80,
                                             33,  // V=2, PT 33
                                             static_cast<unsigned char>(seq >> 8),
                                             static_cast<unsigned char>(seq),
                                             static_cast<unsigned char>(ts >> 24),
                                             static_cast<unsigned char>(ts >> 16),
                                             static_cast<unsigned char>(ts >> 8),
                                             static_cast<unsigned char>(ts),
                                             static_cast<unsigned char>(ssrc >> 24),
                                             static_cast<unsigned char>(ssrc >> 16),
                                             static_cast<unsigned char>(ssrc >> 8),
                                             static_cast<unsigned char>(ssrc)};
    std::memcpy(datagram + 12, payload.data(), kPayload);
    ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The payloads on both sides of a gap are joined with nothing between them, which is how the
    // receiver is expected to write them.
    expected += payload;
    // Paced a little, so that a small socket buffer does not drop what the test counts on.
    if (i % 16 == 15)
      std::this_thread::sleep_for(milliseconds(1));
  }
  ::close(fd);
  return expected;
}

// A list of `count` streams on any free port, out0.ts ...; the outputs' paths.
std::vector<std::string> writeList(const TempDir& dir, size_t count) {
  std::ostringstream list;
  list << "# streams of the test\n\n";
  std::vector<std::string> outputs;
  for (size_t i = 0; i < count; ++i) {
    outputs.push_back(dir.file("out" + std::to_string(i) + ".ts"));
    // Port 0 lets the system choose, so parallel runs do not collide; the tests learn the real
    // port from announcedPorts(). The order matters too: tests match entry i of the JSON streams
    // array with outputs[i].
    list << "rtp://127.0.0.1:0 " << outputs.back() << "   # stream " << i << "\n";
  }
  writeFile(dir.file("list"), list.str());
  return outputs;
}

// Each output's port, from the listening lines, once the run has said it receives.
std::map<std::string, int> announcedPorts(ToolProcess* recv) {
  std::map<std::string, int> ports;
  // The text has no plural s, so it matches "1 receive loop" as well as "2 receive loops". If it
  // does not appear, the empty map makes the caller's check of ports.size() fail and print stderr.
  if (recv->waitForStderr(" receive loop").empty())
    return ports;
  const std::string err = recv->stderrText();
  // The output path is the key because it is the part the test knows beforehand. \S+ followed by a
  // space means that a path containing blanks would not be matched.
  const std::regex line("listening on udp port ([0-9]+) for (\\S+) ");
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
    ports[(*it)[2]] = std::stoi((*it)[1]);
  return ports;
}

// Parses a stats file with one JSON value per line. Exceptions are off: a line that does not
// parse, such as one still being written, is kept as a discarded value and still counts in the
// size.
std::vector<nlohmann::json> jsonLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(readFile(path));
  std::string text;
  while (std::getline(in, text))
    lines.push_back(nlohmann::json::parse(text, nullptr, false));
  return lines;
}

// Waits (boundedly) for an interval line whose totals count `datagrams`: all sent has arrived.
bool waitForDatagrams(const std::string& statsPath, long long datagrams) {
  Clock::time_point deadline = Clock::now() + milliseconds(10000);
  while (Clock::now() < deadline) {
    // The file is read again from its start on each round, since recv is still appending to it.
    // The is_object() check comes first because value() throws on anything else, and the default
    // of -1 keeps a line without the key from matching. The count must be met exactly, so one
    // datagram too many also ends in a timeout.
    for (const nlohmann::json& line : jsonLines(statsPath))
      if (line.is_object() && line.value("datagrams", -1LL) == datagrams)
        return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(ToolStreams, EightStreamsAreEachWrittenByteForByteAndOnlyTheLossyOneShowsLoss) {
  TempDir dir;
  const std::vector<std::string> outputs = writeList(dir, 8);
  const std::string stats = dir.file("stats.json");
  ToolProcess recv(dir, "recv");
  // Two loops have to share eight streams, so each run mixes several streams in a loop. Nothing
  // signals this run: the idle timeout ends it after the last sender stops, and the short stats
  // interval gives running lines to check before that.
  recv.start({"recv", "--streams", dir.file("list"), "--workers", "2", "--idle-timeout", "0.5",
              "--stats-json", stats, "--stats-interval", "0.1"});
  const std::map<std::string, int> ports = announcedPorts(&recv);
  // This must stop the test on failure, as ports.at() below throws for an output that was not
  // announced.
  ASSERT_EQ(ports.size(), 8u) << recv.stderrText();
  ASSERT_NE(recv.stderrText().find("8 streams on 2 receive loops"), std::string::npos);
  const size_t kPackets = 300;
  // One gap of two packets and one of a single packet, both well before packet 299: a loss shows
  // only when later sequence numbers arrive, so a hole at the very end would go uncounted.
  const std::set<size_t> skipped{40, 41, 150};  // stream 5's sender leaves these out
  std::vector<std::string> expected;
  // The senders run one after another, each with its own SSRC. Each call pauses 18 times for at
  // least 1 ms (after packets 15, 31 and so on to 287), so stream 7 gets its first packet well
  // after stream 0 has finished.
  for (size_t i = 0; i < outputs.size(); ++i)
    expected.push_back(sendRtp(ports.at(outputs[i]), kPackets,
                               i == 5 ? skipped : std::set<size_t>{},
                               0x1000 + static_cast<uint32_t>(i)));
  ASSERT_EQ(recv.wait(), 0) << recv.stderrText();
  const std::string err = recv.stderrText();

  const std::vector<nlohmann::json> lines = jsonLines(stats);
  // At least one running line and the final record are needed, because the two have different
  // shapes: running lines carry "lost" and "worst" at the top level, the final one nests them
  // under "totals" and adds "streams".
  ASSERT_GE(lines.size(), 2u);
  const nlohmann::json& final = lines.back();
  ASSERT_TRUE(final.contains("streams")) << final.dump();
  ASSERT_EQ(final["streams"].size(), 8u);
  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i]);
    const std::string got = readFile(outputs[i]);
    EXPECT_TRUE(got == expected[i]) << got.size() << " bytes, sent " << expected[i].size();
    // For stream 5 this gives 300 - 3 = 297 packets and 3 lost; the other streams have 300 and 0.
    const long long packets = static_cast<long long>(kPackets - (i == 5 ? skipped.size() : 0));
    const long long lost = i == 5 ? static_cast<long long>(skipped.size()) : 0;
    const nlohmann::json& one = final["streams"][i];
    EXPECT_EQ(one["output"], outputs[i]);
    EXPECT_EQ(one["url"], "rtp://127.0.0.1:0");
    EXPECT_EQ(one["bytes"], static_cast<long long>(expected[i].size()));
    EXPECT_EQ(one["packets"], packets);
    EXPECT_EQ(one["lost"], lost);
    EXPECT_EQ(one["end"], "idle-timeout");
    const std::string summary = "rtpts recv: " + outputs[i] + ": received " +
                                std::to_string(expected[i].size()) + " bytes in ";
    const size_t at = err.find(summary);
    ASSERT_NE(at, std::string::npos) << err;
    // The stream's own line is cut out before its counts are looked for. Searching all of stderr
    // would let the same counts in another stream's line pass the check, as seven streams report
    // the same figures.
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(
        line.find(", packets " + std::to_string(packets) + ", lost " + std::to_string(lost) + ","),
        std::string::npos)
        << line;
  }
  // 8 * 300 - 3 = 2397 packets over all streams.
  const long long allPackets = 8 * kPackets - static_cast<long long>(skipped.size());
  EXPECT_EQ(final["totals"]["packets"], allPackets);
  EXPECT_EQ(final["totals"]["lost"], static_cast<long long>(skipped.size()));
  EXPECT_EQ(final["totals"]["worst"], outputs[5]);
  EXPECT_NE(err.find("rtpts recv: 8 streams: received "), std::string::npos) << err;
  EXPECT_NE(err.find(", worst " + outputs[5] + " (lost 3, late 0)"), std::string::npos) << err;
  // The running lines name the worst stream once its loss is counted, and none before any loss.
  bool named = false;
  // The last line is left out, being the final record without these top-level keys. The contains()
  // check must come before the lookups: operator[] on a const object needs the key to exist.
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    ASSERT_TRUE(lines[k].contains("worst")) << lines[k].dump();
    if (lines[k]["lost"] == 0)
      EXPECT_TRUE(lines[k]["worst"].is_null()) << lines[k].dump();
    else
      named = named || lines[k]["worst"] == outputs[5];
  }
  // Fails if no running line was written between the counted loss and the end of the run. The 0.5
  // s idle timeout leaves time for several at an interval of 0.1 s.
  EXPECT_TRUE(named);
}

// The end of a run: the last packets wait in each receiver's reorder queue behind a gap
// (--reorder-timeout 0 gives a gap up only when 20 are queued), so only a run that stops every
// port and then writes what each ring holds has them in its files.
TEST(ToolStreams, EveryFileIsCompleteHoweverTheRunEnds) {
  // One way to end a run: the extra arguments that bring it about, whether the test must send
  // SIGINT itself, and the "end" value expected for each stream in the final JSON.
  struct Ending {
    const char* name;
    std::vector<std::string> args;
    bool signal;
    const char* end;
  };
  const Ending endings[] = {
      {"SIGINT", {}, true, "signal"},
      {"idle timeout", {"--idle-timeout", "0.5"}, false, "idle-timeout"},
      {"duration", {"--duration", "1.5"}, false, "duration"},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    TempDir dir;
    const std::vector<std::string> outputs = writeList(dir, 4);
    const std::string stats = dir.file("stats.json");
    std::vector<std::string> args{"recv",
                                  "--streams",
                                  dir.file("list"),
                                  "--reorder-timeout",
                                  "0",
                                  "--stats-json",
                                  stats,
                                  "--stats-interval",
                                  "0.1"};
    args.insert(args.end(), ending.args.begin(), ending.args.end());
    ToolProcess recv(dir, "recv");
    recv.start(args);
    const std::map<std::string, int> ports = announcedPorts(&recv);
    ASSERT_EQ(ports.size(), 4u) << recv.stderrText();
    const size_t kPackets = 120;
    std::vector<std::string> expected;
    // The one gap sits near the end and differs per stream: packets 114, 113, 112 and 111 are left
    // out, so 5, 6, 7 and 8 packets wait behind it. That is below the 20 that would make the
    // receiver give the gap up by itself.
    for (size_t i = 0; i < outputs.size(); ++i)
      expected.push_back(sendRtp(ports.at(outputs[i]), kPackets, {kPackets - 6 - i},
                                 0x2000 + static_cast<uint32_t>(i)));
    if (ending.signal) {
      // 4 * 119 = 476 datagrams. The signal has to wait for them, because otherwise a datagram not
      // yet received could be missing from a file for a reason this test is not about. The other
      // two endings leave time for the sending through their timers.
      ASSERT_TRUE(waitForDatagrams(stats, 4 * (kPackets - 1))) << recv.stderrText();
      ::kill(recv.pid, SIGINT);
    }
    ASSERT_EQ(recv.wait(), 0) << recv.stderrText();
    // back() refers into a temporary vector, so the record is copied here, not bound to a
    // reference.
    const nlohmann::json final = jsonLines(stats).back();
    for (size_t i = 0; i < outputs.size(); ++i) {
      SCOPED_TRACE(outputs[i]);
      const std::string got = readFile(outputs[i]);
      EXPECT_TRUE(got == expected[i]) << got.size() << " bytes, sent " << expected[i].size();
      EXPECT_EQ(final["streams"][i]["end"], ending.end);
    }
  }
}

// On a terminal the status line shows the totals and names the stream that lost most.
TEST(ToolStreams, StatusLineNamesTheWorstStream) {
  // The test holds the master side of a pseudo-terminal and reads there what recv prints. O_NOCTTY
  // keeps it from becoming the test's controlling terminal. grantpt() and unlockpt() must succeed
  // before the other side can be opened.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  winsize wide{};
  // Wide enough for the whole status line, which contains the full path of an output in the
  // temporary directory.
  wide.ws_col = 250;
  wide.ws_row = 50;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &wide), 0);
  TempDir dir;
  const std::vector<std::string> outputs = writeList(dir, 3);
  ToolProcess recv(dir, "recv");
  recv.err = ::ptsname(master);  // stderr is the terminal
  recv.start({"recv", "--streams", dir.file("list")});
  std::string screen;
  // Reads until the text has appeared, for at most 10 s per call. The screen is kept over all
  // calls and searched as a whole, so text split between two reads is found, and so is text that
  // came in during an earlier wait.
  auto readScreen = [&](const std::string& until) {
    Clock::time_point deadline = Clock::now() + milliseconds(10000);
    while (Clock::now() < deadline && screen.find(until) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      // The short poll brings the loop back to its deadline when the terminal stays silent; a
      // blocking read would hang there.
      if (::poll(&p, 1, 20) <= 0)
        continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0)
        screen.append(buf, static_cast<size_t>(n));
    }
    return screen.find(until) != std::string::npos;
  };
  ASSERT_TRUE(readScreen(" receive loop")) << screen;
  std::map<std::string, int> ports;
  const std::regex line("listening on udp port ([0-9]+) for (\\S+) ");
  // The same parsing as in announcedPorts(), but on the text read from the terminal, since stderr
  // goes there in this test.
  for (std::sregex_iterator it(screen.begin(), screen.end(), line), end; it != end; ++it)
    ports[(*it)[2]] = std::stoi((*it)[1]);
  ASSERT_EQ(ports.size(), 3u) << screen;
  // Stream 1 leaves out packets 10 and 11 of 100, hence "lost 2" both in the totals and beside its
  // name; the others lose nothing.
  for (size_t i = 0; i < outputs.size(); ++i)
    sendRtp(ports.at(outputs[i]), 100, i == 1 ? std::set<size_t>{10, 11} : std::set<size_t>{},
            0x4000 + static_cast<uint32_t>(i));
  const std::string status =
      "3 streams  lost 2  late 0  dup 0, worst " + outputs[1] + " (lost 2, late 0)";
  // Carriage return, then the escape sequence that erases to the end of the line: the status is
  // redrawn in place, with a space before its text.
  EXPECT_TRUE(readScreen("\r\033[K" + std::string(" "))) << screen;
  EXPECT_TRUE(readScreen(status)) << screen;
  ::kill(recv.pid, SIGINT);
  EXPECT_EQ(recv.wait(), 0);
  ::close(master);
}

// An output that cannot be written (a full disk: /dev/full) stops its own stream only.
TEST(ToolStreams, AnOutputThatCannotBeWrittenStopsOnlyItsStream) {
  TempDir dir;
  const std::string good = dir.file("good.ts");
  // Linux refuses each write to /dev/full with ENOSPC, so the failure needs no disk that is really
  // full. The failing stream comes first in the list and is streams[0] in the JSON.
  writeFile(dir.file("list"), "rtp://127.0.0.1:0 /dev/full\nrtp://127.0.0.1:0 " + good + "\n");
  const std::string stats = dir.file("stats.json");
  ToolProcess recv(dir, "recv");
  recv.start(
      {"recv", "--streams", dir.file("list"), "--idle-timeout", "0.5", "--stats-json", stats});
  const std::map<std::string, int> ports = announcedPorts(&recv);
  ASSERT_EQ(ports.size(), 2u) << recv.stderrText();
  // The return value is dropped because there is no file to compare. The good stream is sent
  // afterwards, so its packets test a run in which the other output has been given data it cannot
  // write.
  sendRtp(ports.at("/dev/full"), 50, {}, 0x3000);
  const std::string expected = sendRtp(ports.at(good), 100, {}, 0x3001);
  // The exit code reports the failed stream even though the other one ended normally and is
  // complete.
  EXPECT_EQ(recv.wait(), 1);
  const std::string err = recv.stderrText();
  EXPECT_NE(err.find("rtpts recv: /dev/full: write failed: No space left on device; this stream "
                     "stops\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(readFile(good) == expected);
  // Without --stats-interval the file is parsed as one JSON document, not line by line.
  const nlohmann::json final = nlohmann::json::parse(readFile(stats), nullptr, false);
  EXPECT_EQ(final["streams"][0]["end"], "write-failed");
  EXPECT_EQ(final["streams"][1]["end"], "idle-timeout");
  EXPECT_EQ(final["streams"][1]["bytes"], static_cast<long long>(expected.size()));
}

// A list recv must refuse. The message is the start of what stderr must say, after the program's
// name; LIST in it stands for the list's path, and {dir} is replaced there as well.
struct BadList {
  const char* name;
  std::string list;  // {dir} is replaced by a path in the test's directory
  std::string message;
};

TEST(ToolStreams, BadListsAreRefusedWithTheLineBeforeListening) {
  const BadList cases[] = {
      {"missing output", "rtp://127.0.0.1:5004\n",
       "LIST:1: give an output file after the URL (URL OUTPUT)"},
      {"a word too many", "rtp://127.0.0.1:5004 {dir}/a.ts extra\n",
       "LIST:1: one URL and one output per line; 'extra' is one too many"},
      {"bad URL", "# first\n\nhttp://127.0.0.1:5004 {dir}/a.ts\n",
       "LIST:3: http://127.0.0.1:5004: "},
      {"no port", "rtp://127.0.0.1 {dir}/a.ts\n", "LIST:1: rtp://127.0.0.1: "},
      {"unknown key", "rtp://@239.1.1.1:5004?ttl=3 {dir}/a.ts\n",
       "LIST:1: rtp://@239.1.1.1:5004?ttl=3: a stream's URL takes one key, ?iface=NAME"},
      {"iface on unicast", "rtp://127.0.0.1:5004?iface=lo {dir}/a.ts\n",
       "LIST:1: rtp://127.0.0.1:5004?iface=lo: iface= names the interface to join a group on"},
      {"standard output", "rtp://127.0.0.1:5004 -\n",
       "LIST:1: '-' (standard output) cannot take one of many streams; give a file"},
      {"gateway output", "rtp://127.0.0.1:5004 udp://127.0.0.1:6000\n",
       "LIST:1: udp://127.0.0.1:6000: a stream of the list is written to a file, not sent on"},
      {"duplicate output", "rtp://127.0.0.1:5004 {dir}/a.ts\nrtp://127.0.0.1:5006 {dir}/a.ts\n",
       "LIST:2: output {dir}/a.ts is already that of line 1"},
      {"duplicate port", "rtp://:5004 {dir}/a.ts\n# again\nudp://:5004 {dir}/b.ts\n",
       "LIST:3: udp port 5004 is already that of line 1"},
      {"duplicate group and port",
       "rtp://@239.1.1.1:5004 {dir}/a.ts\nrtp://@239.1.1.2:5004 "
       "{dir}/b.ts\nrtp://10.0.0.1@239.1.1.1:5004 {dir}/c.ts\n",
       "LIST:3: udp port 5004 on 239.1.1.1 is already that of line 1"},
      {"no streams", "# nothing\n\n", "LIST: no streams (one URL OUTPUT per line)"},
  };
  for (const BadList& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string listPath = dir.file("list");
    // Works on its own copy and replaces until no token is left, so the inserted paths must not
    // contain the tokens themselves, or the loops would not end.
    auto inDir = [&](std::string text) {
      for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
        text.replace(at, 5, dir.path);
      for (size_t at; (at = text.find("LIST")) != std::string::npos;)
        text.replace(at, 4, listPath);
      return text;
    };
    writeFile(listPath, inDir(c.list));
    const Result r = runTool(dir, {"recv", "--streams", listPath});
    EXPECT_EQ(r.code, 2) << r.err;
    // rfind() with position 0 tests whether stderr starts with the message, so nothing may be
    // printed ahead of it while text after it is allowed.
    EXPECT_EQ(r.err.rfind("rtpts recv: " + inDir(c.message), 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
  }
}

TEST(ToolStreams, OptionsOfOneStreamAreRefusedWithStreams) {
  TempDir dir;
  // The list itself is valid, which leaves the added option as the reason for the refusal.
  writeFile(dir.file("list"), "rtp://127.0.0.1:0 " + dir.file("a.ts") + "\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-o", dir.file("b.ts")},
       "--output cannot be used with --streams: each line of the list gives its output"},
      {{"--port", "5004"},
       "--port cannot be used with --streams: each line of the list gives its URL"},
      {{"rtp://:5004"}, "a URL cannot be used with --streams: each line of the list gives its URL"},
      {{"--rist"}, "--rist cannot be used with --streams: it is for a single stream"},
      {{"--report", dir.file("r.svg")},
       "--report cannot be used with --streams: it is for a single stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    std::vector<std::string> args{"recv", "--streams", dir.file("list")};
    args.insert(args.end(), c.first.begin(), c.first.end());
    const Result r = runTool(dir, args);
    EXPECT_EQ(r.code, 2) << r.err;
    // The whole of stderr is compared here, so the refusal must be this one line and nothing more.
    EXPECT_EQ(r.err, "rtpts recv: " + c.second + "\n");
  }
  // The opposite case: an option that makes sense with many streams is refused when there is no
  // list.
  const Result noList = runTool(dir, {"recv", "--port", "0", "--workers", "2"});
  EXPECT_EQ(noList.code, 2);
  EXPECT_NE(noList.err.find("--workers requires --streams"), std::string::npos) << noList.err;
}

}  // namespace
