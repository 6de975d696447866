// Fuzzes the TCP record assembler: one byte stream cut at arbitrary points, fed both through the
// receive interface (writePosition/writeRoom/commit) and through push(), must give exactly the
// records an independent cutter finds in the whole stream, including the last short record at
// the close. The room offered must never be zero (a receive of 0 bytes reads as a closed peer).
#include <vector>

#include "io/RTPTcpRecords.h"
#include "fuzz_support.h"

namespace {

using android::RTPTcpRecords;
using Records = std::vector<std::vector<unsigned char>>;

// Storage and unframed record size: storage of one record, the receiver's (any frame fits, a
// record stays 1328 bytes), and small ones that make skipped frames common.
struct Shape {
  uint32_t capacity;
  uint32_t record;
};
constexpr Shape kShapes[] = {{1328, 1328}, {65536, 1328}, {13, 13}, {200, 64}};

// The stream cut in one pass, with the whole stream in view.
Records referenceRecords(const std::vector<unsigned char>& s, bool framed, const Shape& shape) {
  Records out;
  size_t pos = 0;
  const uint32_t capacity = shape.capacity;
  if (!framed) {
    for (; pos + shape.record <= s.size(); pos += shape.record) {
      out.emplace_back(s.begin() + pos, s.begin() + pos + shape.record);
    }
    if (s.size() - pos >= RTPTcpRecords::MIN_LAST_RECORD) out.emplace_back(s.begin() + pos, s.end());
    return out;
  }
  while (pos + 2 <= s.size()) {
    const size_t len = (static_cast<size_t>(s[pos]) << 8) | s[pos + 1];
    pos += 2;
    if (len > s.size() - pos) break;  // cut by the close: dropped, whether kept or skipped
    if (len != 0 && len <= capacity) out.emplace_back(s.begin() + pos, s.begin() + pos + len);
    pos += len;
  }
  return out;
}

void take(const RTPTcpRecords& a, Records* out) {
  out->emplace_back(a.record(), a.record() + a.recordLength());
}

// The close: a last short record comes back by its length, its bytes still at record().
void finish(RTPTcpRecords& a, Records* out) {
  const uint32_t last = a.finish();
  if (last != 0) {
    FUZZ_CHECK(last >= RTPTcpRecords::MIN_LAST_RECORD);
    out->emplace_back(a.record(), a.record() + last);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t config = in.u8();
  const bool framed = config & 1;
  const Shape& shape = kShapes[(config >> 1) % 4];
  const uint32_t capacity = shape.capacity;
  const android::RTPTcpFraming framing =
      framed ? android::RTP_TCP_FRAMING_RFC4571 : android::RTP_TCP_FRAMING_NONE;

  // The input after the first byte is a list of pieces: a length byte, then that many bytes
  // (scaled up by the config so that records of 1328 bytes need only a few pieces).
  const size_t scale = 1 + ((config >> 3) & 7);
  std::vector<std::vector<unsigned char>> pieces;
  std::vector<unsigned char> stream;
  while (!in.empty()) {
    size_t got;
    const uint8_t* p = in.take(in.u8() * scale, &got);
    pieces.emplace_back(p, p + got);
    stream.insert(stream.end(), p, p + got);
  }
  const Records want = referenceRecords(stream, framed, shape);

  // Storage of exactly the capacity, so any write past it is caught.
  std::vector<unsigned char> storage(capacity);
  RTPTcpRecords byReceive(storage.data(), capacity, shape.record);
  byReceive.reset(framing);
  Records got;
  for (const std::vector<unsigned char>& piece : pieces) {
    // One receive per piece at most as large as the room offered; the rest of the piece is the
    // next receive, as the kernel would hand it over.
    size_t used = 0;
    while (used < piece.size()) {
      const uint32_t room = byReceive.writeRoom();
      FUZZ_CHECK(room >= 1);
      const size_t n = room < piece.size() - used ? room : piece.size() - used;
      std::copy(piece.begin() + used, piece.begin() + used + n, byReceive.writePosition());
      used += n;
      if (byReceive.commit(static_cast<uint32_t>(n)) == RTPTcpRecords::RECORD_READY) {
        take(byReceive, &got);
      }
    }
  }
  finish(byReceive, &got);
  FUZZ_CHECK(got == want);

  std::vector<unsigned char> storage2(capacity);
  RTPTcpRecords byPush(storage2.data(), capacity, shape.record);
  byPush.reset(framing);
  Records pushed;
  for (const std::vector<unsigned char>& piece : pieces) {
    uint32_t used = 0;
    while (used < piece.size()) {
      RTPTcpRecords::Event event;
      const uint32_t n = byPush.push(piece.data() + used, static_cast<uint32_t>(piece.size() - used),
                                     &event);
      FUZZ_CHECK(n >= 1);
      used += n;
      if (event == RTPTcpRecords::RECORD_READY) take(byPush, &pushed);
    }
  }
  finish(byPush, &pushed);
  FUZZ_CHECK(pushed == want);
  return 0;
}
