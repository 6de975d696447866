// The figures of a capture and of a send, as a person reads them and as JSON.
#include "Report.h"

#include <cstring>
#include <string>

#include "Command.h"
#include "Counted.h"
#include "HostReport.h"
#include "RTPDataSource.h"
#include "RefusalReport.h"
#include "RistReport.h"

namespace rtpts {

namespace {

// From the first arrival of stream data to the last; 0 before any.
double flowSeconds(const CopyResult& copy) {
  // A negative firstDataS marks a run without data. Data that came at one instant also gives 0,
  // since first and last are then equal, so callers must check the result before they divide by
  // it. With firstDataS 2.5 and lastDataS 12.5 the result is 10.
  return copy.firstDataS >= 0 ? copy.lastDataS - copy.firstDataS : 0;
}


// One line per kind of packet the receiver set aside, only for those that happened, each with
// the reason; `recvHints` names the recv option that changes it. `warningsOnly` keeps the kinds
// that the sender did send, in order and on time, and the receiver still left out.
void printIgnored(FILE* to,
                  const char* command,
                  const android::RTPStatistics& s,
                  GapWait wait,
                  bool recvHints,
                  bool warningsOnly) {
  // One row of the table below. A row's hint carries its own "; " and is printed only with
  // recvHints, so the reason has to read as a whole without it.
  struct Line {
    long long n;
    const char* one;
    const char* many;
    const char* why;
    const char* hint;
    // Off unless a row sets it, so a new row stays out of quiet runs by default. A row belongs to
    // the warnings when it stands for stream data that is missing through this side's doing.
    bool warning = false;
  };
  // How long a gap waits is set by the mode the receiver ran in.
  const char* lateHint = wait == GapWait::FEC           ? "; a longer --fec-max-wait waits longer"
                         : wait == GapWait::RIST_BUFFER ? "; a longer --buffer waits longer"
                         : wait == GapWait::PATH_WINDOW
                             ? "; a longer --path-window waits longer"
                             : "; a longer --reorder-timeout waits longer";
  // Replays and second senders are counted among the foreign senders too: each is said once.
  const long long otherForeign = s.foreignSenderPackets - s.secondSenderPackets - s.replayedPackets;
  // The rows must not count a packet twice, which is why the last foreign row takes otherForeign:
  // with foreignSenderPackets 12, secondSenderPackets 3 and replayedPackets 4 it shows 5, and the
  // three rows add up to the 12 again.
  const Line lines[] = {
      {s.disallowedSourceDatagrams, "datagram", "datagrams",
       "from senders not allowed: only the --allow-source senders may send the stream", ""},
      {s.secondSenderPackets, "packet", "packets",
       "from a second sender while the first was still live", ""},
      {s.replayedPackets, "replayed packet", "replayed packets",
       ": copies of packets already received, from another sender; a replay never takes over",
       ""},
      {otherForeign, "datagram", "datagrams",
       "from other senders: the stream comes from the sender it locked onto",
       "; --source-timeout lets a new one take over once that one falls silent"},
      {s.unjoinedSourceDatagrams, "datagram", "datagrams",
       "from sources not joined: source-specific reception takes only the URL's sources", ""},
      {s.probationDiscards, "packet", "packets",
       "from a source that never locked: a new source needs 2 packets in sequence", ""},
      {s.sequenceJumps, "packet", "packets", "after sequence jumps that no next packet confirmed",
       ""},
      {s.late, "late packet", "late packets", ": they arrived after their gap had been given up",
       lateHint},
      {s.duplicates, "duplicate packet", "duplicate packets",
       ": copies of packets already received", ""},
      {s.overwriteDiscards, "packet", "packets",
       "because the reader fell behind: the ring was full of unread bytes",
       "; a larger --cache-size holds more", true},
  };
  for (const Line& line : lines) {
    // Testing for <= 0 rather than == 0 also drops otherForeign when its subtraction comes out
    // negative.
    if (line.n <= 0 || (warningsOnly && !line.warning))
      continue;
    // A reason that starts with a colon follows the count directly.
    std::fprintf(to, "rtpts %s: ignored %s%s%s%s\n", command,
                 counted(line.n, line.one, line.many).c_str(), line.why[0] == ':' ? "" : " ",
                 line.why, recvHints ? line.hint : "");
  }
  // Invalid packets, one line per cause.
  if (!warningsOnly)
    printRefusals(to, command, s, recvHints);
  // Kept out of the table because these are events the receiver followed, not packets it ignored,
  // so the wording differs. As no bytes are reported missing by it, quiet runs leave it out.
  if (s.sourceChanges > 0 && !warningsOnly) {
    std::fprintf(
        to, "rtpts %s: followed %s: a new sender took over once the one before had fallen silent\n",
        command, counted(s.sourceChanges, "source change", "source changes").c_str());
  }
}

// How much was written, over the time the stream's data flowed (from its first arrival to its
// last): neither a wait for the sender nor the idle timeout waters the rate down.
void printReceivedLine(FILE* to, const char* command, const CopyResult& copy) {
  const double flowS = flowSeconds(copy);
  // snprintf cuts a text that does not fit and still terminates it, so extreme figures shorten the
  // line instead of overrunning the buffer.
  char rate[80];
  // Guards the division: flowS is 0 both when nothing came and when everything came at one
  // instant.
  if (flowS > 0) {
    std::snprintf(rate, sizeof rate, "%.2f Mbit/s over the %.2f s data flowed",
                  megabits(static_cast<double>(copy.bytes)) / flowS, flowS);
  } else {
    // Data in one burst, or none: the whole run is all there is to rate it by.
    std::snprintf(
        rate, sizeof rate, "%.2f Mbit/s",
        copy.durationS > 0 ? megabits(static_cast<double>(copy.bytes)) / copy.durationS : 0);
  }
  // Two times can appear in this line: durationS is the whole run, while the one inside rate is
  // the flow. A run of 25 s whose data flowed for 10 s shows both, and its rate is taken over the
  // 10.
  std::fprintf(to, "rtpts %s: received %lld bytes in %.2f s (%s), end: %s\n", command, copy.bytes,
               copy.durationS, rate, copyEndName(copy.end));
}

// Bare TS has no RTP header: no packets to count or interarrival jitter of RTP timestamps; the
// datagrams and the TS packets they carried are what there is.
void printRawTsCounts(FILE* to, const char* command, const android::RTPStatistics& s) {
  // The TS packets are not counted by the receiver but derived from the bytes, at 188 bytes each:
  // 1316 bytes give 7, and a remainder shorter than a packet is dropped.
  std::fprintf(
      to,
      "rtpts %s: raw TS: datagrams %lld, TS packets %lld, invalid %lld, foreign sender "
      "%lld, source changes %lld\n",
      command, static_cast<long long>(s.rawTsDatagrams),
      static_cast<long long>(s.bytesReceived / 188), static_cast<long long>(s.invalidPackets),
      static_cast<long long>(s.foreignSenderPackets), static_cast<long long>(s.sourceChanges));
}

// The JSON's side of the two above: the time data flowed and its rate (null before any), and
// for bare TS the TS packets, with no jitter.
void addFlowFigures(nlohmann::json* figures,
                    const CopyResult& copy,
                    const android::RTPStatistics& s) {
  // The two figures turn null under different conditions. Data in a single instant gives data_s 0
  // but mbit_s null, since there is no time to divide by; the printed line falls back to the whole
  // run there, the JSON does not.
  const double flowS = flowSeconds(copy);
  (*figures)["data_s"] = copy.firstDataS >= 0 ? nlohmann::json(flowS) : nlohmann::json(nullptr);
  (*figures)["mbit_s"] = flowS > 0
                             ? nlohmann::json(megabits(static_cast<double>(copy.bytes)) / flowS)
                             : nlohmann::json(nullptr);
  // Needs the object receiveFigures has already filled: the assignments replace its two jitter
  // numbers with null, so that a reader can tell "no jitter to measure" from a jitter of 0. The
  // key ts_packets exists for this framing alone.
  if (s.framing == android::RTP_FRAMING_RAW_TS) {
    (*figures)["ts_packets"] = s.bytesReceived / 188;
    (*figures)["jitter_ms"] = nullptr;
    (*figures)["max_jitter_ms"] = nullptr;
  }
}

// Recovery mode's figures, once it has asked for or been sent anything.
void printRecoverySummary(FILE* to, const char* command, const android::RTPStatistics& s) {
  // Either figure is enough to print the summary, so retransmissions that arrive without having
  // been asked for still show up.
  if (s.nackedPackets == 0 && s.retransmissionsReceived == 0) return;
  // One NACK can ask for several packets, hence the two separate counts. The round trip is kept in
  // microseconds: 12500 prints as 12.5 ms. One that is 0 prints as 0.0 here, where receiveFigures
  // writes null.
  std::fprintf(to,
               "rtpts %s: recovered %lld, residual lost %lld; asked for %lld packets in %lld "
               "NACKs, retransmissions %lld (duplicate %lld, late %lld), round trip %.1f ms\n",
               command, static_cast<long long>(s.recoveredPackets),
               static_cast<long long>(s.residualLost), static_cast<long long>(s.nackedPackets),
               static_cast<long long>(s.nackPacketsSent),
               static_cast<long long>(s.retransmissionsReceived),
               static_cast<long long>(s.retransmissionsDuplicate),
               static_cast<long long>(s.retransmissionsLate), static_cast<double>(s.rttUs) / 1000.0);
  if (s.recoveryOverflowGaps > 0) {
    std::fprintf(to,
                 "rtpts %s: %lld gaps were given up early: the recovery queue was full\n",
                 command, static_cast<long long>(s.recoveryOverflowGaps));
  }
}

// FEC's figures, once any FEC came.
void printFecSummary(FILE* to, const char* command, const android::RTPStatistics& s) {
  if (s.fecPacketsReceived == 0) return;
  // The rebuilt total is the sum of the two directions: 5 by column and 2 by row print as 7. It
  // does not include the packets counted as unrecoverable, which have their own figure.
  std::fprintf(to,
               "rtpts %s: FEC matrix %lldx%lld: rebuilt %lld packets (%lld by column, %lld by "
               "row), unrecoverable %lld; FEC packets %lld (invalid %lld)\n",
               command, static_cast<long long>(s.fecColumns), static_cast<long long>(s.fecRows),
               static_cast<long long>(s.fecRecoveredByColumn + s.fecRecoveredByRow),
               static_cast<long long>(s.fecRecoveredByColumn),
               static_cast<long long>(s.fecRecoveredByRow),
               static_cast<long long>(s.fecUnrecoverable),
               static_cast<long long>(s.fecPacketsReceived),
               static_cast<long long>(s.fecPacketsInvalid));
}

// The summary's "out of order": packets that came after the receiver had passed their place,
// copies left out (they are all in "duplicates"). The library's outOfOrderPackets counts the
// copies of delivered packets too; what it holds besides them are the late packets that came
// by the network, so this is `late` less the late retransmissions.
long long outOfOrderWithoutCopies(const android::RTPStatistics& s) {
  // Both counts are made signed before the subtraction, so a smaller first one gives a negative
  // number rather than wrapping round to a huge one. With late 9 and retransmissionsLate 4 the
  // result is 5.
  const long long n =
      static_cast<long long>(s.late) - static_cast<long long>(s.retransmissionsLate);
  // Clamped so that the summary and the JSON cannot show a negative count of packets.
  return n > 0 ? n : 0;
}

}  // namespace

// Unlike the printed summary, this leaves nothing out for being zero. Both counts of late arrivals
// are here: out_of_order is the library's own, copies included, and out_of_order_without_copies is
// the one the printed line shows, so the two may differ for the same run.
nlohmann::json receiveFigures(const CopyResult& copy, const android::RTPStatistics& s) {
  // nlohmann::json makes an object of this list because each entry is a pair that starts with a
  // string. A single entry of another shape would turn the whole into an array, and the helpers
  // below, which assign by key, would throw.
  nlohmann::json figures = {
      {"bytes", copy.bytes},
      {"skipped_bytes", copy.skippedBytes},
      {"packets", s.totalPackets},
      {"lost", s.lost},
      {"reordered", s.reordered},
      {"late", s.late},
      {"duplicates", s.duplicates},
      {"out_of_order", s.outOfOrderPackets},
      {"invalid", s.invalidPackets},
      {"foreign_sender", s.foreignSenderPackets},
      {"second_sender", s.secondSenderPackets},
      {"replayed", s.replayedPackets},
      {"disallowed_source", s.disallowedSourceDatagrams},
      {"probation_discards", s.probationDiscards},
      {"sequence_jumps", s.sequenceJumps},
      {"source_changes", s.sourceChanges},
      {"overwrite_discards", s.overwriteDiscards},
      {"datagrams", s.datagramsReceived},
      {"empty_datagrams", s.emptyDatagrams},
      {"reorder_timeout_flushes", s.reorderTimeoutFlushes},
      {"stream_bytes", s.bytesReceived},
      {"ring_capacity", s.ringCapacity},
      {"socket_receive_buffer", s.socketReceiveBuffer},
      {"tcp_accept_timeouts", s.tcpAcceptTimeouts},
      {"jitter_ms", static_cast<double>(s.jitterUs) / 1000.0},
      {"max_jitter_ms", static_cast<double>(s.maxJitterUs) / 1000.0},
      {"recovered_packets", s.recoveredPackets},
      {"nacks_sent", s.nackedPackets},
      {"nack_packets_sent", s.nackPacketsSent},
      {"retransmissions", s.retransmissionsReceived},
      {"retransmissions_duplicate", s.retransmissionsDuplicate},
      {"retransmissions_late", s.retransmissionsLate},
      {"residual_lost", s.residualLost},
      {"rtt_ms", s.rttUs != 0 ? nlohmann::json(static_cast<double>(s.rttUs) / 1000.0)
                              : nlohmann::json(nullptr)},
      {"recovery_buffer_fill", s.recoveryBufferFill},
      {"recovery_overflow_gaps", s.recoveryOverflowGaps},
      {"sender_rtcp_packets", s.senderRtcpPackets},
      {"recovery_queue_packets", s.recoveryQueueSlots},
      {"packet_rate", s.measuredPacketRate},
      {"longest_gap_wait_ms", static_cast<double>(s.recoveryLongestWaitUs) / 1000.0},
      {"fec_packets", s.fecPacketsReceived},
      {"fec_invalid", s.fecPacketsInvalid},
      {"fec_recovered_column", s.fecRecoveredByColumn},
      {"fec_recovered_row", s.fecRecoveredByRow},
      {"fec_unrecoverable", s.fecUnrecoverable},
      {"fec_matrix",
       s.fecColumns != 0 || s.fecRows != 0
           ? nlohmann::json(std::to_string(s.fecColumns) + "x" + std::to_string(s.fecRows))
           : nlohmann::json(nullptr)},
      {"duration_s", copy.durationS},
      {"end", copyEndName(copy.end)},
      {"out_of_order_without_copies", outOfOrderWithoutCopies(s)},
  };
  // The three helpers add their keys to the object built above, through a pointer, so they have to
  // come after it.
  addHostFigures(&figures, s);
  addRefusalFigures(&figures, s);
  addFlowFigures(&figures, copy, s);
  return figures;
}

void printPathSummary(FILE* to,
                      const char* command,
                      const android::RTPStatistics& s,
                      const std::vector<std::string>& names) {
  if (s.pathCount < 2)
    return;
  // The second bound caps the lines at RTP_MAX_PATHS whatever pathCount says; pathFigures keeps
  // the same pair of bounds.
  for (long long i = 0; i < s.pathCount && i < android::RTP_MAX_PATHS; ++i) {
    const android::RTPPathStatistics& p = s.paths[i];
    // names is matched to s.paths by position. A list shorter than the paths leaves the name
    // empty, as in "path 3 ()", instead of reading past its end.
    const std::string name = static_cast<size_t>(i) < names.size() ? names[i] : "";
    std::string state;
    // A negative silentUs means that the path has received nothing at all. From one second on the
    // silence is said in whole milliseconds, so 2500000 gives ", silent for 2500 ms"; a shorter
    // one is left unsaid, as gaps that small are no news.
    if (p.silentUs < 0)
      state = ", nothing received";
    else if (p.silentUs >= 1000000)
      state = ", silent for " + std::to_string(p.silentUs / 1000) + " ms";
    // Appended to the state rather than set, so a path that has fallen silent and also had packets
    // kept out shows both.
    if (p.numberingRefused != 0)
      state +=
          ", " + std::to_string(p.numberingRefused) + " kept out (numbered far from the stream)";
    // Paths are numbered from 1 for the reader, so "path 1" is s.paths[0], the primary. The state
    // comes last and brings its own comma, which lets an active path end the line cleanly with an
    // empty text.
    std::fprintf(to,
                 "rtpts %s: path %lld (%s): %lld packets, %lld first, %lld path duplicates, lost "
                 "%lld on this path (the others supplied them), skew %.1f ms%s\n",
                 command, i + 1, name.c_str(), static_cast<long long>(p.packets),
                 static_cast<long long>(p.firstArrivals), static_cast<long long>(p.pathDuplicates),
                 static_cast<long long>(p.lostOnPath), static_cast<double>(p.skewUs) / 1000.0,
                 state.c_str());
  }
}

// There is no minimum number of paths here, unlike in printPathSummary: a pathCount of 1 gives an
// array of one entry and 0 gives an empty array, not null.
nlohmann::json pathFigures(const android::RTPStatistics& s, const std::vector<std::string>& urls) {
  nlohmann::json paths = nlohmann::json::array();
  for (long long i = 0; i < s.pathCount && i < android::RTP_MAX_PATHS; ++i) {
    const android::RTPPathStatistics& p = s.paths[i];
    // silent_ms is null when nothing was received on the path; otherwise each silence is given,
    // however short, without the one second threshold of the printed line. 400000 microseconds
    // become 400.0.
    paths.push_back({
        {"url", static_cast<size_t>(i) < urls.size() ? urls[i] : ""},
        {"packets", p.packets},
        {"first_arrivals", p.firstArrivals},
        {"path_duplicates", p.pathDuplicates},
        {"lost_on_path", p.lostOnPath},
        {"skew_ms", static_cast<double>(p.skewUs) / 1000.0},
        {"silent_ms", p.silentUs < 0 ? nlohmann::json(nullptr)
                                     : nlohmann::json(static_cast<double>(p.silentUs) / 1000.0)},
        {"numbering_refused", p.numberingRefused},
    });
  }
  return paths;
}

// Prints from the general to the particular: what was received, the packet counts, recovery and
// FEC, then what was left out. With warningsOnly the first groups are skipped, and what can remain
// is the host's drops, the packets discarded for a full ring, the overwritten bytes and a receiver
// that did not stop.
void printReceiveSummary(FILE* to,
                         const char* command,
                         const CopyResult& copy,
                         const android::RTPStatistics& s,
                         GapWait wait,
                         bool warningsOnly) {
  if (!warningsOnly) {
    printReceivedLine(to, command, copy);
  }
  // The framing picks the counts that make sense. The branch after this one has to test
  // warningsOnly again, because a quiet run also fails this condition and would otherwise print
  // the RTP counts.
  if (!warningsOnly && s.framing == android::RTP_FRAMING_RAW_TS) {
    printRawTsCounts(to, command, s);
  } else if (!warningsOnly) {
    // The out of order figure is taken without copies, as those already stand under duplicates in
    // the same line.
    std::fprintf(
        to,
        "rtpts %s: packets %lld, lost %lld, reordered %lld, late %lld, duplicates %lld, out "
        "of order %lld, invalid %lld, foreign sender %lld, source changes %lld\n",
        command, static_cast<long long>(s.totalPackets), static_cast<long long>(s.lost),
        static_cast<long long>(s.reordered), static_cast<long long>(s.late),
        static_cast<long long>(s.duplicates), outOfOrderWithoutCopies(s),
        static_cast<long long>(s.invalidPackets), static_cast<long long>(s.foreignSenderPackets),
        static_cast<long long>(s.sourceChanges));
    // Kept in microseconds and shown with three decimals, so nothing is rounded away: 1250 prints
    // as 1.250 ms.
    std::fprintf(to, "rtpts %s: jitter %.3f ms, at most %.3f ms (RFC 3550 interarrival jitter)\n",
                 command, static_cast<double>(s.jitterUs) / 1000.0,
                 static_cast<double>(s.maxJitterUs) / 1000.0);
  }
  // Both return without a word when their mechanism saw no traffic, so the mode the receiver ran
  // in need not be known here.
  if (!warningsOnly) {
    printRecoverySummary(to, command, s);
    printFecSummary(to, command, s);
  }
  // Bare TS has no sequence numbers: the loss is what the continuity counters suggest.
  if (!warningsOnly && s.framing == android::RTP_FRAMING_RAW_TS) {
    // The figure can only be "about": a continuity counter has 4 bits and repeats after 16 packets
    // of a PID, so a loss of exactly 16 in a row leaves no trace, and one of 17 looks like 1.
    std::fprintf(to,
                 "rtpts %s: raw TS over UDP: about %lld TS packets lost, estimated from "
                 "continuity counters\n",
                 command, static_cast<long long>(s.ccErrorsEstimatedLost));
  }
  // A warning too: the sender sent these, and this host left them out.
  printHostDrops(to, command, s, std::strcmp(command, "recv") == 0);
  // Hints name recv's options, so they are passed on only when the command is exactly "recv"; any
  // other command gets the reasons alone. warningsOnly goes along instead of skipping the call,
  // because one row of that table is itself a warning.
  printIgnored(to, command, s, wait, std::strcmp(command, "recv") == 0, warningsOnly);
  // Warnings, shown even when quiet: bytes the receiver took in that are not in the output.
  if (copy.skippedBytes > 0) {
    // Not the same loss as the overwrite discards above: those packets were ignored because the
    // ring was full of unread bytes, while these bytes had been in the ring and were replaced
    // before the reader got to them.
    std::fprintf(to,
                 "rtpts %s: %lld bytes were overwritten in the ring before they could be read; "
                 "a larger --cache-size keeps them\n",
                 command, copy.skippedBytes);
  }
  if (copy.stopTimedOut) {
    std::fprintf(to,
                 "rtpts %s: the receiver did not stop in time; packets it still held are not in "
                 "the output\n",
                 command);
  }
}

namespace {

// host:port of one of several destinations, as destination() gives the first.
std::string pathDestination(const SendPath& path) {
  // A temporary SendOptions carries the path's host and port so that destination() does the
  // formatting for the first and the further destinations alike; its other fields keep their
  // defaults.
  SendOptions one;
  one.host = path.host;
  one.port = path.port;
  return destination(one);
}

}  // namespace

void printSendReport(FILE* to, const SendOptions& options, const SendReport& r) {
  // tcp is tested first, so it decides the word even if rawTs is set as well.
  const char* transport = options.tcp ? "tcp" : options.rawTs ? "udp (raw TS)" : "udp";
  // A send that took no measurable time is rated 0 instead of dividing by zero.
  double rate = r.durationS > 0 ? megabits(static_cast<double>(r.bytes)) / r.durationS : 0;
  std::fprintf(
      to,
      "rtpts send: sent %zu of %zu packets (%llu bytes) to %s over %s in %.2f s (%.2f Mbit/s)%s\n",
      r.sent, r.packets, static_cast<unsigned long long>(r.bytes), destination(options).c_str(),
      transport, r.durationS, rate, r.stopped ? ", interrupted" : "");
  // Printed even when nothing was impaired, since it also carries the first sequence number and
  // the SSRC, by which the stream can be found in a capture. The SSRC is padded to eight hex
  // digits: 42 prints as 0x0000002a.
  std::fprintf(to,
               "rtpts send: impaired: %zu dropped, %zu reordered, %zu duplicated; first sequence "
               "%u, ssrc 0x%08x\n",
               r.impairments.dropped, r.impairments.reordered, r.impairments.duplicated,
               static_cast<unsigned>(r.firstSequence), static_cast<unsigned>(r.ssrc));
  if (options.rist.enabled) printRistSendReport(to, r.rist);
  // options.paths and r.paths belong together by position: entry k of one says what was asked for,
  // entry k of the other what happened. Bounding by both ends the loop at the shorter. When
  // options.paths is empty no line is printed here.
  for (size_t k = 0; k < options.paths.size() && k < r.paths.size(); k++) {
    const SendPath& path = options.paths[k];
    const SendPathReport& figures = r.paths[k];
    // The counts come from the report but the delay from the options: it is the delay asked for,
    // not one measured. Datagrams that left before it was over are what the note at the end tells
    // of.
    std::fprintf(to,
                 "rtpts send: destination %zu, %s: %zu datagrams, %zu dropped on this path, "
                 "delay %g ms%s\n",
                 k + 1, pathDestination(path).c_str(), figures.datagrams, figures.dropped,
                 path.delayMs, figures.early > 0 ? " (queue full: some went out early)" : "");
  }
  // Pushes the text out now, as a pipe or a file is buffered and would otherwise hold it back
  // until later output or the exit.
  std::fflush(to);
}

namespace {

// Pairs options and report by position, as printSendReport does, so the entries here come in the
// order of its lines, and "destination 1" there is the first element of this array.
nlohmann::json destinationFigures(const SendOptions& options, const SendReport& r) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t k = 0; k < options.paths.size() && k < r.paths.size(); k++) {
    const SendPath& path = options.paths[k];
    const SendPathReport& figures = r.paths[k];
    // dropped is the count and dropped_packets the list of which ones. iface falls back to the
    // interface of the whole send when the path names none of its own, so an empty text means that
    // neither was set.
    list.push_back({
        {"to", pathDestination(path)},
        {"datagrams", figures.datagrams},
        {"wire_bytes", figures.wireBytes},
        {"dropped", figures.dropped},
        {"dropped_packets", figures.droppedIndices},
        {"loss_percent", path.lossPercent},
        {"delay_ms", path.delayMs},
        {"sent_early", figures.early},
        {"unsent", figures.unsent},
        {"iface", path.interfaceName.empty() ? options.interfaceName : path.interfaceName},
    });
  }
  return list;
}

}  // namespace

