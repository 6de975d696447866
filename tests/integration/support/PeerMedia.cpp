// Finding the peers, making the test stream and reading ffprobe's view of a file.
#include "PeerMedia.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace peers {

namespace {

// Runs outside programs through one helper with a time limit, and turns what they leave on disk
// into values a test can compare. The generated stream is cached on disk and reused, while probe
// output goes to a directory named after the running test. A probe becomes a sorted key and value
// map, which the filters narrow before two maps are compared or one is printed. Failures come back
// as return values with a message in *error, so the calling test decides how to report them.
constexpr std::chrono::milliseconds kMediaTimeout{60000};
constexpr std::chrono::milliseconds kProbeTimeout{30000};

// Creates each parent in turn: "/a/b" makes "/a", then "/a/b". The search starts at index 1 so
// that a leading slash doesn't yield an empty name. The result of mkdir is ignored because a
// directory that already exists is the normal case, so a real failure only shows when a file is
// opened there.
void makeDirectories(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos; ++pos) {
    pos = path.find('/', pos);
    mkdir(path.substr(0, pos).c_str(), 0755);
    // Leaves before the loop's ++pos, which would wrap npos to 0 and start the walk again without
    // end.
    if (pos == std::string::npos) break;
  }
}

// Strips one enclosing pair of double quotes, as the flat output puts around strings. Unquoted
// numbers and a lone quote character come back unchanged, and escapes inside the value are not
// decoded.
std::string unquote(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::string ffmpeg() { return RTPTS_FFMPEG; }
std::string ffprobe() { return RTPTS_FFPROBE; }
std::string gstLaunch() { return RTPTS_GST_LAUNCH; }

// Outside a running test current_test_info() is null, so callers such as suite setup share one
// fixed directory.
std::string testWorkDir() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr
                         ? std::string(info->test_suite_name()) + "." + info->name()
                         : std::string("outside-a-test");
  // Parameterised tests have slashes in their names, which would otherwise become nested
  // directories: "Udp/Relay.Sends/0" turns into "Udp_Relay.Sends_0".
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::string dir = std::string(RTPTS_INTEGRATION_WORK_DIR) + "/" + name;
  makeDirectories(dir);
  return dir;
}

// Gives -1001 when the program could not be started and -1000 when it ran out of time and was
// stopped, both outside the 0 to 255 range of a normal exit. The tag names the output files, so
// two runs with the same dir and tag share them.
int runToCompletion(const std::vector<std::string>& argv, const std::string& dir,
                    const std::string& tag, std::chrono::milliseconds timeout) {
  ChildProcess child;
  if (!child.start(argv, dir + "/" + tag + ".out", dir + "/" + tag + ".err")) return -1001;
  if (!child.waitFor(timeout)) {
    child.stop();
    return -1000;
  }
  return child.exitCode();
}

// A non-empty file at the final path counts as finished, since only a complete file is renamed to
// it. Changing the ffmpeg arguments therefore has no effect in a build tree that already holds the
// file, unless it is deleted or the name changes too.
std::string testStream(std::string* error) {
  const std::string dir = std::string(RTPTS_INTEGRATION_WORK_DIR) + "/media";
  const std::string path = dir + "/av-two-programs.ts";
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  makeDirectories(dir);
  // Made under a private name and renamed, so tests run in parallel never see half a file.
  const std::string partial = path + ".partial." + std::to_string(getpid());
  std::vector<std::string> argv = {
      ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin",
      "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
      "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=44100",
      "-t", "3", "-map", "0:v", "-map", "1:a", "-map", "2:a",
      "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1500k", "-g", "25", "-pix_fmt", "yuv420p",
      "-c:a:0", "aac", "-b:a:0", "96k", "-c:a:1", "mp2", "-b:a:1", "128k"};
  // The st numbers are output stream indexes in -map order: 0 is the video, 1 the AAC audio and 2
  // the MP2 audio. Reordering the maps would move streams between the programs.
  for (const char* option : {"-program", "program_num=1:st=0:st=1", "-program", "program_num=2:st=2"}) {
    argv.push_back(option);
  }
  // The format has to be named because the partial file's suffix is a process id, from which
  // ffmpeg can't infer a muxer. -y replaces a leftover from an earlier process with the same id.
  for (const char* option : {"-f", "mpegts", "-y"}) argv.push_back(option);
  argv.push_back(partial);
  int rc = runToCompletion(argv, dir, "make-media-" + std::to_string(getpid()), kMediaTimeout);
  // The rename runs only after exit code 0. Both names are in one directory, so it replaces the
  // target in a single step, and parallel makers simply replace each other's complete file.
  if (rc != 0 || rename(partial.c_str(), path.c_str()) != 0) {
    *error = "ffmpeg could not make the test stream (exit " + std::to_string(rc) + "), see " + dir;
    unlink(partial.c_str());
    return std::string();
  }
  return path;
}

