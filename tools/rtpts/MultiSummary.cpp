// The figures of a `recv --streams` run, per stream and added up.
#include "MultiSummary.h"

#include <algorithm>

#include "Command.h"
#include "Counted.h"
#include "Report.h"

namespace rtpts {

// Adds the streams' counters field by field. A field with no line here keeps its initial value in
// the sum, so a new counter must be added by hand to show up in the totals, the status line and
// the periodic figures.
android::RTPStatistics addedStatistics(const std::vector<StreamFigures>& streams) {
  android::RTPStatistics sum{};
  for (const StreamFigures& f : streams) {
    const android::RTPStatistics& s = f.stats;
    sum.totalPackets += s.totalPackets;
    sum.lost += s.lost;
    sum.reordered += s.reordered;
    sum.late += s.late;
    sum.duplicates += s.duplicates;
    sum.outOfOrderPackets += s.outOfOrderPackets;
    sum.invalidPackets += s.invalidPackets;
    sum.foreignSenderPackets += s.foreignSenderPackets;
    sum.secondSenderPackets += s.secondSenderPackets;
    sum.disallowedSourceDatagrams += s.disallowedSourceDatagrams;
    sum.probationDiscards += s.probationDiscards;
    sum.sequenceJumps += s.sequenceJumps;
    sum.sourceChanges += s.sourceChanges;
    sum.overwriteDiscards += s.overwriteDiscards;
    sum.datagramsReceived += s.datagramsReceived;
    sum.emptyDatagrams += s.emptyDatagrams;
    sum.bytesReceived += s.bytesReceived;
    sum.ringCapacity += s.ringCapacity;
    sum.reorderTimeoutFlushes += s.reorderTimeoutFlushes;
    sum.hostDroppedPackets += s.hostDroppedPackets;
    sum.replayedPackets += s.replayedPackets;
    sum.unjoinedSourceDatagrams += s.unjoinedSourceDatagrams;
    sum.rawTsDatagrams += s.rawTsDatagrams;
    sum.ccErrorsEstimatedLost += s.ccErrorsEstimatedLost;
    sum.invalidHeader += s.invalidHeader;
    sum.invalidPayloadType += s.invalidPayloadType;
    sum.invalidForeignSsrc += s.invalidForeignSsrc;
    sum.invalidRetransmissionSsrc += s.invalidRetransmissionSsrc;
    sum.invalidTooLong += s.invalidTooLong;
    sum.invalidBareTs += s.invalidBareTs;
    sum.invalidRtp += s.invalidRtp;
    sum.invalidNotTs += s.invalidNotTs;
    // Jitter is a level, not a count, so the largest stands for the run: streams at 300 and 900 us
    // give 900, not 1200.
    sum.jitterUs = std::max(sum.jitterUs, s.jitterUs);
    sum.maxJitterUs = std::max(sum.maxJitterUs, s.maxJitterUs);
  }
  return sum;
}

// The streams run side by side, so bytes add up while the duration is the longest one. `end` is
// not merged and keeps its default, which is why streamsJson removes it from the totals.
CopyResult addedCopies(const std::vector<StreamFigures>& streams) {
  CopyResult sum;
  for (const StreamFigures& f : streams) {
    sum.bytes += f.copy.bytes;
    sum.skippedBytes += f.copy.skippedBytes;
    sum.durationS = std::max(sum.durationS, f.copy.durationS);
    // A negative time means no data yet. With -1, 0.4 and 0.2, the first is skipped, 0.4 is taken
    // because the sum is still negative, and 0.2 then replaces it as earlier.
    if (f.copy.firstDataS >= 0 && (sum.firstDataS < 0 || f.copy.firstDataS < sum.firstDataS))
      sum.firstDataS = f.copy.firstDataS;
    sum.lastDataS = std::max(sum.lastDataS, f.copy.lastDataS);
  }
  return sum;
}

// Gives an index into `streams`, or -1 when no stream has lost or late packets; callers must test
// for -1 before indexing. Loss decides first and lateness breaks ties: with lost/late of 2/9, 5/0
// and 5/3 the result is index 2.
int worstStream(const std::vector<StreamFigures>& streams) {
  int worst = -1;
  for (size_t i = 0; i < streams.size(); ++i) {
    const android::RTPStatistics& s = streams[i].stats;
    if (s.lost == 0 && s.late == 0)
      continue;
    // The first stream with trouble is then compared with itself below, which changes nothing
    // because both comparisons are strict. For the same reason the earlier of two equal streams
    // stays.
    if (worst < 0)
      worst = static_cast<int>(i);
    const android::RTPStatistics& w = streams[static_cast<size_t>(worst)].stats;
    if (s.lost > w.lost || (s.lost == w.lost && s.late > w.late))
      worst = static_cast<int>(i);
  }
  return worst;
}

namespace {

// The average over the whole duration, silent stretches included; a zero duration gives 0 rather
// than a division by zero.
double rateOf(const CopyResult& copy) {
  return copy.durationS > 0 ? megabits(static_cast<double>(copy.bytes)) / copy.durationS : 0;
}

// Starts with its own comma so that callers can append it directly, and is empty when there is no
// worst stream.
std::string worstText(const std::vector<StreamFigures>& streams) {
  const int worst = worstStream(streams);
  if (worst < 0)
    return "";
  const StreamFigures& f = streams[static_cast<size_t>(worst)];
  return ", worst " + f.output + " (lost " + std::to_string(f.stats.lost) + ", late " +
         std::to_string(f.stats.late) + ")";
}

}  // namespace

void printStreamLine(FILE* to, const StreamFigures& f) {
  const android::RTPStatistics& s = f.stats;
  std::fprintf(to,
               "rtpts recv: %s: received %lld bytes in %.2f s (%.2f Mbit/s), packets %lld, lost "
               "%lld, reordered %lld, late %lld, duplicates %lld, invalid %lld, end: %s\n",
               f.output.c_str(), f.copy.bytes, f.copy.durationS, rateOf(f.copy),
               static_cast<long long>(s.totalPackets), static_cast<long long>(s.lost),
               static_cast<long long>(s.reordered), static_cast<long long>(s.late),
               static_cast<long long>(s.duplicates), static_cast<long long>(s.invalidPackets),
               copyEndName(f.copy.end));
}

// The rate divides the summed bytes by the longest duration: 10 MB in 10 s and 10 MB in 8 s count
// as 20 MB in 10 s.
void printTotalsLine(FILE* to, const std::vector<StreamFigures>& streams) {
  const android::RTPStatistics s = addedStatistics(streams);
  const CopyResult copy = addedCopies(streams);
  std::fprintf(to,
               "rtpts recv: %s: received %lld bytes in %.2f s (%.2f Mbit/s), packets %lld, lost "
               "%lld, reordered %lld, late %lld, duplicates %lld, invalid %lld%s\n",
               counted(static_cast<long long>(streams.size()), "stream", "streams").c_str(),
               copy.bytes, copy.durationS, rateOf(copy), static_cast<long long>(s.totalPackets),
               static_cast<long long>(s.lost), static_cast<long long>(s.reordered),
               static_cast<long long>(s.late), static_cast<long long>(s.duplicates),
               static_cast<long long>(s.invalidPackets), worstText(streams).c_str());
}

// Streams and totals both go through receiveFigures, so they share their keys; `url` and `output`
// are added per stream, `streams` and `worst` to the totals.
nlohmann::json streamsJson(const std::vector<StreamFigures>& streams) {
  nlohmann::json list = nlohmann::json::array();
  for (const StreamFigures& f : streams) {
    nlohmann::json one = receiveFigures(f.copy, f.stats);
    one["url"] = f.url;
    one["output"] = f.output;
    list.push_back(one);
  }
  CopyResult total = addedCopies(streams);
  nlohmann::json totals = receiveFigures(total, addedStatistics(streams));
  // Streams can end for different reasons, and the summed copy holds only a default here.
  totals.erase("end");
  totals["streams"] = streams.size();
  const int worst = worstStream(streams);
  totals["worst"] = worst < 0 ? nlohmann::json(nullptr)
                              : nlohmann::json(streams[static_cast<size_t>(worst)].output);
  // Each inner pair starts with a string, so the JSON library builds an object with two keys, not
  // an array.
  return {{"streams", list}, {"totals", totals}};
}

// Runs on the live figures during a capture, where runMultiRecv sets each stream's bytes to what
// its receiver has taken in, not what has been written.
std::string statusText(double elapsedS, const std::vector<StreamFigures>& streams) {
  const android::RTPStatistics s = addedStatistics(streams);
  const CopyResult copy = addedCopies(streams);
  char line[256];
  // MB is decimal here: 2,500,000 bytes show as 2.50.
  std::snprintf(line, sizeof line, "%7.1f s %9.2f MB  %s  lost %lld  late %lld  dup %lld", elapsedS,
                static_cast<double>(copy.bytes) / 1e6,
                counted(static_cast<long long>(streams.size()), "stream", "streams").c_str(),
                static_cast<long long>(s.lost), static_cast<long long>(s.late),
                static_cast<long long>(s.duplicates));
  // The worst stream's name is joined on outside the fixed buffer, so a long output path is not
  // cut at 256 bytes. Standing last, it is also the first part lost when printStatus trims the
  // line to the terminal.
  return line + worstText(streams);
}

}  // namespace rtpts
