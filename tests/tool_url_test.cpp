// The receive URLs users type: what each good one means, and the one line each bad one gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetworkUrl.h"

using rtpts::NetworkUrl;
using rtpts::parseNetworkUrl;

namespace {

struct GoodUrl {
  const char* text;
  bool rawTs;
  std::vector<std::string> sources;
  const char* address;
  bool multicast;
  bool ipv6;
  int port;
};

TEST(NetworkUrl, GoodUrlsGiveTheirParts) {
  // The @ may be left out or stand without a source, for a group and for a unicast address alike.
  // A source in IPv6 form may go without brackets because the @ ends it, while the address needs
  // them to set it apart from the port. With no address at all, multicast and ipv6 are both false.
  const GoodUrl cases[] = {
      {"rtp://@239.1.1.1:5004", false, {}, "239.1.1.1", true, false, 5004},
      {"rtp://239.1.1.1:5004", false, {}, "239.1.1.1", true, false, 5004},
      {"rtp://10.0.0.1@232.1.1.1:5004", false, {"10.0.0.1"}, "232.1.1.1", true, false, 5004},
      {"rtp://10.0.0.1,10.0.0.2@232.1.1.1:1", false, {"10.0.0.1", "10.0.0.2"}, "232.1.1.1", true,
       false, 1},
      {"rtp://[ff3e::1]:5004", false, {}, "ff3e::1", true, true, 5004},
      {"rtp://@[ff3e::1]:5004", false, {}, "ff3e::1", true, true, 5004},
      {"rtp://[fd00::1]@[ff3e::1234]:5004", false, {"fd00::1"}, "ff3e::1234", true, true, 5004},
      {"rtp://fd00::1@[ff3e::1234]:5004", false, {"fd00::1"}, "ff3e::1234", true, true, 5004},
      {"rtp://192.168.1.10:5004", false, {}, "192.168.1.10", false, false, 5004},
      {"rtp://@192.168.1.10:5004", false, {}, "192.168.1.10", false, false, 5004},
      {"rtp://[::1]:65535", false, {}, "::1", false, true, 65535},
      {"rtp://@:5004", false, {}, "", false, false, 5004},
      {"rtp://:5004", false, {}, "", false, false, 5004},
      {"udp://@239.1.1.1:1234", true, {}, "239.1.1.1", true, false, 1234},
      {"udp://127.0.0.1:1234", true, {}, "127.0.0.1", false, false, 1234},
  };
  for (const GoodUrl& c : cases) {
    // A new object for each case, so that no field can pass with a value left by the case before.
    NetworkUrl url;
    EXPECT_EQ(parseNetworkUrl(c.text, &url), "") << c.text;
    EXPECT_EQ(url.rawTs, c.rawTs) << c.text;
    EXPECT_EQ(url.sources, c.sources) << c.text;
    EXPECT_EQ(url.address, c.address) << c.text;
    EXPECT_EQ(url.multicast, c.multicast) << c.text;
    EXPECT_EQ(url.ipv6, c.ipv6) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
  }
}

TEST(NetworkUrl, BadUrlsSayWhatIsWrongAndLeaveTheResultAlone) {
  // Where several things could be said, these pin which one is. A missing or empty port gets the
  // general form, a port that is there but unusable gets the range, and a trailing slash counts as
  // part of the port. Sources are compared as addresses, not as text: fd00:0::1 repeats fd00::1,
  // and the message quotes the second spelling. The last case names nine sources, one over the
  // limit.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"rtp://@239.1.1.1", "expected rtp://[SOURCE@]ADDRESS:PORT"},
      {"rtp://@239.1.1.1:", "expected rtp://[SOURCE@]ADDRESS:PORT"},
      {"udp://@239.1.1.1", "expected udp://[SOURCE@]ADDRESS:PORT"},
      {"rtp://[ff3e::1]", "expected rtp://[SOURCE@]ADDRESS:PORT"},
      {"rtp://", "expected rtp://[SOURCE@]ADDRESS:PORT"},
      {"rtp://@239.1.1.1:0", "port must be 1-65535"},
      {"rtp://[ff3e::1]:0", "port must be 1-65535"},
      {"rtp://@239.1.1.1:65536", "port must be 1-65535"},
      {"rtp://@239.1.1.1:5004/", "port must be 1-65535"},
      {"rtp://@239.1.1.1:-1", "port must be 1-65535"},
      {"rtp://@239.1.1.256:5004", "'239.1.1.256' is not a numeric IPv4 address or [IPv6] address"},
      // Fault guarded: the C library's resolver took the short form as 239.1.0.1.
      {"rtp://@239.1.1:5004", "'239.1.1' is not a numeric IPv4 address or [IPv6] address"},
      {"rtp://@0x7f000001:5004", "'0x7f000001' is not a numeric IPv4 address or [IPv6] address"},
      {"rtp://@example.com:5004", "'example.com' is not a numeric IPv4 address or [IPv6] address"},
      {"rtp://[239.1.1.1]:5004", "'239.1.1.1' is not a numeric IPv4 address or [IPv6] address"},
      {"rtp://[]:5004", "'' is not a numeric IPv4 address or [IPv6] address"},
      {"rtp://ff3e::1:5004", "an IPv6 address goes in brackets, as in rtp://[ff3e::1]:5004"},
      {"rtp://[ff3e::1:5004", "an IPv6 address has no closing ]"},
      {"http://239.1.1.1:5004",
       "expected rtp://[SOURCE@]ADDRESS:PORT or udp://[SOURCE@]ADDRESS:PORT"},
      {"239.1.1.1:5004", "expected rtp://[SOURCE@]ADDRESS:PORT or udp://[SOURCE@]ADDRESS:PORT"},
      {"", "expected rtp://[SOURCE@]ADDRESS:PORT or udp://[SOURCE@]ADDRESS:PORT"},
      {"RTP://@239.1.1.1:5004",
       "expected rtp://[SOURCE@]ADDRESS:PORT or udp://[SOURCE@]ADDRESS:PORT"},
      {"rtp://10.0.0.1@10.0.0.2:5004", "a source is given, but 10.0.0.2 is not a multicast group"},
      {"rtp://10.0.0.1@:5004", "a source needs a multicast group after the @"},
      {"rtp://10.0.0.1@[::1]:5004", "a source is given, but ::1 is not a multicast group"},
      {"rtp://239.9.9.9@232.1.1.1:5004", "source '239.9.9.9' is not a unicast IPv4 address"},
      {"rtp://fd00::1@232.1.1.1:5004", "source 'fd00::1' is not a unicast IPv4 address"},
      {"rtp://10.0.0.1@[ff3e::1]:5004", "source '10.0.0.1' is not a unicast IPv6 address"},
      {"rtp://10.0.0.1,@232.1.1.1:5004", "source '' is not a unicast IPv4 address"},
      // Fault guarded: passed the check, then failed to join with errno 99 and exit 1.
      {"rtp://10.0.0.1,10.0.0.1@232.1.1.1:5004", "source '10.0.0.1' is named twice"},
      {"rtp://fd00::1,fd00:0::1@[ff3e::1]:5004", "source 'fd00:0::1' is named twice"},
      {"rtp://1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5,1.1.1.6,1.1.1.7,1.1.1.8,1.1.1.9@232.1.1.1:5",
       "at most 8 sources can be joined"},
  };
  for (const auto& c : cases) {
    NetworkUrl url;
    // No case has port 77, so finding it after both calls shows that a refused URL did not write
    // the port.
    url.port = 77;
    // A receiver may ask for any free port, but not for a group.
    EXPECT_EQ(parseNetworkUrl(c.text, &url, true), c.message) << c.text;
    EXPECT_EQ(parseNetworkUrl(c.text, &url), c.message) << c.text;
    EXPECT_EQ(url.port, 77) << c.text;
  }
}

