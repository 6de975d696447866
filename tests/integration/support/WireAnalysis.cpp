// Reading captured RTP datagrams back.
#include "WireAnalysis.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace peers {

namespace {

// Decodes captured datagrams into header views and builds on those for statistics and for the
// carried stream. Parsing checks every length before reading behind it, so the later steps can use
// the payload offsets directly. The summary also demands whole transport packets, while the stream
// extraction takes the payload of anything that parses as RTP. A TCP recording is first cut into
// the same datagram type, so both transports go through the same analysis.
constexpr size_t kRtpFixedHeader = 12;
constexpr uint8_t kTsSyncByte = 0x47;

uint16_t readBigEndian16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t readBigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// An empty payload doesn't count. 1316 bytes pass when the sync byte stands at each of the seven
// multiples of 188.
bool isWholeTsPackets(const uint8_t* p, size_t length) {
  if (length == 0 || length % kTsPacketSize != 0) return false;
  for (size_t i = 0; i < length; i += kTsPacketSize) {
    if (p[i] != kTsSyncByte) return false;
  }
  return true;
}

}  // namespace

// The view is filled only after all checks have passed, so a failed parse leaves it unchanged.
bool parseRtp(const std::vector<uint8_t>& d, RtpView* view, std::string* why) {
  if (d.size() < kRtpFixedHeader) {
    *why = "shorter than the fixed header";
    return false;
  }
  if ((d[0] >> 6) != 2) {
    *why = "version is not 2";
    return false;
  }
  // The low four bits count 4-byte CSRC entries: with two of them the header ends at 12 + 8 = 20.
  size_t offset = kRtpFixedHeader + 4u * (d[0] & 0x0f);
  if (d.size() < offset) {
    *why = "CSRC list runs past the end";
    return false;
  }
  if (d[0] & 0x10) {
    if (d.size() < offset + 4) {
      *why = "extension header runs past the end";
      return false;
    }
    // The length counts 32-bit words after the extension's own 4-byte header, so a value of 2
    // advances the offset by 12.
    size_t words = readBigEndian16(&d[offset + 2]);
    offset += 4 + 4 * words;
    if (d.size() < offset) {
      *why = "extension runs past the end";
      return false;
    }
  }
  size_t end = d.size();
  if (d[0] & 0x20) {
    // The last byte gives the padding length and counts itself, so 0 is invalid. Comparing with
    // the bytes left after the header keeps the payload length from going below zero.
    size_t padding = d.back();
    if (padding == 0 || end - offset < padding) {
      *why = "bad padding length";
      return false;
    }
    end -= padding;
  }
  view->payloadType = d[1] & 0x7f;
  view->marker = (d[1] & 0x80) != 0;
  view->sequence = readBigEndian16(&d[2]);
  view->timestamp = readBigEndian32(&d[4]);
  view->ssrc = readBigEndian32(&d[8]);
  view->payloadOffset = offset;
  view->payloadLength = end - offset;
  return true;
}

size_t WireSummary::datagramsOfOtherSize(size_t size) const {
  size_t n = 0;
  for (const auto& entry : sizes) {
    if (entry.first != size) n += entry.second;
  }
  return n;
}

std::string WireSummary::describe() const {
  std::ostringstream out;
  out << datagrams << " datagrams (";
  bool first = true;
  // The map is sorted by size, so the reverse walk prints the largest datagrams first.
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
    out << (first ? "" : ", ") << it->second << " x " << it->first << " B";
    first = false;
  }
  out << "), " << payloadBytes << " payload bytes = " << tsPackets() << " TS packets; pt";
  for (const auto& entry : payloadTypes) out << ' ' << entry.first;
  // std::hex stays in force on the stream, so it is switched back before the decimal counts.
  out << ", ssrc 0x" << std::hex << ssrc << std::dec << " (" << ssrcCount << " in all), first seq "
      << firstSequence << ", " << sequenceGaps << " seq gaps, timestamp changed "
      << timestampChanges << " times (" << timestampBackSteps << " backwards), " << malformed
      << " malformed";
  return out.str();
}

