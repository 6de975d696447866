// Command lines of GStreamer's SMPTE 2022-1 encoder and decoder.
#include "FecPeers.h"

#include <chrono>

#include "ChildProcess.h"
#include "PeerMedia.h"

namespace fec_peers {

// Checks that GStreamer can do SMPTE 2022-1 FEC, prepares a longer test stream, and builds the
// argument lists that run the encoder and the decoder. The check looks for the launcher first,
// because the path of the inspection tool is derived from it. Both command builders share one port
// layout: media on the base port, column FEC two above it and row FEC four above it. They only
// return arguments; starting and ending the process is left to the caller.
bool gstreamerHasFec(std::string* why) {
  const std::string launch = peers::gstLaunch();
  if (!isExecutable(launch)) {
    *why = "gst-launch-1.0 not installed";
    return false;
  }
  // The inspection tool is looked for beside the launcher: /usr/bin/gst-launch-1.0 gives
  // /usr/bin/gst-inspect-1.0.
  const std::string inspect = launch.substr(0, launch.rfind('/') + 1) + "gst-inspect-1.0";
  const std::string dir = peers::testWorkDir();
  for (const char* element : {"rtpst2022-1-fecenc", "rtpst2022-1-fecdec"}) {
    // gst-inspect-1.0 exits with a non-zero status for an element it does not know. The element
    // name also names this run.
    if (peers::runToCompletion({inspect, element}, dir, element, std::chrono::seconds(30)) != 0) {
      *why = std::string("GStreamer lacks the element ") + element +
             " (gst-plugins-good 1.20 or later has it)";
      return false;
    }
  }
  return true;
}

std::string longTestStream(const std::string& dir, std::string* error) {
  const std::string once = peers::testStream(error);
  if (once.empty())
    return once;
  // The copies are joined end to end, so the stream's clock jumps back at each join.
  const std::vector<uint8_t> bytes = peers::readBinaryFile(once);
  std::vector<uint8_t> six;
  for (int i = 0; i < 6; ++i)
    six.insert(six.end(), bytes.begin(), bytes.end());
  const std::string path = dir + "/six-times.ts";
  // An empty read is reported like a failed write, so an empty stream is not handed on as a valid
  // one.
  if (bytes.empty() || !peers::writeBinaryFile(path, six)) {
    *error = "cannot write " + path;
    return std::string();
  }
  return path;
}

std::vector<std::string> gstreamerEncoderCommand(const std::string& media,
                                                 int port,
                                                 unsigned columns,
                                                 unsigned rows,
                                                 bool rowFec) {
  // sync=false sends each buffer as soon as it comes instead of at its timestamp. async=false lets
  // the pipeline start without a first buffer in every sink; the FEC sinks get theirs only after
  // the encoder has seen enough media packets.
  auto sink = [](int p) {
    return std::vector<std::string>{"udpsink", "host=127.0.0.1", "port=" + std::to_string(p),
                                    "sync=false", "async=false"};
  };
  // Each token is an argument of its own because no shell splits the line. The list ends in "!" so
  // that the media sink appended next is linked to the encoder's main output.
  std::vector<std::string> argv = {peers::gstLaunch(),
                                   "-q",
                                   "filesrc",
                                   "location=" + media,
                                   "!",
                                   "tsparse",
                                   "set-timestamps=true",
                                   "!",
                                   "rtpmp2tpay",
                                   "ssrc=0",
                                   "!",
                                   "rtpst2022-1-fecenc",
                                   "columns=" + std::to_string(columns),
                                   "rows=" + std::to_string(rows),
                                   std::string("enable-row-fec=") + (rowFec ? "true" : "false"),
                                   "name=fec",
                                   "!"};
  for (const std::string& a : sink(port))
    argv.push_back(a);
  // Naming a pad of the element called fec starts a new branch; its queue gives the branch its own
  // thread.
  for (const char* a : {"fec.fec_0", "!", "queue", "!"})
    argv.push_back(a);
  for (const std::string& a : sink(port + 2))
    argv.push_back(a);
  // The row pad is used only when the encoder was told to produce row FEC, matching enable-row-fec
  // above. With port 5000, rows go to 5004.
  if (rowFec) {
    for (const char* a : {"fec.fec_1", "!", "queue", "!"})
      argv.push_back(a);
    for (const std::string& a : sink(port + 4))
      argv.push_back(a);
  }
  return argv;
}

std::vector<std::string> gstreamerDecoderCommand(int port, int outPort) {
  // Bare UDP datagrams carry no type, so udpsrc has to be told what they are before the decoder
  // can accept them.
  const std::string media =
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=MP2T,payload=33";
  const std::string fec = "application/x-rtp,payload=96";
  // The media chain names the decoder dec, and the two FEC sources link to its pads by that name.
  // Both FEC inputs are present whether or not the sender makes row FEC; without it, port + 4 just
  // stays silent.
  return {peers::gstLaunch(),
          "-q",
          "udpsrc",
          "address=127.0.0.1",
          "port=" + std::to_string(port),
          "buffer-size=8388608",
          "caps=" + media,
          "!",
          "rtpst2022-1-fecdec",
          "name=dec",
          "!",
          "udpsink",
          "host=127.0.0.1",
          "port=" + std::to_string(outPort),
          "sync=false",
          "async=false",
          "udpsrc",
          "address=127.0.0.1",
          "port=" + std::to_string(port + 2),
          "buffer-size=8388608",
          "caps=" + fec,
          "!",
          "dec.fec_0",
          "udpsrc",
          "address=127.0.0.1",
          "port=" + std::to_string(port + 4),
          "buffer-size=8388608",
          "caps=" + fec,
          "!",
          "dec.fec_1"};
}

}  // namespace fec_peers
