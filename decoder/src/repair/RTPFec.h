// SMPTE 2022-1 FEC packets: the header (RFC 2733 as SMPTE 2022-1 extends it), its checks, the
// XOR parity that the encoder builds and the decoder undoes, and the encoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RTPBytes.h"

namespace android {

constexpr size_t RTP_FEC_RTP_HEADER_SIZE = 12;
constexpr size_t RTP_FEC_HEADER_SIZE = 16;
// The largest media packet protected: an Ethernet MTU's UDP payload. Larger ones go unprotected.
constexpr size_t RTP_FEC_MAX_MEDIA_PACKET = 1472;
constexpr size_t RTP_FEC_MAX_PARITY = RTP_FEC_MAX_MEDIA_PACKET - RTP_FEC_RTP_HEADER_SIZE;
constexpr size_t RTP_FEC_MAX_PACKET =
    RTP_FEC_RTP_HEADER_SIZE + RTP_FEC_HEADER_SIZE + RTP_FEC_MAX_PARITY;
// The matrix limits of SMPTE 2022-1: L columns, D rows.
constexpr unsigned RTP_FEC_MIN_L = 1;
constexpr unsigned RTP_FEC_MAX_L = 20;
constexpr unsigned RTP_FEC_MIN_D = 4;
constexpr unsigned RTP_FEC_MAX_D = 20;
constexpr unsigned RTP_FEC_MAX_CELLS = 100;
constexpr uint8_t RTP_FEC_DEFAULT_PAYLOAD_TYPE = 96;

// Column FEC (D bit 0) protects the packets SNBase + k*L; row FEC (D bit 1) SNBase + k.
enum class RTPFecDirection : uint8_t { COLUMN = 0, ROW = 1 };

// Why a FEC packet was refused; one message each.
enum class RTPFecCheck : uint8_t {
  OK = 0,
  TOO_SHORT,
  VERSION,
  NOT_EXTENDED,      // E bit clear: a plain RFC 2733 header, not SMPTE 2022-1
  MASK,              // SMPTE 2022-1 leaves the RFC 2733 mask zero
  HEADER_EXTENSION,  // N bit set: no such extension is defined
  TYPE,              // only XOR (type 0) is defined here
  INDEX,
  SNBASE_EXT,    // 16-bit sequence numbers have no extension bits
  COLUMN_SHAPE,  // column: offset L 1-20, NA D 4-20, L*D <= 100
  ROW_SHAPE,     // row: offset 1, NA L 1-20
  PAYLOAD,       // no parity, or more than a protected packet can need
};

const char* describeFecCheck(RTPFecCheck check);

// A FEC packet as it arrived; `parity` points into the caller's bytes.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |  P, X, CC, M: recovery
// |                           timestamp                           |  bits (RFC 2733)
// |                             SSRC                              |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      SNBase low bits          |        length recovery        |
// |E| PT recovery |                    mask                       |
// |                          TS recovery                          |
// |N|D|type |index|    offset     |      NA       |SNBase ext bits|
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                 parity of the protected packets ...           |
struct RTPFecPacket {
  uint16_t sequence = 0;  // of the FEC stream itself
  uint16_t snBase = 0;
  uint16_t lengthRecovery = 0;
  uint8_t byte0Recovery = 0;  // P, X and CC recovery: the low six bits of the first byte
  uint8_t byte1Recovery = 0;  // M recovery and PT recovery: the second byte
  uint32_t tsRecovery = 0;
  RTPFecDirection direction = RTPFecDirection::COLUMN;
  uint8_t offset = 0;
  uint8_t count = 0;  // NA
  const uint8_t* parity = nullptr;
  size_t parityLength = 0;

  // The protected packets' sequence numbers: snBase + k * offset for k < count.
  uint16_t member(unsigned k) const { return static_cast<uint16_t>(snBase + k * offset); }
  // Whether `sequence` is one of them (16-bit wrap-around included).
  bool protects(uint16_t media) const;
};

// Checks everything first, fills *out only when the whole packet passed.
RTPFecCheck parseFecPacket(const uint8_t* data, size_t length, RTPFecPacket* out);

// The running XOR of protected packets: the encoder folds in each media packet; the decoder
// starts from a FEC packet and folds in the packets it holds, which leaves the missing one.
struct RTPFecParity {
  uint8_t byte0 = 0;  // low six bits used
  uint8_t byte1 = 0;
  uint32_t timestamp = 0;
  uint16_t length = 0;  // payload length: the packet less its 12-byte fixed header
  uint32_t ssrc = 0;    // of the last packet folded in: the encoder's FEC carries it
  size_t used = 0;      // bytes of `bytes` in use (the longest packet folded in)
  uint8_t bytes[RTP_FEC_MAX_PARITY];

  void clear();
  void start(const RTPFecPacket& fec);
  // A whole RTP packet of RTP_FEC_RTP_HEADER_SIZE..RTP_FEC_MAX_MEDIA_PACKET bytes.
  void fold(const uint8_t* packet, size_t packetLength);
};

// Builds the FEC packet of a parity into out (RTP_FEC_MAX_PACKET bytes); returns its length.
size_t buildFecPacket(const RTPFecParity& parity,
                      RTPFecDirection direction,
                      uint16_t snBase,
                      uint8_t offset,
                      uint8_t count,
                      uint16_t fecSequence,
                      uint8_t payloadType,
                      uint8_t* out);

// Where the encoder's FEC packets go.
class RTPFecEncoderOutput {
 public:
  virtual ~RTPFecEncoderOutput() = default;
  virtual void onFecPacket(RTPFecDirection direction, const uint8_t* packet, size_t length) = 0;
};

// Column FEC over L columns of D rows, and row FEC over each row of L when asked. The matrix
// starts at the first packet given. Fixed storage: no allocation after construction.
class RTPFecEncoder {
 public:
  // False when L, D or L*D are outside the SMPTE 2022-1 limits.
  bool init(unsigned columns,
            unsigned rows,
            bool rowFec,
            uint8_t payloadType = RTP_FEC_DEFAULT_PAYLOAD_TYPE);
  // Each media packet in sequence order. One too large to protect (false) spoils its row and
  // column: their FEC packets are not sent, since a decoder would rebuild wrong bytes from them.
  bool protect(const uint8_t* packet, size_t length, RTPFecEncoderOutput* out);

 private:
  unsigned columns_ = 0;
  unsigned rows_ = 0;
  bool rowFec_ = false;
  uint8_t payloadType_ = RTP_FEC_DEFAULT_PAYLOAD_TYPE;
  unsigned column_ = 0;  // where the next packet goes in the matrix
  unsigned row_ = 0;
  uint16_t columnBase_[RTP_FEC_MAX_L] = {};
  uint16_t rowBase_ = 0;
  uint16_t columnSequence_ = 0;
  uint16_t rowSequence_ = 0;
  bool columnSpoiled_[RTP_FEC_MAX_L] = {};
  bool rowSpoiled_ = false;
  RTPFecParity columnParity_[RTP_FEC_MAX_L];
  RTPFecParity rowParity_;
  uint8_t packet_[RTP_FEC_MAX_PACKET];
};

}  // namespace android
