// The allowed senders: which addresses a set of IPv4 and IPv6 prefixes takes, and which
// prefixes are refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pipeline/RTPSourceAllowList.h"

namespace {

using android::RTPSourceAllowList;
using android::RTPSourcePrefix;

// Checks which senders an allow list admits and which prefixes it refuses to load. Each test
// builds prefixes from text, hands them to assign(), then asks allows() about socket addresses
// made from text the same way. The prefix text is copied unchecked, so malformed entries reach
// assign() and are judged there. A list must be assigned before it restricts anything, as one
// without prefixes admits every sender tried here.
RTPSourcePrefix prefix(const char* address, unsigned int length) {
  RTPSourcePrefix p;
  std::snprintf(p.address, sizeof p.address, "%s", address);
  p.prefixLength = length;
  return p;
}

sockaddr_storage sender(const char* address, uint16_t port = 5000) {
  sockaddr_storage s{};
  if (std::string(address).find(':') == std::string::npos) {
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&s);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return one.
    EXPECT_EQ(inet_pton(AF_INET, address, &v4->sin_addr), 1) << address;
  } else {
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&s);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, address, &v6->sin6_addr), 1) << address;
  }
  return s;
}

TEST(SourceAllowList, TakesExactlyTheSendersInItsPrefixes) {
  const std::vector<RTPSourcePrefix> list = {prefix("127.0.0.2", 32), prefix("10.1.2.0", 23),
                                             prefix("2001:db8::", 33), prefix("::1", 128)};
  RTPSourceAllowList allow;
  ASSERT_TRUE(allow.assign(list.data(), static_cast<unsigned>(list.size())));
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.2", true},
      {"127.0.0.3", false},
      {"10.1.2.0", true},
      {"10.1.3.255", true},        // the last of the /23
      {"10.1.4.0", false},         // the first past it
      {"10.1.1.255", false},       // the last before it
      {"::ffff:127.0.0.2", true},  // an IPv4 sender on a dual-stack socket
      {"::ffff:127.0.0.3", false},
      {"2001:db8:7fff:ffff::1", true},  // bit 33 clear
      {"2001:db8:8000::1", false},      // bit 33 set
      {"::1", true},
      {"::2", false},
      {"::", false},
  };
  for (const Case& c : cases) {
    const sockaddr_storage from = sender(c.address);
    EXPECT_EQ(allow.allows(&from), c.allowed) << c.address;
  }
  EXPECT_FALSE(allow.allows(nullptr)) << "a sender not known";
}

TEST(SourceAllowList, NoPrefixTakesAnySenderAndPrefixZeroTakesItsWholeFamily) {
  RTPSourceAllowList none;
  const sockaddr_storage v4 = sender("192.0.2.1");
  const sockaddr_storage v6 = sender("2001:db8::1");
  EXPECT_FALSE(none.active());
  EXPECT_TRUE(none.allows(&v4));
  // Length 0 compares no address bits, but the family still counts: the IPv6 sender is refused
  // below.
  const RTPSourcePrefix any4 = prefix("0.0.0.0", 0);
  RTPSourceAllowList v4only;
  ASSERT_TRUE(v4only.assign(&any4, 1));
  EXPECT_TRUE(v4only.allows(&v4));
  EXPECT_FALSE(v4only.allows(&v6));
}

TEST(SourceAllowList, RefusesBadPrefixesAndKeepsWhatItHad) {
  const RTPSourcePrefix good = prefix("127.0.0.2", 32);
  const RTPSourcePrefix bad[] = {prefix("127.0.0.2", 33), prefix("::1", 129),
                                 prefix("localhost", 8), prefix("127.1", 32), prefix("", 0)};
  for (const RTPSourcePrefix& b : bad) {
    RTPSourceAllowList allow;
    ASSERT_TRUE(allow.assign(&good, 1));
    // The valid entry comes first, so the refusal has to come from the second.
    const RTPSourcePrefix two[] = {good, b};
    EXPECT_FALSE(allow.assign(two, 2)) << b.address << "/" << b.prefixLength;
    // An emptied list would admit this sender, so its refusal shows the earlier prefix is still in
    // force.
    const sockaddr_storage other = sender("127.0.0.3");
    EXPECT_FALSE(allow.allows(&other)) << "the list before the refusal holds";
  }
  // Every entry is valid by itself; the count is one over the limit.
  std::vector<RTPSourcePrefix> tooMany(android::RTP_MAX_ALLOWED_SOURCES + 1, good);
  RTPSourceAllowList allow;
  EXPECT_FALSE(allow.assign(tooMany.data(), static_cast<unsigned>(tooMany.size())));
}

}  // namespace
