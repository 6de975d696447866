// The gateway output's figures, as recv's summary says them and as its JSON gives them.
#include "GatewayReport.h"

namespace rtpts {

// With `warningsOnly` the first line is dropped but both trouble lines stay. Each of those prints
// only when its counter is above zero, so a clean run then prints nothing at all.
void printGatewaySummary(FILE* to, const GatewayFigures& g, bool warningsOnly) {
  if (!warningsOnly) {
    std::fprintf(to, "rtpts recv: sent on %lld datagrams (%lld bytes of TS) to %s", g.datagrams,
                 g.bytes, g.destination.c_str());
    // Both branches leave the line open; its newline comes with the held-back count below.
    if (g.rtp) {
      // The SSRC is padded to eight hex digits: 0x1a2b prints as 0x00001a2b.
      std::fprintf(to, " as RTP, ssrc 0x%08x, sequence %u to %u", static_cast<unsigned>(g.ssrc),
                   static_cast<unsigned>(g.firstSequence), static_cast<unsigned>(g.lastSequence));
    } else {
      std::fprintf(to, " as bare TS");
    }
    std::fprintf(to, "; %lld held back to bound bursts\n", g.heldBack);
  }
  if (g.failedDatagrams > 0) {
    std::fprintf(to, "rtpts recv: %lld datagrams could not be sent on (%s)\n", g.failedDatagrams,
                 g.lastFailure.c_str());
  }
  if (g.unalignedBytes > 0) {
    std::fprintf(to, "rtpts recv: %lld bytes were not whole TS packets and were not sent on\n",
                 g.unalignedBytes);
  }
}

nlohmann::json gatewayJson(const GatewayFigures& g, const GatewayOptions& options) {
  // A negative `ttl` and an empty `iface` become null, so both keys are always present; a ttl of 0
  // stays the number 0.
  nlohmann::json json = {
      {"destination", g.destination},
      {"format", g.rtp ? "rtp" : "raw"},
      {"datagrams", g.datagrams},
      {"bytes", g.bytes},
      {"unsent_datagrams", g.failedDatagrams},
      {"held_back", g.heldBack},
      {"unaligned_bytes", g.unalignedBytes},
      {"ttl", options.ttl >= 0 ? nlohmann::json(options.ttl) : nlohmann::json(nullptr)},
      {"interface",
       options.iface.empty() ? nlohmann::json(nullptr) : nlohmann::json(options.iface)},
  };
  // For bare TS these keys are absent, not null.
  if (g.rtp) {
    json["ssrc"] = g.ssrc;
    json["first_sequence"] = g.firstSequence;
    json["last_sequence"] = g.lastSequence;
  }
  return json;
}

}  // namespace rtpts
