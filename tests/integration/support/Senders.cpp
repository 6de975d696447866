// Command lines of the real senders.
#include "Senders.h"

#include "PeerMedia.h"

namespace peers {

// Builds argument vectors for two sender programs from a small table of kind and pacing, without
// starting anything. A test takes a case from the table, looks up its program to decide whether it
// can run, and passes the case with a media path and port to get the command. Arguments are
// separate strings meant for direct execution, so the "!" separators need no shell quoting. The
// table is a function static, so references to it stay valid for the whole run.
const std::vector<SenderCase>& udpSenders() {
  static const std::vector<SenderCase> senders = {
      {"FfmpegPaced", SenderKind::FFMPEG, true},
      {"FfmpegUnpaced", SenderKind::FFMPEG, false},
      {"GstreamerUnpaced", SenderKind::GSTREAMER, false},
      {"GstreamerPaced", SenderKind::GSTREAMER, true},
  };
  return senders;
}

// GoogleTest accepts only letters, digits and underscores here and needs each name to be unique,
// which binds the names in the table.
std::string senderCaseName(const testing::TestParamInfo<SenderCase>& param) {
  return param.param.name;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SenderCase.
void PrintTo(const SenderCase& sender, std::ostream* out) { *out << sender.name; }

std::string senderProgram(SenderKind kind) {
  return kind == SenderKind::FFMPEG ? ffmpeg() : gstLaunch();
}

std::vector<std::string> udpSenderCommand(const SenderCase& sender, const std::string& media,
                                          int port) {
  const std::string target = "127.0.0.1";
  if (sender.kind == SenderKind::FFMPEG) {
    std::vector<std::string> argv = {ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin"};
    // -re is an input option and must come before the -i it applies to.
    if (sender.paced) argv.push_back("-re");
    // Without -map 0 ffmpeg would pick one stream per type and drop the second audio track.
    // Copying keeps the encoded streams as they are in the file.
    for (const char* arg : {"-i", media.c_str(), "-map", "0", "-c", "copy"}) argv.push_back(arg);
    argv.push_back("-f");
    argv.push_back("rtp_mpegts");
    argv.push_back("rtp://" + target + ":" + std::to_string(port));
    return argv;
  }
  // Pacing needs both settings: tsparse puts timestamps on the buffers, and sync makes udpsink
  // wait for them. Unpaced turns both off, so the file goes out as fast as it is read.
  return {gstLaunch(),
          "-q",
          "filesrc",
          "location=" + media,
          "!",
          "tsparse",
          std::string("set-timestamps=") + (sender.paced ? "true" : "false"),
          "!",
          "rtpmp2tpay",
          "!",
          "udpsink",
          "host=" + target,
          "port=" + std::to_string(port),
          std::string("sync=") + (sender.paced ? "true" : "false")};
}

// tcpclientsink connects out, so a listener must already be on the port. rtpstreampay adds the
// length prefix that keeps packets apart in the byte stream.
std::vector<std::string> gstreamerTcpFramedCommand(const std::string& media, int port) {
  return {gstLaunch(), "-q", "filesrc", "location=" + media, "!", "tsparse", "!", "rtpmp2tpay",
          "!", "rtpstreampay", "!", "tcpclientsink", "host=127.0.0.1",
          "port=" + std::to_string(port)};
}

}  // namespace peers
