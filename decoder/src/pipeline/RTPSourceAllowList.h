// The senders a UDP receiver takes datagrams from, as IPv4 and IPv6 prefixes: checked for every
// datagram before it is parsed, in a fixed array (no allocation, no division).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "RTPReceiverSettings.h"

namespace android {

class RTPSourceAllowList {
 public:
  // Takes the prefixes as given; false (and the list unchanged) when one is not a numeric
  // address with a prefix length that fits its family, or there are too many.
  bool assign(const RTPSourcePrefix* prefixes, unsigned int count);
  // Parses one prefix; false for a bad one.
  static bool parse(const RTPSourcePrefix& prefix, bool* ipv6, uint8_t* bytes);

  bool active() const { return count_ != 0; }
  // Whether `from` lies in one of the prefixes. An IPv4-mapped IPv6 sender is its IPv4 address;
  // a null one (a sender not known) is refused.
  bool allows(const sockaddr_storage* from) const;

 private:
  struct Entry {
    bool ipv6;
    uint8_t bytes[16];
    unsigned int bits;
  };
  Entry entries_[RTP_MAX_ALLOWED_SOURCES] = {};
  unsigned int count_ = 0;
};

}  // namespace android
