// rtpts: receive an MPEG-2 transport stream carried in RTP into a file, send one, or show both.
// Each subcommand lives in its own file; this one only dispatches.
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Command.h"
#include "RTPVersion.h"

#ifndef RTPTS_VERSION
#define RTPTS_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  CLI::App app{"rtpts: receive and send MPEG-2 transport streams carried in RTP (payload type 33)",
               "rtpts"};
  // The tool's own version, then the library it runs with (which a host may have updated alone).
  app.set_version_flag("--version", std::string("rtpts ") + RTPTS_VERSION + " (library " +
                                        android::getRTPLibraryVersion() + ", " +
                                        android::getRTPLibraryBuild() + ")");
  app.require_subcommand(1);

  std::vector<std::unique_ptr<rtpts::Command>> commands;
  commands.push_back(rtpts::addRecvCommand(app));
  commands.push_back(rtpts::addSendCommand(app));
  commands.push_back(rtpts::addDemoCommand(app));

  bool known = false;
  for (const CLI::App* command : app.get_subcommands({}))
    known = known || (argc > 1 && command->get_name() == argv[1]);
  if (argc > 1 && argv[1][0] != '-' && !known) {
    std::fprintf(stderr, "rtpts: unknown command '%s' (see 'rtpts --help')\n", argv[1]);
    return rtpts::EXIT_USAGE;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string where = "rtpts";
    for (const CLI::App* command : app.get_subcommands())
      where += " " + command->get_name();
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", where.c_str(), e.what(), where.c_str());
    return rtpts::EXIT_USAGE;
  }

  rtpts::installStopHandlers();
  // Short of memory (a 32-bit address space, a ulimit), say so rather than abort.
  try {
    for (const auto& command : commands) {
      if (command->cli->parsed())
        return command->run();
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "rtpts: out of memory\n");
    return rtpts::EXIT_RUNTIME;
  }
  return rtpts::EXIT_USAGE;
}
