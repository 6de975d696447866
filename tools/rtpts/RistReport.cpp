// The figures of a RIST send, as a person reads them and as JSON.
#include "RistReport.h"

namespace rtpts {

// Both functions turn one finished copy of the send's counters into output and change nothing: the
// first writes text for a person, the second builds a JSON object. The text leaves out what has
// nothing to tell, while the JSON keeps every key, so a program reading it can rely on a fixed
// set. A negative rttMs means no round trip was measured, and both handle it specially.
void printRistSendReport(FILE* to, const RistSendReport& r) {
  std::fprintf(to,
               "rtpts send: rist: %zu NACKs (%zu range, %zu generic) asked for %zu packets; "
               "%zu retransmitted, %zu no longer held\n",
               r.nacks, r.rangeNacks, r.genericNacks, r.requested, r.retransmitted, r.notHeld);
  // Printed only when something was refused, so an ordinary send stays at two lines.
  if (r.repeatsIgnored > 0 || r.rateRefused > 0) {
    std::fprintf(to,
                 "rtpts send: rist: refused %zu repeated requests (asked again in one NACK "
                 "datagram or soon after their retransmission) and %zu over the limit of %.0f "
                 "retransmissions a second\n",
                 r.repeatsIgnored, r.rateRefused, r.retransmitLimitPerS);
  }
  // No newline at the end here: the round trip may still join this line, and the last call closes
  // it.
  std::fprintf(to,
               "rtpts send: rist: from port %d, %zu first sendings lost on purpose, %zu sender "
               "reports, %zu RTCP datagrams taken, %zu refused, buffer %zu packets",
               r.localPort, r.firstSendingsDropped, r.reportsSent, r.rtcpReceived, r.rtcpRefused,
               r.bufferPackets);
  if (r.rttMs >= 0)
    std::fprintf(to, ", round trip %.1f ms", r.rttMs);
  std::fprintf(to, "\n");
}

nlohmann::json ristSendFigures(const RistSendOptions& options, const RistSendReport& r) {
  // Zero counts are written as they are, but an unmeasured round trip becomes null, so that -1 is
  // never taken for a time.
  return {
      {"buffer_ms", options.bufferMs},
      {"buffer_packets", r.bufferPackets},
      {"local_port", r.localPort},
      {"nacks_received", r.nacks},
      {"range_nacks", r.rangeNacks},
      {"generic_nacks", r.genericNacks},
      {"packets_requested", r.requested},
      {"packets_retransmitted", r.retransmitted},
      {"requests_not_held", r.notHeld},
      {"first_sendings_dropped", r.firstSendingsDropped},
      {"sender_reports", r.reportsSent},
      {"rtcp_received", r.rtcpReceived},
      {"rtcp_refused", r.rtcpRefused},
      {"rtt_ms", r.rttMs >= 0 ? nlohmann::json(r.rttMs) : nlohmann::json(nullptr)},
      {"requests_repeated", r.repeatsIgnored},
      {"retransmissions_refused", r.rateRefused},
      {"retransmit_limit_per_s", r.retransmitLimitPerS},
      {"max_lookups_per_datagram", r.maxLookupsPerDatagram},
      {"max_retransmissions_per_datagram", r.maxAnswersPerDatagram},
      {"no_rtcp_warning", r.noRtcpWarned},
  };
}

}  // namespace rtpts