TEST(NetworkUrl, AnyFreePortOnlyWhereTheCallerTakesIt) {
  NetworkUrl url;
  // The same text is refused or accepted by the third argument alone, which is off unless given.
  EXPECT_EQ(parseNetworkUrl("rtp://127.0.0.1:0", &url), "port must be 1-65535");
  EXPECT_EQ(parseNetworkUrl("rtp://127.0.0.1:0", &url, true), "");
  EXPECT_EQ(url.port, 0);
  // The object is reused on purpose or not, but the effect is useful: the URL before was IPv4 and
  // rtp, so ipv6 and rawTs must both be set by this call.
  EXPECT_EQ(parseNetworkUrl("udp://[::1]:0", &url, true), "");
  EXPECT_TRUE(url.ipv6 && url.rawTs && url.port == 0);
}

TEST(NetworkUrl, InterfaceIndexOrName) {
  // Text of digits alone is an index even when the number is too big. 4294967295 is the largest
  // 32-bit value and is kept; one more gives 0, as does a number beyond 64 bits. A leading digit
  // is not enough, so 3a is taken as a name.
  const struct {
    const char* text;
    bool isIndex;
    unsigned int index;
  } cases[] = {
      {"3", true, 3},           {"0", true, 0},          {"4294967295", true, 4294967295u},
      {"4294967296", true, 0},  // past any index: none, not an exception
      {"99999999999999999999999", true, 0},
      {"eth0", false, 0},       {"", false, 0},          {"3a", false, 0},
  };
  for (const auto& c : cases) {
    // A start value that no case expects, so an index that was not written cannot pass for a
    // result, not even for 0.
    unsigned int index = 12345;
    EXPECT_EQ(rtpts::interfaceIndexText(c.text, &index), c.isIndex) << c.text;
    // For a name the index is not checked, so callers should rely on it only when the function
    // returned true.
    if (c.isIndex) {
      EXPECT_EQ(index, c.index) << c.text;
    }
  }
}

}  // namespace
