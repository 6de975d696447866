// The 16-bit RTP sequence number as a type: distances and order across the wrap from 65535 to 0,
// written once (RFC 3550 A.1, RFC 1982 serial arithmetic) instead of inline at every use.
#pragma once

#include <cstdint>

namespace android {

class RTPSeq16 {
 public:
  constexpr RTPSeq16() = default;
  constexpr explicit RTPSeq16(uint16_t value) : value_(value) {}

  constexpr uint16_t value() const { return value_; }
  constexpr RTPSeq16 next() const { return RTPSeq16(static_cast<uint16_t>(value_ + 1)); }
  constexpr RTPSeq16 previous() const { return RTPSeq16(static_cast<uint16_t>(value_ - 1)); }
  constexpr RTPSeq16 plus(uint32_t n) const { return RTPSeq16(static_cast<uint16_t>(value_ + n)); }

  // How far this number is past `from`, going forward: 0..65535 (65535 is one behind).
  constexpr uint16_t aheadOf(RTPSeq16 from) const {
    return static_cast<uint16_t>(value_ - from.value_);
  }
  // How far this number is before `of`, going back: 0..65535.
  constexpr uint16_t behind(RTPSeq16 of) const { return static_cast<uint16_t>(of.value_ - value_); }
  // Later than `other` in the half-range order: at most 32767 ahead of it.
  constexpr bool isAfter(RTPSeq16 other) const {
    return aheadOf(other) != 0 && aheadOf(other) < 0x8000;
  }
  // At or after `other` in the half-range order.
  constexpr bool isAtOrAfter(RTPSeq16 other) const { return aheadOf(other) < 0x8000; }

  constexpr bool operator==(RTPSeq16 other) const { return value_ == other.value_; }
  constexpr bool operator!=(RTPSeq16 other) const { return value_ != other.value_; }

  // The later of two numbers in the half-range order.
  static constexpr RTPSeq16 later(RTPSeq16 a, RTPSeq16 b) { return b.isAfter(a) ? b : a; }

 private:
  uint16_t value_ = 0;
};

}  // namespace android
