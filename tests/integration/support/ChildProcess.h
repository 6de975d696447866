// An external program run by the integration tests: started by PID, ended by PID, never left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // ends the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with stdin from /dev/null and stdout/stderr into the given files.
  // Every wait on it is bounded by the caller; the destructor ends a child still running, so a
  // failing assertion never leaves a sender behind.
  bool start(const std::vector<std::string>& argv, const std::string& stdoutPath,
             const std::string& stderrPath);

  // Waits until the child exits or the timeout passes. True when it exited; exitCode() then
  // tells how (-signal when it was killed by a signal).
  bool waitFor(std::chrono::milliseconds timeout);
  // SIGTERM, a short grace period, then SIGKILL; reaps the child. Safe to call twice.
  void stop();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int exitCode() const { return exitCode_; }
  std::string commandLine() const { return commandLine_; }

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  int exitCode_ = -1;
  std::string commandLine_;
};

// Reads a whole file; empty when it cannot be read.
std::string readTextFile(const std::string& path);

// Waits until `path` holds a line containing `needle` (the file grows as a child writes it),
// or the timeout passes, or `child` exits. Returns that line, or empty.
std::string waitForLine(const std::string& path, const std::string& needle,
                        std::chrono::milliseconds timeout, ChildProcess* child);

// Whether an executable exists at `path`.
bool isExecutable(const std::string& path);
