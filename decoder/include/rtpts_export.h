// Export marker for the library's public classes and functions.
#pragma once

#if defined(_WIN32)
#define RTPTS_EXPORT
#else
#define RTPTS_EXPORT __attribute__((visibility("default")))
#endif