nlohmann::json sendFigures(const SendOptions& options, const SendReport& r) {
  // Here transport is "udp" for bare TS too and format tells it from RTP, where the printed report
  // puts both into one word. first_skipped_at is null when firstSkippedAt is negative, since 0 is
  // a real position: the very start of the input.
  nlohmann::json figures = {
      {"packets", r.packets},
      {"datagrams", r.datagrams},
      {"bytes", r.bytes},
      {"wire_bytes", r.wireBytes},
      {"dropped", r.impairments.dropped},
      {"dropped_bytes", r.droppedBytes},
      {"dropped_packets", r.impairments.droppedIndices},
      {"reordered", r.impairments.reordered},
      {"duplicated", r.impairments.duplicated},
      {"swapped", r.impairments.swapped},
      {"first_sequence", r.firstSequence},
      {"ssrc", r.ssrc},
      {"duration_s", r.durationS},
      {"paced_by_pcr", r.pacedByPCR},
      {"interrupted", r.stopped},
      {"transport", options.tcp ? "tcp" : "udp"},
      {"format", options.rawTs ? "raw" : "rtp"},
      {"skipped_damaged_packets", r.input.damagedPackets},
      {"skipped_damaged_bytes", r.input.damagedBytes},
      {"skipped_trailing_bytes", r.input.trailingBytes},
      {"first_skipped_at", r.input.firstSkippedAt >= 0 ? nlohmann::json(r.input.firstSkippedAt)
                                                       : nlohmann::json(nullptr)},
  };
  // The keys rist and destinations exist only when those features were used, so a reader of the
  // JSON must test for them rather than expect null.
  if (options.rist.enabled) figures["rist"] = ristSendFigures(options.rist, r.rist);
  if (!options.paths.empty())
    figures["destinations"] = destinationFigures(options, r);
  return figures;
}

}  // namespace rtpts
