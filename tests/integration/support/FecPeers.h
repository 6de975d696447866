// GStreamer's SMPTE 2022-1 elements as test peers: whether they are here, and their commands.
#pragma once

#include <string>
#include <vector>

namespace fec_peers {

// True when gst-launch-1.0 and both rtpst2022-1-fecenc and rtpst2022-1-fecdec are installed;
// else *why says what is missing.
bool gstreamerHasFec(std::string* why);

// The shared test stream six times over, in `dir`: enough packets for 15 matrices of 100.
std::string longTestStream(const std::string& dir, std::string* error);

// Sends `media` as RTP (PT 33, SSRC 0: the encoder refuses any other) to 127.0.0.1:port, with
// column FEC to port+2 and, when rowFec, row FEC to port+4. Unpaced.
std::vector<std::string> gstreamerEncoderCommand(const std::string& media,
                                                 int port,
                                                 unsigned columns,
                                                 unsigned rows,
                                                 bool rowFec);

// Receives media on 127.0.0.1:port and FEC on port+2 and port+4, repairs with
// rtpst2022-1-fecdec and sends the RTP it outputs to 127.0.0.1:outPort. Runs until stopped.
std::vector<std::string> gstreamerDecoderCommand(int port, int outPort);

}  // namespace fec_peers
