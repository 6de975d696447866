// Runs the rtpts binary as a user does, for the tests that drive the tool: a scratch directory,
// a child process with its output in files, and the receiver's announced port.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace tooltest {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

inline const std::string kTool = RTPTS_TOOL_PATH;
inline const std::string kSample = RTPTS_SAMPLE_PATH;
constexpr size_t kPayload = 1316;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A fresh directory per test, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/rtpts-tool-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// One run of the tool, stdout and stderr captured in files; ended by PID if a test gives up.
class ToolProcess {
 public:
  ToolProcess(const TempDir& dir, const std::string& name) : out(dir.file(name + ".out")), err(dir.file(name + ".err")) {}
  ~ToolProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    // Emptied before the fork: a run of the same name before this one left its lines there,
    // and a wait for one of them must not find the old run's.
    for (const std::string* path : {&out, &err}) {
      int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::close(fd);
    }
    pid = ::fork();
    if (pid == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int o = stdoutFd >= 0 ? stdoutFd : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (dataLimit > 0) {
        struct rlimit limit {dataLimit, dataLimit};
        ::setrlimit(RLIMIT_DATA, &limit);
      }
      std::vector<char*> cargv;
      for (std::string& a : argv) cargv.push_back(&a[0]);
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }

  // Exit code, or -1 when it did not end within the cap (it is then killed).
  int wait(milliseconds cap = milliseconds(30000)) {
    Clock::time_point deadline = Clock::now() + cap;
    int status = 0;
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(milliseconds(5));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Waits (boundedly) until stderr holds `needle`; returns the text from it to the end of its line.
  std::string waitForStderr(const std::string& needle, milliseconds cap = milliseconds(10000)) {
    Clock::time_point deadline = Clock::now() + cap;
    while (Clock::now() < deadline) {
      std::string text = readFile(err);
      size_t at = text.find(needle);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        return text.substr(at, text.find('\n', at) - at);
      }
      if (::waitpid(pid, nullptr, WNOHANG) != 0) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return "";
  }

  std::string stdoutText() const { return readFile(out); }
  std::string stderrText() const { return readFile(err); }

  // CPU time the process used, once wait() has reaped it.
  double cpuSeconds() const {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

  pid_t pid = -1;
  std::string out;
  std::string err;
  int stdoutFd = -1;  // >= 0: the child's stdout instead of the `out` file (a pipe of the test's)
  rlim_t dataLimit = 0;  // > 0: the child's RLIMIT_DATA (heap and private mappings)
  struct rusage usage {};
};

struct Result {
  int code;
  std::string out;
  std::string err;
};

inline Result runTool(const TempDir& dir, const std::vector<std::string>& args) {
  ToolProcess p(dir, "run");
  p.start(args);
  int code = p.wait();
  return {code, p.stdoutText(), p.stderrText()};
}

// Starts `recv` on port 0 and returns the port it announces.
inline int startReceiver(ToolProcess* recv, std::vector<std::string> args, const char* transport) {
  std::vector<std::string> all{"recv", "--port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  recv->start(all);
  std::string line = recv->waitForStderr(std::string("listening on ") + transport + " port ");
  if (line.empty()) return -1;
  return std::stoi(line.substr(line.rfind(' ') + 1));
}

}  // namespace tooltest