// A malformed datagram counts in datagrams and sizes but in none of the RTP figures. ssrc and
// firstSequence come from the first well-formed datagram.
WireSummary summarizeWire(const std::vector<CapturedDatagram>& datagrams) {
  WireSummary s;
  std::set<uint32_t> ssrcs;
  bool havePrevious = false;
  RtpView previous;
  for (const CapturedDatagram& d : datagrams) {
    ++s.datagrams;
    ++s.sizes[d.bytes.size()];
    RtpView v;
    std::string why;
    if (!parseRtp(d.bytes, &v, &why) ||
        !isWholeTsPackets(d.bytes.data() + v.payloadOffset, v.payloadLength)) {
      ++s.malformed;
      continue;
    }
    ++s.payloadTypes[v.payloadType];
    ssrcs.insert(v.ssrc);
    s.payloadBytes += v.payloadLength;
    if (!havePrevious) {
      s.firstSequence = v.sequence;
      s.ssrc = v.ssrc;
    } else {
      // The cast brings the difference back to 16 bits, so 65535 followed by 0 is a step of 1. A
      // duplicate or reordered packet counts as a gap as well, and a run of lost packets counts
      // once.
      if (static_cast<uint16_t>(v.sequence - previous.sequence) != 1) ++s.sequenceGaps;
      if (v.timestamp != previous.timestamp) ++s.timestampChanges;
      // Serial-number order: a step of more than half the range is a step back.
      if (v.timestamp - previous.timestamp > 0x80000000u) ++s.timestampBackSteps;
    }
    // Only well-formed datagrams get here, so a malformed one between two others shows up as a
    // sequence gap too.
    previous = v;
    havePrevious = true;
  }
  s.ssrcCount = ssrcs.size();
  return s;
}

// Payloads are joined in capture order, without sorting by sequence number or dropping duplicates.
// Datagrams that don't parse are skipped.
std::vector<uint8_t> sentTransportStream(const std::vector<CapturedDatagram>& datagrams) {
  std::vector<uint8_t> stream;
  for (const CapturedDatagram& d : datagrams) {
    RtpView v;
    std::string why;
    if (!parseRtp(d.bytes, &v, &why)) continue;
    const auto begin = d.bytes.begin() + static_cast<std::ptrdiff_t>(v.payloadOffset);
    stream.insert(stream.end(), begin, begin + static_cast<std::ptrdiff_t>(v.payloadLength));
  }
  return stream;
}

std::vector<CapturedDatagram> splitRfc4571(const std::vector<uint8_t>& stream, size_t* leftover) {
  std::vector<CapturedDatagram> packets;
  size_t pos = 0;
  // pos never passes the end, so the subtraction can't wrap.
  while (stream.size() - pos >= 2) {
    size_t length = readBigEndian16(&stream[pos]);
    // Leaves pos at the length field, so the prefix is part of the leftover: 00 02 AA BB 00 05 CC
    // gives one packet of two bytes and a leftover of 3.
    if (stream.size() - pos - 2 < length) break;
    const auto begin = stream.begin() + static_cast<std::ptrdiff_t>(pos + 2);
    // A byte stream carries no arrival times, so the time is left at the clock's epoch and can't
    // be used for pacing checks.
    packets.push_back({std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(length)),
                       std::chrono::steady_clock::time_point()});
    pos += 2 + length;
  }
  *leftover = stream.size() - pos;
  return packets;
}

// On a mismatch *at stays put, so the caller can treat this packet as absent and try the next at
// the same position.
bool takeIfNext(const std::vector<uint8_t>& got, size_t* at, std::vector<uint8_t>::const_iterator begin,
                std::vector<uint8_t>::const_iterator end) {
  const size_t n = static_cast<size_t>(end - begin);
  if (*at + n > got.size() || !std::equal(begin, end, got.begin() + static_cast<std::ptrdiff_t>(*at)))
    return false;
  *at += n;
  return true;
}

std::string firstDifference(const std::vector<uint8_t>& expected,
                            const std::vector<uint8_t>& actual) {
  size_t common = std::min(expected.size(), actual.size());
  size_t i = 0;
  while (i < common && expected[i] == actual[i]) ++i;
  // When one stream is a prefix of the other, i is the shorter length: 376 bytes expected and a
  // matching 188 received reports byte 188, which is TS packet 1, byte 0.
  if (i == common && expected.size() == actual.size()) return std::string();
  std::ostringstream out;
  out << "expected " << expected.size() << " bytes, got " << actual.size() << "; first difference at byte "
      << i << " (TS packet " << i / kTsPacketSize << ", byte " << i % kTsPacketSize << ")";
  return out.str();
}

}  // namespace peers
