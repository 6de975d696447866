// rtpts-probe, the libavformat host of the stream port, against a live FFmpeg sender: it must
// report the programs and streams ffprobe finds in what was sent, and the same packet counts.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

#include "ChildProcess.h"
#include "DatagramRelay.h"
#include "PeerMedia.h"
#include "Senders.h"
#include "WireAnalysis.h"

namespace {

using namespace std::chrono_literals;

// Filled once by parseReport from the probe's stdout and once by expectedReport from ffprobe's
// fields. The tests compare it map by map, not as a whole, because expectedReport leaves
// totalBytes and runningReports at their defaults.
struct ProbeReport {
  std::map<std::string, std::string> programs;  // "1" -> "pmt_pid=0x1000 streams=0,1,2"
  std::map<int, std::string> streams;           // index -> "pid=0x100 type=video codec=h264"
  std::map<int, long long> totals;              // index -> packets
  // Stays -1 when no total line with a bytes field was read, so a missing total cannot pass for a
  // count of zero bytes.
  long long totalBytes = -1;
  int runningReports = 0;
};

// Reads the probe's stdout: "program N pmt_pid=.. streams=..", "stream I pid=.. type=.. codec=..
// [details]", "packets t=.. bytes=.. I=N ..." every second, and "total t=.. bytes=.. I=N ..".
ProbeReport parseReport(const std::string& text) {
  ProbeReport report;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, first;
    // On packets and total lines the second word is the t=.. field, so it lands in first and never
    // reaches the loop below, where a total line's key t would make std::stoi throw. For example,
    // "total t=9.8 bytes=1316 0=7" leaves bytes=1316 and 0=7 to the loop.
    words >> kind >> first;
    if (kind == "program") {
      std::string pmt, streams;
      words >> pmt >> streams;
      report.programs[first] = pmt + " " + streams;
    } else if (kind == "stream") {
      std::string pid, type, codec;
      // Reads just three words after the index: the optional details stay unread and so play no
      // part in the comparison.
      words >> pid >> type >> codec;
      report.streams[std::stoi(first)] = pid + " " + type + " " + codec;
    } else if (kind == "packets" || kind == "total") {
      if (kind == "packets") ++report.runningReports;
      std::string field;
      while (words >> field) {
        size_t eq = field.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = field.substr(0, eq);
        const long long value = std::stoll(field.substr(eq + 1));
        if (kind == "total" && key == "bytes") report.totalBytes = value;
        // Whatever key is left on a total line must be a stream index. Running lines add nothing
        // here, since their counts are partial; they are just tallied above.
        if (kind == "total" && key != "bytes") report.totals[std::stoi(key)] = value;
      }
    }
  }
  return report;
}

// Takes the quotes off a text value and returns a bare number as it is: "h264" in quotes becomes
// h264, 33 stays 33. The size check keeps a lone quote away from size() - 2, which would wrap
// round for a one-character value.
std::string unquoted(const std::string& value) {
  return value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : value;
}

// ffprobe's view in the probe's words, so the two compare line by line.
ProbeReport expectedReport(const peers::ProbeFields& f) {
  ProbeReport report;
  // Counts up until an index has no id, so the numbering has to run from 0 without gaps. Once an
  // id is there the other fields must be too, as f.at throws for a missing key.
  for (int i = 0; f.count("streams.stream." + std::to_string(i) + ".id"); ++i) {
    const std::string key = "streams.stream." + std::to_string(i) + ".";
    report.streams[i] = "pid=" + unquoted(f.at(key + "id")) + " type=" +
                        unquoted(f.at(key + "codec_type")) + " codec=" +
                        unquoted(f.at(key + "codec_name"));
    report.totals[i] = std::stoll(unquoted(f.at(key + "nb_read_packets")));
  }
  for (int p = 0; f.count("programs.program." + std::to_string(p) + ".pmt_pid"); ++p) {
    const std::string key = "programs.program." + std::to_string(p) + ".";
    std::ostringstream value;
    // ffprobe's decimal PID is turned into the probe's hexadecimal: 4096 becomes 0x1000. std::hex
    // stays set on the stream, but the indexes added below are strings and so are not affected.
    value << "pmt_pid=0x" << std::hex << std::stoi(f.at(key + "pmt_pid")) << " streams=";
    // The indexes are joined in the order ffprobe lists them, giving for instance 0,1,2. They are
    // compared as text, so the probe has to list them in the same order.
    for (int s = 0; f.count(key + "streams.stream." + std::to_string(s) + ".index"); ++s) {
      value << (s ? "," : "") << f.at(key + "streams.stream." + std::to_string(s) + ".index");
    }
    report.programs[f.at(key + "program_num")] = value.str();
  }
  return report;
}

