// The real senders the integration tests run, as a table the tests loop over.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace peers {

enum class SenderKind { FFMPEG, GSTREAMER };

struct SenderCase {
  const char* name;  // test-name suffix
  SenderKind kind;
  bool paced;  // FFmpeg -re; GStreamer timestamps from tsparse and a synced sink
};

// ffmpeg paced and unpaced, GStreamer unpaced and paced.
const std::vector<SenderCase>& udpSenders();

void PrintTo(const SenderCase& sender, std::ostream* out);
// Names the cases of a test parameterised over senders.
std::string senderCaseName(const testing::TestParamInfo<SenderCase>& param);

// The program a sender needs ("" when it was not found at configure time).
std::string senderProgram(SenderKind kind);
// The command that sends `media` as RTP/MPEG-TS over UDP to 127.0.0.1:port.
std::vector<std::string> udpSenderCommand(const SenderCase& sender, const std::string& media,
                                          int port);
// GStreamer over TCP, each packet framed with its 16-bit length, to 127.0.0.1:port.
std::vector<std::string> gstreamerTcpFramedCommand(const std::string& media, int port);

}  // namespace peers
