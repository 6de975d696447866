// Fuzzes SMPTE 2022-1 FEC: the header parser on raw bytes, and the recovery over random
// matrices, random loss and random FEC corruption. Oracle: a packet is only ever rebuilt while
// it is missing, at most once; and with corruption the parser must catch (or none at all) every
// rebuilt packet equals the original, and every packet the intact FEC can rebuild in theory
// (a set-based reading: a row or column with one packet missing gives it back) is rebuilt.
// XOR parity has no checksum: a corrupted parity byte or SNBase that passes every check
// rebuilds wrong bytes, which only the transport's checksum can stop. Such corruption is
// fuzzed for safety only (no crash, bounded, well-formed output).
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "repair/RTPFec.h"
#include "repair/RTPFecMatrix.h"
#include "fuzz_support.h"

namespace {

using android::RTPFecDirection;
using Bytes = std::vector<uint8_t>;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : static_cast<uint8_t>(next() >> 24); }
  // Past the fuzzer's bytes, a generator seeded from all of them.
  uint32_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(z ^ (z >> 31));
  }
  void seed() {
    for (size_t i = 0; i < size_; ++i)
      state_ = state_ * 131 + data_[i];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  uint64_t state_ = 1;
};

struct Datagram {
  bool fec;
  RTPFecDirection direction;
  Bytes bytes;
  bool corrupt;
};

uint16_t sequenceOf(const Bytes& p) {
  return static_cast<uint16_t>((p[2] << 8) | p[3]);
}

// An RTP header read independently: its CSRCs, extension and padding inside the packet.
bool wellFormed(const uint8_t* p, size_t n) {
  if (n < 12 || (p[0] >> 6) != 2)
    return false;
  size_t header = 12 + 4u * (p[0] & 0x0F);
  if (n < header)
    return false;
  if (p[0] & 0x10) {
    if (n < header + 4)
      return false;
    header += 4 + 4u * ((p[header + 2] << 8) | p[header + 3]);
    if (n < header)
      return false;
  }
  if (p[0] & 0x20) {
    if (n == header || p[n - 1] == 0 || p[n - 1] > n - header)
      return false;
  }
  return true;
}

class Collect : public android::RTPFecEncoderOutput, public android::RTPFecRecoveredOutput {
 public:
  void onFecPacket(RTPFecDirection direction, const uint8_t* packet, size_t length) override {
    wire->push_back(Datagram{true, direction, Bytes(packet, packet + length), false});
  }
  void onRecovered(const uint8_t* packet, size_t length, RTPFecDirection) override {
    FUZZ_CHECK(length >= 12 && length <= android::RTP_FEC_MAX_MEDIA_PACKET);
    FUZZ_CHECK(wellFormed(packet, length));
    uint16_t s = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
    FUZZ_CHECK(delivered.count(s) == 0);  // never rebuilt while held
    FUZZ_CHECK(rebuilt.count(s) == 0);    // never twice
    rebuilt[s] = Bytes(packet, packet + length);
  }
  std::vector<Datagram>* wire = nullptr;
  std::set<uint16_t> delivered;
  std::map<uint16_t, Bytes> rebuilt;
};

void fuzzParser(const uint8_t* data, size_t size) {
  android::RTPFecPacket fec;
  fec.snBase = 0xABCD;
  android::RTPFecCheck check = android::parseFecPacket(data, size, &fec);
  if (check != android::RTPFecCheck::OK) {
    FUZZ_CHECK(fec.snBase == 0xABCD && fec.parity == nullptr);
    return;
  }
  FUZZ_CHECK(size >= 28 && (data[0] >> 6) == 2 && (data[16] & 0x80));
  FUZZ_CHECK(fec.parity == data + 28 && fec.parityLength == size - 28 && fec.parityLength > 0);
  FUZZ_CHECK(fec.snBase == ((data[12] << 8) | data[13]));
  if (fec.direction == RTPFecDirection::ROW) {
    FUZZ_CHECK(fec.offset == 1 && fec.count >= 1 && fec.count <= 20);
  } else {
    FUZZ_CHECK(fec.offset >= 1 && fec.offset <= 20 && fec.count >= 4 && fec.count <= 20 &&
               fec.offset * fec.count <= 100);
  }
}

