// The allowed senders: parsing the prefixes once, matching each datagram's sender.
#include "pipeline/RTPSourceAllowList.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace android {

namespace {

// Decides whether a datagram's sender falls under one of the allowed address prefixes. assign()
// turns the textual prefixes into address bytes, and allows() compares the leading bits of the
// sender's address with each entry of its own family. An empty list admits every sender.
bool matches(const uint8_t* address, const uint8_t* prefix, unsigned int bits) {
  const unsigned int whole = bits >> 3;
  if (memcmp(address, prefix, whole) != 0)
    return false;
  const unsigned int rest = bits & 7u;
  // On a whole-byte prefix this return also keeps address[whole] from reading past the end at /32
  // or /128.
  if (rest == 0)
    return true;
  // For a /20, whole is 2 and rest is 4, so mask 0xF0 compares the upper half of the third byte.
  const uint8_t mask = static_cast<uint8_t>(0xFFu << (8u - rest));
  return (address[whole] & mask) == (prefix[whole] & mask);
}

}  // namespace

bool RTPSourceAllowList::parse(const RTPSourcePrefix& prefix, bool* ipv6, uint8_t* bytes) {
  // inet_pton reads up to a terminator, so an address that fills its array without one is refused.
  if (memchr(prefix.address, '\0', sizeof prefix.address) == nullptr)
    return false;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, prefix.address, &v4) == 1) {
    if (prefix.prefixLength > 32)
      return false;
    *ipv6 = false;
    memcpy(bytes, &v4, 4);
    return true;
  }
  if (inet_pton(AF_INET6, prefix.address, &v6) == 1) {
    if (prefix.prefixLength > 128)
      return false;
    *ipv6 = true;
    memcpy(bytes, &v6, 16);
    return true;
  }
  return false;
}

bool RTPSourceAllowList::assign(const RTPSourcePrefix* prefixes, unsigned int count) {
  if (count > RTP_MAX_ALLOWED_SOURCES || (count != 0 && prefixes == nullptr))
    return false;
  // Parsed aside first, so that one bad prefix leaves the list in force unchanged.
  Entry parsed[RTP_MAX_ALLOWED_SOURCES] = {};
  for (unsigned int i = 0; i < count; ++i) {
    if (!parse(prefixes[i], &parsed[i].ipv6, parsed[i].bytes))
      return false;
    parsed[i].bits = prefixes[i].prefixLength;
  }
  memcpy(entries_, parsed, sizeof entries_);
  count_ = count;
  return true;
}

bool RTPSourceAllowList::allows(const sockaddr_storage* from) const {
  if (count_ == 0)
    return true;
  if (from == nullptr)
    return false;
  const uint8_t* address = nullptr;
  bool ipv6 = false;
  if (from->ss_family == AF_INET) {
    address = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(from)->sin_addr.s_addr);
  } else if (from->ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr;
    // A dual-stack socket names IPv4 senders as ::ffff:a.b.c.d.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      // The IPv4 address is the last four of the 16 bytes; ipv6 stays false so that IPv4 prefixes
      // apply.
      address = a.s6_addr + 12;
    } else {
      address = a.s6_addr;
      ipv6 = true;
    }
  } else {
    return false;
  }
  for (unsigned int i = 0; i < count_; ++i) {
    // The family must agree first: a long IPv6 prefix would otherwise read beyond a four-byte
    // address.
    if (entries_[i].ipv6 == ipv6 && matches(address, entries_[i].bytes, entries_[i].bits))
      return true;
  }
  return false;
}

}  // namespace android
