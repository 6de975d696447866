// Starting, waiting for and ending external programs by their PID.
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

// Spawns a program with its output going to files, then polls for its end. A positive pid_ marks a
// child that was started and not yet reaped, and reap is the one place that clears it, so waitFor
// and stop (and through it the destructor) go through reap. waitForLine rereads an output file
// while it watches the child that writes it.
extern char** environ;

namespace {
constexpr std::chrono::milliseconds kPollInterval{5};
constexpr std::chrono::milliseconds kTermGrace{2000};
}  // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& stdoutPath,
                         const std::string& stderrPath) {
  if (pid_ > 0 || argv.empty()) return false;
  commandLine_.clear();
  for (const std::string& arg : argv) {
    if (!commandLine_.empty()) commandLine_ += ' ';
    commandLine_ += arg;
  }
  // These pointers borrow from argv, which outlives the spawn call; posix_spawn takes non-const
  // pointers but does not write through them.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncating keeps the text of an earlier run out of what readTextFile and waitForLine see.
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  exitCode_ = -1;
  return true;
}

bool ChildProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == 0) return false;
  if (r == pid_) {
    // Exit status 3 gives 3; death by SIGKILL gives -9.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  pid_ = -1;  // reaped, or no longer ours to wait for
  return true;
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reaping comes before the deadline check, so a timeout of 0 is one non-blocking look.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

void ChildProcess::stop() {
  // The guard matters: kill with a PID of -1 would signal every process we are allowed to signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (waitFor(kTermGrace)) return;
  kill(pid_, SIGKILL);
  reap(true);
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string waitForLine(const std::string& path, const std::string& needle,
                        std::chrono::milliseconds timeout, ChildProcess* child) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::istringstream lines(readTextFile(path));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(needle) != std::string::npos) return line;
    }
    // When waitFor below finds the child gone it clears pid_ and the file is read once more, since
    // the line may have been written just before the exit; the pass after that returns here.
    if (child != nullptr && !child->running()) return std::string();
    if (child != nullptr && child->waitFor(std::chrono::milliseconds(0))) continue;  // one last look
    if (std::chrono::steady_clock::now() >= deadline) return std::string();
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool isExecutable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}