// The sender goes through a relay to the probe, and the relay's capture is the reference. The
// source file would not do, as FFmpeg remuxes it and the bytes sent differ.
TEST(RtptsProbe, ReportsTheStreamsAndPacketCountsOfALiveFfmpegSender) {
  const std::string probe = RTPTS_PROBE_TOOL;
  if (probe.empty()) GTEST_SKIP() << "rtpts-probe not built (libavformat not found)";
  if (!isExecutable(peers::ffmpeg()) || !isExecutable(peers::ffprobe())) {
    GTEST_SKIP() << "ffmpeg or ffprobe not installed";
  }
  std::string error;
  const std::string media = peers::testStream(&error);
  ASSERT_FALSE(media.empty()) << error;
  const std::string dir = peers::testWorkDir();

  ChildProcess host;
  ASSERT_TRUE(host.start({probe, "--port", "0", "--idle", "1", "--duration", "30", "--quiet"},
                         dir + "/probe.out", dir + "/probe.err"));
  // This wait is needed twice over: port 0 lets the system choose, so the real port is known from
  // this line alone, and datagrams sent before the socket is bound would be lost.
  const std::string listening = waitForLine(dir + "/probe.err", "listening on udp port", 10s, &host);
  ASSERT_FALSE(listening.empty()) << "rtpts-probe did not start: " << readTextFile(dir + "/probe.err");
  // The port is the last word of the line: "listening on udp port 40000" gives 40000.
  const int probePort = std::stoi(listening.substr(listening.rfind(' ') + 1));

  DatagramRelay relay;
  ASSERT_TRUE(relay.open(probePort));
  ChildProcess sender;
  // Pacing matters for the runningReports check below: the probe prints a running line once a
  // second, and an unpaced burst could be over before the first.
  const peers::SenderCase paced{"FfmpegPaced", peers::SenderKind::FFMPEG, true};
  ASSERT_TRUE(sender.start(peers::udpSenderCommand(paced, media, relay.port()), dir + "/sender.out",
                           dir + "/sender.err"));
  ASSERT_TRUE(sender.waitFor(30s)) << sender.commandLine() << " did not finish";
  ASSERT_EQ(sender.exitCode(), 0) << readTextFile(dir + "/sender.err");
  // The probe ends one idle second after the last datagram.
  ASSERT_TRUE(host.waitFor(15s)) << "rtpts-probe did not end";
  ASSERT_EQ(host.exitCode(), 0) << readTextFile(dir + "/probe.err");
  relay.stop();

  const std::vector<uint8_t> sent = peers::sentTransportStream(relay.datagrams());
  ASSERT_TRUE(peers::writeBinaryFile(dir + "/sent.ts", sent));
  peers::ProbeFields onWire;
  ASSERT_TRUE(peers::probeFile(dir + "/sent.ts", &onWire, &error)) << error;
  const ProbeReport expected = expectedReport(onWire);
  const std::string output = readTextFile(dir + "/probe.out");
  const ProbeReport reported = parseReport(output);

  // Two empty reports would compare equal, so there must be something to compare first.
  ASSERT_FALSE(expected.streams.empty());
  EXPECT_EQ(reported.programs, expected.programs) << output;
  EXPECT_EQ(reported.streams, expected.streams) << output;
  EXPECT_EQ(reported.totals, expected.totals) << output;
  EXPECT_EQ(reported.totalBytes, static_cast<long long>(sent.size()));
  EXPECT_GE(reported.runningReports, 1) << "no running count while the stream was live";

  std::cout << "[ compared ] rtpts-probe against FFmpeg paced: " << sent.size() << " bytes = "
            << sent.size() / peers::kTsPacketSize << " TS packets; streams "
            << peers::describeStreams(onWire) << "; probe said:\n"
            << output << std::flush;
}

