// The invalid packets of a capture by cause, each line with what would take them, and as JSON.
#include "RefusalReport.h"

#include <string>

#include "Counted.h"

namespace rtpts {

namespace {

// "2659 packets with payload type 96; MPEG-TS is 33 (--payload-type 96 takes them)".
std::string payloadTypeText(const android::RTPStatistics& s, bool recvHints) {
  const long long n = s.invalidPayloadType;
  const long long common = s.refusedPayloadType;
  std::string text = counted(n, "packet", "packets");
  // A negative refusedPayloadType means there is no type to name (addRefusalFigures writes null
  // for it), so the text gives the count and a general phrase.
  if (common < 0) {
    text += " with another payload type";
  } else if (s.refusedPayloadTypeCount == n) {
    text += " with payload type " + std::to_string(common);
  } else {
    // Mixed types: with n = 10, common = 96 and refusedPayloadTypeCount = 7 the text reads "10
    // packets with other payload types, 7 of them 96".
    text += " with other payload types, " + std::to_string(s.refusedPayloadTypeCount) +
            " of them " + std::to_string(common);
  }
  text += s.payloadType == 33 ? "; MPEG-TS is 33"
                              : "; the receiver takes " + std::to_string(s.payloadType);
  // The hint needs a type to offer: without the check on common, a run with none would suggest
  // --payload-type -1.
  if (recvHints && common >= 0)
    text += " (--payload-type " + std::to_string(common) + " takes them)";
  return text;
}

}  // namespace

// Works in three steps: payload types first, as their text is built from the figures, then the
// causes with fixed wording from a table, then whatever neither of them accounts for. Causes with
// a count of zero print nothing.
void printRefusals(FILE* to, const char* command, const android::RTPStatistics& s, bool recvHints) {
  struct Cause {
    long long n;
    const char* one;
    const char* many;
    // Starts with its own space, and hint with its own "; ", because the format below joins count,
    // reason and hint with nothing between them.
    const char* why;
    const char* hint;  // what recv would do with them
  };
  const Cause causes[] = {
      {s.invalidHeader, "packet", "packets",
       " with a bad RTP header: not RTP version 2, or shorter than the header announces",
       "; -v shows which check failed"},
      {s.invalidForeignSsrc, "packet", "packets",
       " under another SSRC from the stream's sender: the receiver keeps to the SSRC it locked "
       "onto",
       "; --source-timeout lets a new one take over once that one falls silent"},
      {s.invalidRetransmissionSsrc, "packet", "packets",
       " under an odd SSRC that pairs with no stream: with --rist an odd SSRC carries the "
       "retransmissions of the even SSRC below it, so a stream sent under an odd SSRC is taken "
       "only once 16 of its packets came in sequence, and never beside another stream",
       "; the sender does not pair its SSRCs as RIST does: receive it without --rist, or have "
       "it send under an even SSRC"},
      {s.invalidTooLong, "packet", "packets",
       " too long to take: an RTP payload over 1316 bytes (7 TS packets), or a datagram or TCP "
       "frame over 65536 bytes",
       "; the sender must put at most 7 TS packets in each"},
      {s.invalidBareTs, "datagram", "datagrams", " of bare TS, not RTP",
       "; use udp:// or --format auto"},
      {s.invalidRtp, "datagram", "datagrams", " of RTP, not bare TS",
       "; use rtp:// or --format auto"},
      {s.invalidNotTs, "datagram", "datagrams",
       " with neither RTP carrying TS nor bare TS packets, or not in the framing the stream "
       "took",
       ""},
  };
  // Starts from the payload type count because that cause has no row in the table; left out, those
  // packets would be reported a second time in the remainder at the end.
  long long explained = s.invalidPayloadType;
  if (s.invalidPayloadType > 0)
    std::fprintf(to, "rtpts %s: ignored %s\n", command, payloadTypeText(s, recvHints).c_str());
  for (const Cause& cause : causes) {
    explained += cause.n;
    if (cause.n <= 0)
      continue;
    std::fprintf(to, "rtpts %s: ignored %s%s%s\n", command,
                 counted(cause.n, cause.one, cause.many).c_str(), cause.why,
                 recvHints ? cause.hint : "");
  }
  // Refusals with no cause of their own (a library that counts one more kind than these).
  if (s.invalidPackets > explained) {
    // With invalidPackets 10, of which 6 by payload type and 3 by header, explained is 9 and this
    // line reports the 1 left.
    std::fprintf(
        to,
        "rtpts %s: ignored %s: bad RTP header, payload type other than 33, another "
        "SSRC, or too long\n",
        command,
        counted(s.invalidPackets - explained, "invalid packet", "invalid packets").c_str());
  }
}

// Writes into the caller's object, so json must not be null, and a key already there is replaced.
// Unlike the printed lines, counts of zero are written too, so the keys are the same for every
// run.
void addRefusalFigures(nlohmann::json* json, const android::RTPStatistics& s) {
  (*json)["payload_type"] = s.payloadType;
  (*json)["invalid_header"] = s.invalidHeader;
  (*json)["invalid_payload_type"] = s.invalidPayloadType;
  (*json)["invalid_payload_type_seen"] =
      s.refusedPayloadType >= 0 ? nlohmann::json(s.refusedPayloadType) : nlohmann::json(nullptr);
  (*json)["invalid_foreign_ssrc"] = s.invalidForeignSsrc;
  (*json)["invalid_retransmission_ssrc"] = s.invalidRetransmissionSsrc;
  (*json)["invalid_too_long"] = s.invalidTooLong;
  (*json)["invalid_bare_ts"] = s.invalidBareTs;
  (*json)["invalid_rtp"] = s.invalidRtp;
  (*json)["invalid_not_ts"] = s.invalidNotTs;
}

}  // namespace rtpts
