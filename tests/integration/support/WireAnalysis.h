// What a sender put on the wire: RTP headers read back from captured datagrams, the transport
// stream they carry, and the figures the tests print and check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DatagramRelay.h"

namespace peers {

constexpr size_t kTsPacketSize = 188;

struct RtpView {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t payloadOffset = 0;
  size_t payloadLength = 0;
};

// Reads a version-2 RTP header (CSRCs, extension and padding included). False, with the
// reason, when the datagram is not a well-formed RTP packet.
bool parseRtp(const std::vector<uint8_t>& datagram, RtpView* view, std::string* why);

struct WireSummary {
  size_t datagrams = 0;
  size_t malformed = 0;                // not RTP, or a payload that is not whole TS packets
  std::map<size_t, size_t> sizes;     // datagram length -> count
  std::map<int, size_t> payloadTypes;  // payload type -> count
  size_t ssrcCount = 0;
  uint16_t firstSequence = 0;
  uint32_t ssrc = 0;
  size_t sequenceGaps = 0;             // arrival order is send order on loopback
  size_t timestampChanges = 0;
  size_t timestampBackSteps = 0;
  size_t payloadBytes = 0;

  size_t tsPackets() const { return payloadBytes / kTsPacketSize; }
  size_t datagramsOfOtherSize(size_t size) const;
  std::string describe() const;
};

WireSummary summarizeWire(const std::vector<CapturedDatagram>& datagrams);

// The payloads of the captured RTP datagrams, in the order they were sent.
std::vector<uint8_t> sentTransportStream(const std::vector<CapturedDatagram>& datagrams);

// Cuts an RFC 4571 byte stream (16-bit big-endian length before each packet) into packets.
// Bytes of an unfinished last frame are counted in *leftover.
std::vector<CapturedDatagram> splitRfc4571(const std::vector<uint8_t>& stream, size_t* leftover);

// Whether `got` holds the bytes [begin, end) at *at; if so, *at moves past them. Output judged
// packet by packet, each whole or absent.
bool takeIfNext(const std::vector<uint8_t>& got, size_t* at, std::vector<uint8_t>::const_iterator begin,
                std::vector<uint8_t>::const_iterator end);

// "" when equal, else where and how the two streams first differ.
std::string firstDifference(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual);

}  // namespace peers
