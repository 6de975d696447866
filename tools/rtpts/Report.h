// The figures of a capture and of a send, as a person reads them and as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "RTPStatistics.h"
#include "StreamCopy.h"
#include "TSSender.h"

namespace rtpts {

nlohmann::json receiveFigures(const CopyResult& copy, const android::RTPStatistics& s);
// What decided how long a gap waited before it was given up.
enum class GapWait { REORDER, RIST_BUFFER, FEC, PATH_WINDOW };

// `command` names the subcommand in every line; recv's lines also name the option that helps,
// for the mode it ran in (`wait`). `warningsOnly` keeps only the lines about bytes missing from
// the output (for -q).
void printReceiveSummary(FILE* to,
                         const char* command,
                         const CopyResult& copy,
                         const android::RTPStatistics& s,
                         GapWait wait,
                         bool warningsOnly = false);

// Seamless protection (recv --path): one line per path, named as `names` says (the primary
// first); nothing with one path. And the JSON `paths` array, with each path's `url`.
void printPathSummary(FILE* to,
                      const char* command,
                      const android::RTPStatistics& s,
                      const std::vector<std::string>& names);
nlohmann::json pathFigures(const android::RTPStatistics& s, const std::vector<std::string>& urls);

nlohmann::json sendFigures(const SendOptions& options, const SendReport& r);
void printSendReport(FILE* to, const SendOptions& options, const SendReport& r);

}  // namespace rtpts
