// The outside programs the integration tests talk to, the test stream they send, and what
// ffprobe finds in a transport-stream file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace peers {

// Paths found when the build was configured (empty when the program was not found).
std::string ffmpeg();
std::string ffprobe();
std::string gstLaunch();

// A fresh directory for the running test under the build tree.
std::string testWorkDir();

// The test stream: a few seconds of h264+aac (program 1) and mp2 (program 2), made with ffmpeg
// on first use and shared by the tests of one build tree. Empty, with *error, on failure.
std::string testStream(std::string* error);

// Runs argv to completion within `timeout`; stdout and stderr go to <dir>/<tag>.out/.err.
// Returns the exit code, or -1000 when it had to be killed.
int runToCompletion(const std::vector<std::string>& argv, const std::string& dir,
                    const std::string& tag, std::chrono::milliseconds timeout);

// ffprobe's flat key=value view of the programs and streams of a file, with packet counts:
// "programs.program.0.pmt_pid" -> "4096", "streams.stream.1.nb_read_packets" -> "\"183\"".
using ProbeFields = std::map<std::string, std::string>;
bool probeFile(const std::string& path, ProbeFields* fields, std::string* error);
// The same without the packet counts: which programs and streams there are.
ProbeFields withoutPacketCounts(const ProbeFields& fields);
// Only the streams, without their packet counts: FFmpeg's RTP muxer puts every stream it sends
// into one program of its own.
ProbeFields streamIdentities(const ProbeFields& fields);
// One line per stream: "0x100 h264 video 100 packets".
std::string describeStreams(const ProbeFields& fields);
// "" when equal, else the first keys that differ.
std::string compareProbes(const ProbeFields& expected, const ProbeFields& actual);

bool writeBinaryFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBinaryFile(const std::string& path);

}  // namespace peers
