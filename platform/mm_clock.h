// Clock arithmetic for the per-packet path: microseconds to milliseconds without a 64-bit
// division, which 32-bit ARM has no instruction for (it would call __aeabi_uldivmod).
#pragma once

#include <cstdint>

namespace mm_clock {

// The high 64 bits of a 64 x 64-bit product, built from 32 x 32-bit products (one umull each
// on ARM). The middle sum cannot overflow: three terms, each below 2^32.
constexpr uint64_t mulHigh64(uint64_t a, uint64_t b) {
  const uint64_t aLo = static_cast<uint32_t>(a);
  const uint64_t aHi = a >> 32;
  const uint64_t bLo = static_cast<uint32_t>(b);
  const uint64_t bHi = b >> 32;
  const uint64_t loLo = aLo * bLo;
  const uint64_t hiLo = aHi * bLo;
  const uint64_t loHi = aLo * bHi;
  const uint64_t mid = (loLo >> 32) + static_cast<uint32_t>(hiLo) + static_cast<uint32_t>(loHi);
  return aHi * bHi + (hiLo >> 32) + (loHi >> 32) + (mid >> 32);
}

// us / 1000 for every 64-bit us: us / 1000 = (us / 8) / 125, and for x = us / 8 < 2^61,
// x / 125 = floor(x * M / 2^68) with M = ceil(2^68 / 125). M exceeds 2^68 / 125 by e < 1, so
// the product overshoots x / 125 by x * e / 2^68 < 2^-7, less than the 1/125 that separates
// x / 125 from the next whole number when x is not a multiple of 125.
constexpr uint64_t msFromUs(uint64_t us) {
  return mulHigh64(us >> 3, 0x20C49BA5E353F7CFull) >> 4;
}

}  // namespace mm_clock
