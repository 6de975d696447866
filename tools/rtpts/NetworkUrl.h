// The receive and send addresses users type (rtp://[SOURCE@]ADDRESS:PORT, udp://...), read into
// their parts. Free of the command line and of the library, so a table of cases tests it.
#pragma once

#include <string>
#include <vector>

namespace rtpts {

struct NetworkUrl {
  bool rawTs = false;                // udp://: bare TS datagrams; rtp://: RTP
  std::vector<std::string> sources;  // source-specific multicast; empty: any source
  std::string address;               // numeric, without brackets; empty: the wildcard
  bool multicast = false;            // the address is a group to join
  bool ipv6 = false;                 // the address is an IPv6 one
  int port = 0;                      // 1-65535 (0: any free port, where accepted)
};

// The most sources one URL may name: the receiver joins no more.
constexpr size_t NETWORK_URL_MAX_SOURCES = 8;

// Empty when `text` parses into *url; otherwise one line that says what is wrong, without the
// URL itself (the caller puts it in front). Addresses are numeric only: a receiver binds and
// joins what it is given, and a name could resolve to something else tomorrow.
// acceptAnyPort: port 0 (any free port) is taken for a unicast address, as a receiver may bind.
std::string parseNetworkUrl(const std::string& text, NetworkUrl* url, bool acceptAnyPort = false);

// True when an --iface text is an interface index (digits only); *index is then the index, or 0
// (no interface) when it is out of range. False for a name.
bool interfaceIndexText(const std::string& text, unsigned int* index);

// A range of senders, as --allow-source takes it: ADDRESS[/PREFIX], numeric; without a prefix
// the one address (/32 or /128).
struct SourcePrefix {
  std::string address;
  bool ipv6 = false;
  unsigned int length = 0;
};

// Empty when `text` parses into *prefix; otherwise one line that says what is wrong.
std::string parseSourcePrefix(const std::string& text, SourcePrefix* prefix);

// True when `text` looks like a URL (it has "://"), to tell it from HOST:PORT.
bool looksLikeUrl(const std::string& text);

}  // namespace rtpts

namespace rtpts {

// What one send destination adds after its address, as query keys
// (rtp://239.2.2.2:5004?delay=150&loss=30&iface=eth1): impairments of that path only.
struct DestinationKeys {
  double delayMs = 0;         // added to every datagram on this path, 0-10000 ms
  double lossPercent = 0;     // dropped on this path only, 0-100
  std::string interfaceName;  // multicast: the interface of this path (empty: --iface's)
  bool any = false;           // at least one key was given
};

// The most a destination's delay may be: its queue holds that long a stretch of the stream.
constexpr double DESTINATION_MAX_DELAY_MS = 10000;

// Splits `text` at its '?' into the address before it and the keys after it (delay, loss,
// iface; '&' between them). Empty when the keys parse; otherwise one line saying what is wrong.
std::string parseDestinationKeys(const std::string& text,
                                 std::string* address,
                                 DestinationKeys* keys);

}  // namespace rtpts
