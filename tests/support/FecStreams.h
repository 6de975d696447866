// FEC for test streams: the library's SMPTE 2022-1 encoder run over a list of media packets,
// each FEC packet tagged with the media packet after which a sender puts it on the wire, and
// what the set-based oracle needs beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FecOracle.h"
#include "repair/RTPFec.h"

namespace fec_streams {

struct FecOut {
  size_t afterIndex;  // sent right after media packet afterIndex
  bool row;           // row FEC (P+4) or column FEC (P+2)
  std::vector<uint8_t> bytes;
};

class Collector : public android::RTPFecEncoderOutput {
 public:
  size_t current = 0;
  std::vector<FecOut> out;
  void onFecPacket(android::RTPFecDirection direction,
                   const uint8_t* packet,
                   size_t length) override {
    out.push_back({current, direction == android::RTPFecDirection::ROW,
                   std::vector<uint8_t>(packet, packet + length)});
  }
};

// Column FEC (and row FEC when asked) over L x D matrices from the first packet.
inline std::vector<FecOut> fecFor(const std::vector<std::vector<uint8_t>>& media,
                                  unsigned columns,
                                  unsigned rows,
                                  bool rowFec) {
  android::RTPFecEncoder encoder;
  Collector c;
  if (!encoder.init(columns, rows, rowFec))
    return {};
  for (size_t i = 0; i < media.size(); ++i) {
    c.current = i;
    encoder.protect(media[i].data(), media[i].size(), &c);
  }
  return c.out;
}

using fec_oracle::protectedBy;

}  // namespace fec_streams
