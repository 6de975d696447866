// The figures of a `recv --streams` run: a line per stream, the totals, the worst stream, and
// the JSON with every stream's figures.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "RTPStatistics.h"
#include "StreamCopy.h"

namespace rtpts {

struct StreamFigures {
  std::string url;
  std::string output;
  CopyResult copy;
  android::RTPStatistics stats{};
};

// The counts of every stream added up (jitter: the largest); what the summary and the JSON
// totals show.
android::RTPStatistics addedStatistics(const std::vector<StreamFigures>& streams);
// The whole run as one copy: bytes and skipped bytes added up, the longest duration, the
// earliest first and latest last data.
CopyResult addedCopies(const std::vector<StreamFigures>& streams);

// The stream with the most lost packets, then the most late ones; -1 when none lost or was late.
int worstStream(const std::vector<StreamFigures>& streams);

// "rtpts recv: OUTPUT: received ... bytes in ... s (...), packets ..., lost ..., end: ...".
void printStreamLine(FILE* to, const StreamFigures& stream);
// "rtpts recv: N streams: received ..., packets ..., lost ...[, worst OUTPUT ...]".
void printTotalsLine(FILE* to, const std::vector<StreamFigures>& streams);

// {streams: [each as a single recv's figures, with url and output], totals: {...}}.
nlohmann::json streamsJson(const std::vector<StreamFigures>& streams);

// The terminal's status line: the totals so far and the worst stream by name.
std::string statusText(double elapsedS, const std::vector<StreamFigures>& streams);

}  // namespace rtpts
