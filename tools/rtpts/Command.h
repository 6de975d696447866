// What the rtpts subcommands share: exit codes, stop signals, log levels, JSON output and the
// option checks of the command line.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace rtpts {

constexpr int EXIT_OK = 0;
constexpr int EXIT_RUNTIME = 1;
constexpr int EXIT_USAGE = 2;

// Set by SIGINT/SIGTERM: the signal number, and a flag for loops that take a bool.
extern std::atomic<int> gSignal;
extern std::atomic<bool> gStop;
// The first Ctrl-C ends cleanly; a second one ends at once.
void installStopHandlers();

void setVerbosity(int verbose, bool quiet);
void addVerbosity(CLI::App* command, int* verbose, bool* quiet);

// `path` "-" is stdout; false, said on stderr, when it cannot be written.
bool writeJson(const std::string& path, const nlohmann::json& json, const char* command);
// Checked before the work starts, so that a path the figures cannot go to is said at once.
bool statsJsonWritable(const std::string& path, const char* command);

double megabits(double bytes);

CLI::Validator percentage();
CLI::Validator bitRate();
CLI::Validator positiveSeconds();

// One subcommand: its options are added to the app by its factory, and `run` does the job once
// the command line has been parsed.
class Command {
 public:
  virtual ~Command() = default;
  virtual int run() = 0;
  CLI::App* cli = nullptr;
};

std::unique_ptr<Command> addRecvCommand(CLI::App& app);
std::unique_ptr<Command> addSendCommand(CLI::App& app);
std::unique_ptr<Command> addDemoCommand(CLI::App& app);

}  // namespace rtpts
