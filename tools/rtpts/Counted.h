// A count with its noun for the tool's lines: "1 datagram", "2 datagrams".
#pragma once

#include <string>

namespace rtpts {

inline std::string counted(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace rtpts