// A corruption the parser must refuse: a field outside what SMPTE 2022-1 allows, or a cut.
void corruptCheckedField(Bytes* p, Input* in) {
  static const uint8_t kBadCounts[] = {0, 1, 2, 3, 21, 200};
  switch (in->byte() % 8) {
    case 0: {  // RTP version 0, 1 or 3
      static const uint8_t kVersions[] = {0x00, 0x40, 0xC0};
      (*p)[0] = static_cast<uint8_t>(((*p)[0] & 0x3F) | kVersions[in->byte() % 3]);
      break;
    }
    case 1:
      (*p)[16] &= 0x7F;
      break;  // E
    case 2:
      (*p)[17 + in->byte() % 3] |= static_cast<uint8_t>(1 + in->byte() % 255);
      break;  // mask
    case 3:
      (*p)[24] |= static_cast<uint8_t>(0x80 | ((1 + in->byte() % 7) << 3));
      break;  // N, type
    case 4:
      (*p)[24] |= static_cast<uint8_t>(1 + in->byte() % 7);
      break;  // index
    case 5:
      (*p)[27] = static_cast<uint8_t>(1 + in->byte() % 255);
      break;  // ext
    case 6:
      if ((*p)[24] & 0x40) {
        (*p)[25] = static_cast<uint8_t>(2 + in->byte() % 200);  // row offset must be 1
      } else {
        (*p)[26] = kBadCounts[in->byte() % sizeof kBadCounts];  // column NA: D 4-20
        if ((*p)[26] >= 4)
          (*p)[26] = 21;
      }
      break;
    default:
      p->resize(in->byte() % 29);
      break;  // shorter than the headers and a byte
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (formatAndDiscardAllMessages(), true);
  (void)quiet;
  fuzzParser(data, size);
  if (size < 6)
    return 0;
  Input in(data, size);
  unsigned columns = 1 + in.byte() % 20;
  unsigned rows = 4 + in.byte() % 17;
  while (columns * rows > 100)
    --rows;  // L 20 leaves D 5
  const uint8_t flags = in.byte();
  const bool rowFec = flags & 1;
  const bool reorder = flags & 2;
  const bool anyCorruption = flags & 4;  // else only corruption the parser must catch
  const unsigned lossPer256 = in.byte() % 64;
  const unsigned burst = 1 + in.byte() % 8;
  const unsigned corruptPer256 = in.byte() % 64;
  in.seed();

  const unsigned matrices = 2 + in.next() % 3;
  const unsigned count = matrices * columns * rows;
  const uint16_t first = static_cast<uint16_t>(in.next());
  std::vector<Datagram> wire;
  Collect sink;
  sink.wire = &wire;
  android::RTPFecEncoder encoder;
  FUZZ_CHECK(encoder.init(columns, rows, rowFec));
  std::map<uint16_t, Bytes> media;
  for (unsigned i = 0; i < count; ++i) {
    uint16_t s = static_cast<uint16_t>(first + i);
    // Up to two CSRCs, no X or P: well-formed, as the admission lets through.
    const unsigned csrcs = in.next() % 3;
    Bytes p(12 + 4 * csrcs + 1 + in.next() % 1300);
    for (uint8_t& b : p)
      b = static_cast<uint8_t>(in.next());
    p[0] = static_cast<uint8_t>(0x80 | csrcs);
    p[1] = static_cast<uint8_t>((p[1] & 0x80) | 33);
    p[2] = static_cast<uint8_t>(s >> 8);
    p[3] = static_cast<uint8_t>(s);
    std::memcpy(p.data() + 8, "\x12\x34\x56\x78", 4);
    media[s] = p;
    wire.push_back(Datagram{false, RTPFecDirection::COLUMN, p, false});
    encoder.protect(p.data(), p.size(), &sink);
  }

  std::vector<bool> dropped(wire.size(), false);
  for (size_t i = 1; i < wire.size(); ++i) {
    if (in.next() % 256 < lossPer256) {
      for (size_t k = i; k < wire.size() && k < i + burst; ++k)
        dropped[k] = true;
    }
  }
  for (Datagram& d : wire) {
    if (!d.fec || in.next() % 256 >= corruptPer256)
      continue;
    d.corrupt = true;
    if (anyCorruption) {
      for (unsigned k = 1 + in.next() % 3; k > 0; --k) {
        d.bytes[in.next() % d.bytes.size()] ^= static_cast<uint8_t>(1 + in.next() % 255);
      }
      if (in.next() % 8 == 0)
        d.bytes.resize(in.next() % (d.bytes.size() + 1));
    } else {
      corruptCheckedField(&d.bytes, &in);
    }
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < wire.size(); ++i)
    order.push_back(i);
  if (reorder) {
    for (size_t i = 1; i + 1 < order.size(); ++i) {
      if (in.next() % 8 == 0)
        std::swap(order[i], order[i + 1]);
    }
  }

  android::RTPFecDecoder decoder;
  decoder.setOutput(&sink);
  uint64_t now = 1000;
  for (size_t i : order) {
    now += 1 + in.next() % 2000;
    if (dropped[i])
      continue;
    const Datagram& d = wire[i];
    if (d.fec) {
      bool accepted = decoder.addFec(d.bytes.data(), d.bytes.size(), now, d.direction);
      FUZZ_CHECK(!(accepted && d.corrupt && !anyCorruption));
    } else {
      decoder.addMedia(d.bytes.data(), d.bytes.size(), now);
      sink.delivered.insert(sequenceOf(d.bytes));
    }
    (void)decoder.waitDeadlineUs(static_cast<uint16_t>(in.next()));
  }
  if (anyCorruption)
    return 0;

  for (const auto& r : sink.rebuilt)
    FUZZ_CHECK(media.count(r.first) && r.second == media[r.first]);
  // What the intact FEC allows in theory, from the sets: each FEC packet's members.
  std::set<uint16_t> lost;
  std::vector<std::vector<uint16_t>> groups;
  unsigned run = 0, longestRun = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    const Datagram& d = wire[i];
    if (!d.fec) {
      run = dropped[i] ? run + 1 : 0;
      if (run > longestRun)
        longestRun = run;
      if (dropped[i])
        lost.insert(sequenceOf(d.bytes));
      continue;
    }
    if (dropped[i] || d.corrupt)
      continue;
    std::vector<uint16_t> g;
    uint16_t base = static_cast<uint16_t>((d.bytes[12] << 8) | d.bytes[13]);
    for (unsigned k = 0; k < d.bytes[26]; ++k)
      g.push_back(static_cast<uint16_t>(base + k * d.bytes[25]));
    groups.push_back(g);
  }
  std::set<uint16_t> missing = lost;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& g : groups) {
      unsigned absent = 0;
      uint16_t which = 0;
      for (uint16_t s : g) {
        if (missing.count(s)) {
          ++absent;
          which = s;
        }
      }
      if (absent == 1) {
        missing.erase(which);
        changed = true;
        // A run of losses longer than the decoder's window is out of its reach, by design.
        if (longestRun < android::RTPFecDecoder::WINDOW / 2)
          FUZZ_CHECK(sink.rebuilt.count(which));
      }
    }
  }
  return 0;
}
