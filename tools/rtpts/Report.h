// The figures of a capture and of a send, as a person reads them and as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>

#include "RTPStatistics.h"
#include "StreamCopy.h"
#include "TSSender.h"

namespace rtpts {

nlohmann::json receiveFigures(const CopyResult& copy, const android::RTPStatistics& s);
// What decided how long a gap waited before it was given up.
enum class GapWait { REORDER, RIST_BUFFER, FEC };

// `command` names the subcommand in every line; recv's lines also name the option that helps,
// for the mode it ran in (`wait`). `warningsOnly` keeps only the lines about bytes missing from
// the output (for -q).
void printReceiveSummary(FILE* to,
                         const char* command,
                         const CopyResult& copy,
                         const android::RTPStatistics& s,
                         GapWait wait,
                         bool warningsOnly = false);

nlohmann::json sendFigures(const SendOptions& options, const SendReport& r);
void printSendReport(FILE* to, const SendOptions& options, const SendReport& r);

}  // namespace rtpts