// On a failed run *fields keeps its old contents; once ffprobe has succeeded they are replaced. An
// empty result counts as a failure, so that two unreadable files can't compare as equal.
bool probeFile(const std::string& path, ProbeFields* fields, std::string* error) {
  const std::string dir = testWorkDir();
  // Uses the file name without its directory; with no slash, npos + 1 is 0 and the whole path is
  // taken. Files of the same name probed in one test overwrite each other's output.
  std::string tag = "ffprobe-" + path.substr(path.find_last_of('/') + 1);
  int rc = runToCompletion(
      {ffprobe(), "-v", "error", "-count_packets", "-show_entries",
       "program=program_id,program_num,pmt_pid,nb_streams:"
       "stream=index,id,codec_name,codec_type,nb_read_packets",
       "-of", "flat", path},
      dir, tag, kProbeTimeout);
  if (rc != 0) {
    *error = "ffprobe " + path + " exited " + std::to_string(rc) + ": " +
             readTextFile(dir + "/" + tag + ".err");
    return false;
  }
  std::istringstream lines(readTextFile(dir + "/" + tag + ".out"));
  std::string line;
  fields->clear();
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    // Splits at the first '=' only, so a value may contain more of them. Values keep their quotes,
    // and describeStreams() removes them for display.
    if (eq != std::string::npos) (*fields)[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (fields->empty()) {
    *error = "ffprobe found nothing in " + path;
    return false;
  }
  return true;
}

ProbeFields withoutPacketCounts(const ProbeFields& fields) {
  ProbeFields out;
  for (const auto& entry : fields) {
    if (entry.first.find("nb_read_packets") == std::string::npos) out.insert(entry);
  }
  return out;
}

// rfind with position 0 is a prefix test, so a key that has "streams." further in, below a
// program, is left out.
ProbeFields streamIdentities(const ProbeFields& fields) {
  ProbeFields out;
  for (const auto& entry : withoutPacketCounts(fields)) {
    if (entry.first.rfind("streams.", 0) == 0) out.insert(entry);
  }
  return out;
}

// Walks stream and program indexes from 0 and stops at the first one missing. A stream is
// recognised by its id and shows "?" for other absent fields. A program is recognised by its
// pmt_pid and must then have program_num and nb_streams too, because at() throws without them.
std::string describeStreams(const ProbeFields& fields) {
  std::ostringstream out;
  for (int i = 0;; ++i) {
    const std::string key = "streams.stream." + std::to_string(i) + ".";
    auto id = fields.find(key + "id");
    if (id == fields.end()) break;
    auto value = [&](const char* name) {
      auto it = fields.find(key + name);
      return it == fields.end() ? std::string("?") : unquote(it->second);
    };
    out << (i ? "; " : "") << unquote(id->second) << ' ' << value("codec_name") << ' '
        << value("codec_type") << ' ' << value("nb_read_packets") << " packets";
  }
  for (int p = 0;; ++p) {
    auto pmt = fields.find("programs.program." + std::to_string(p) + ".pmt_pid");
    if (pmt == fields.end()) break;
    out << (p ? ", " : "; programs: ") << "#"
        << unquote(fields.at("programs.program." + std::to_string(p) + ".program_num"))
        << " (pmt " << pmt->second << ", "
        << unquote(fields.at("programs.program." + std::to_string(p) + ".nb_streams"))
        << " streams)";
  }
  return out.str();
}

// Both loops share one counter, so at most five differences are printed in total. The first finds
// changed and missing keys, the second only keys that expected lacks, so no key is reported twice.
std::string compareProbes(const ProbeFields& expected, const ProbeFields& actual) {
  std::ostringstream out;
  int shown = 0;
  for (const auto& entry : expected) {
    auto it = actual.find(entry.first);
    if (it == actual.end() || it->second != entry.second) {
      if (shown++ < 5) {
        out << entry.first << ": expected " << entry.second << ", got "
            << (it == actual.end() ? std::string("nothing") : it->second) << "\n";
      }
    }
  }
  for (const auto& entry : actual) {
    if (expected.count(entry.first) == 0 && shown++ < 5) {
      out << entry.first << ": not expected, got " << entry.second << "\n";
    }
  }
  return out.str();
}

bool writeBinaryFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> readBinaryFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace peers
