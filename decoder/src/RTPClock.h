// The platform clock as the stages read it: milliseconds and microseconds, signed, one call.
#pragma once

#include <cstdint>

#include "mm_osal.h"

namespace android {

inline int64_t clockNowMs() {
  uint64_t now = 0;
  MM_Time_GetTimeEx(&now);
  return static_cast<int64_t>(now);
}

inline int64_t clockNowUs() {
  uint64_t now = 0;
  MM_Time_GetTimeUs(&now);
  return static_cast<int64_t>(now);
}

}  // namespace android