// rtpts-probe took only --port: it reads the URLs `rtpts recv` takes, with their framing, here
// unicast on loopback (rtp:// for FFmpeg's RTP, udp:// for its bare TS).
TEST(RtptsProbe, TakesTheReceiveUrlsOfRecvWithTheirFraming) {
  const std::string probe = RTPTS_PROBE_TOOL;
  if (probe.empty())
    GTEST_SKIP() << "rtpts-probe not built (libavformat not found)";
  if (!isExecutable(peers::ffmpeg()) || !isExecutable(peers::ffprobe())) {
    GTEST_SKIP() << "ffmpeg or ffprobe not installed";
  }
  struct UrlCase {
    const char* url;
    const char* muxer;  // FFmpeg's output format
    const char* query;  // on FFmpeg's URL
    bool rtp;
  };
  // The bare TS case sets pkt_size to 1316, which is seven 188-byte TS packets, so that datagrams
  // carry whole packets.
  const UrlCase cases[] = {
      {"rtp://127.0.0.1:0", "rtp_mpegts", "", true},
      {"udp://127.0.0.1:0", "mpegts", "?pkt_size=1316", false},
  };
  std::string error;
  const std::string media = peers::testStream(&error);
  ASSERT_FALSE(media.empty()) << error;
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string dir = peers::testWorkDir();
    ChildProcess host;
    // Runs without --quiet, unlike the test above, because the stderr check at the end of the loop
    // is about the default output.
    ASSERT_TRUE(host.start({probe, c.url, "--idle", "1", "--duration", "30"}, dir + "/probe.out",
                           dir + "/probe.err"));
    const std::string listening =
        waitForLine(dir + "/probe.err", "listening on udp port", 10s, &host);
    ASSERT_FALSE(listening.empty()) << readTextFile(dir + "/probe.err");
    DatagramRelay relay;
    ASSERT_TRUE(relay.open(std::stoi(listening.substr(listening.rfind(' ') + 1))));
    ChildProcess sender;
    // -re sends at the media's own pace, -map 0 keeps every stream where FFmpeg would otherwise
    // pick one of each type, and -c copy avoids encoding again.
    ASSERT_TRUE(sender.start({peers::ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin",
                              "-re", "-i", media, "-map", "0", "-c", "copy", "-f", c.muxer,
                              (c.rtp ? "rtp://127.0.0.1:" : "udp://127.0.0.1:") +
                                  std::to_string(relay.port()) + c.query},
                             dir + "/sender.out", dir + "/sender.err"));
    ASSERT_TRUE(sender.waitFor(30s)) << sender.commandLine() << " did not finish";
    ASSERT_EQ(sender.exitCode(), 0) << readTextFile(dir + "/sender.err");
    ASSERT_TRUE(host.waitFor(15s)) << "rtpts-probe did not end";
    ASSERT_EQ(host.exitCode(), 0) << readTextFile(dir + "/probe.err");
    relay.stop();

    std::vector<uint8_t> sent;
    if (c.rtp) {
      sent = peers::sentTransportStream(relay.datagrams());
    } else {
      // With no RTP header to take off, the datagrams joined in the order recorded are the stream
      // itself.
      for (const CapturedDatagram& d : relay.datagrams())
        sent.insert(sent.end(), d.bytes.begin(), d.bytes.end());
    }
    ASSERT_TRUE(peers::writeBinaryFile(dir + "/sent.ts", sent));
    peers::ProbeFields onWire;
    ASSERT_TRUE(peers::probeFile(dir + "/sent.ts", &onWire, &error)) << error;
    const ProbeReport expected = expectedReport(onWire);
    const ProbeReport reported = parseReport(readTextFile(dir + "/probe.out"));
    ASSERT_FALSE(expected.streams.empty());
    EXPECT_EQ(reported.streams, expected.streams);
    EXPECT_EQ(reported.totals, expected.totals);
    EXPECT_EQ(reported.totalBytes, static_cast<long long>(sent.size()));
    // The library's default: no traces on a clean run, so nothing of it on stderr.
    EXPECT_EQ(readTextFile(dir + "/probe.err"), listening + "\n");
  }
}

// Needs neither FFmpeg nor a relay: the URL has a group but no port, so the probe must exit by
// itself, well before any idle time counts.
TEST(RtptsProbe, AnUnreadableUrlIsAUsageErrorWithItsReason) {
  const std::string probe = RTPTS_PROBE_TOOL;
  if (probe.empty())
    GTEST_SKIP() << "rtpts-probe not built (libavformat not found)";
  const std::string dir = peers::testWorkDir();
  ChildProcess host;
  ASSERT_TRUE(host.start({probe, "rtp://@239.1.1.1"}, dir + "/probe.out", dir + "/probe.err"));
  ASSERT_TRUE(host.waitFor(10s));
  EXPECT_EQ(host.exitCode(), 2);
  const std::string err = readTextFile(dir + "/probe.err");
  // Compares the first line with its newline. If stderr has no newline, npos + 1 wraps to 0, the
  // substring is empty and the check fails.
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "rtpts-probe: rtp://@239.1.1.1: expected rtp://[SOURCE@]ADDRESS:PORT\n");
}

}  // namespace
