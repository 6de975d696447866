// Reads rtp:// and udp:// URLs; the C library (inet_pton) judges every address.
#include "NetworkUrl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace rtpts {

namespace {

// What inet_pton made of an address text. The other fields mean something only when ok is true. An
// IPv4 address fills the first 4 bytes and the rest stay zero, so two addresses of one family
// compare over all 16.
struct Numeric {
  bool ok = false;
  bool ipv6 = false;
  bool multicast = false;
  uint8_t bytes[16] = {};  // the address, to tell two spellings of one apart from two addresses
};

// inet_pton, not getaddrinfo: that takes the old short forms ("239.1.1" is 239.1.0.1), which
// nobody means in a URL.
Numeric numericAddress(const std::string& text) {
  Numeric result;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    result.ok = true;
    // IN_MULTICAST takes host byte order, while inet_pton leaves the address in network order,
    // hence the ntohl.
    result.multicast = IN_MULTICAST(ntohl(v4.s_addr));
    memcpy(result.bytes, &v4, sizeof v4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    result.ok = true;
    result.ipv6 = true;
    result.multicast = IN6_IS_ADDR_MULTICAST(&v6);
    memcpy(result.bytes, &v6, sizeof v6);
  }
  return result;
}

// [v6] or v4, and a port after the last colon outside the brackets.
std::string splitHostPort(const std::string& text, std::string* host, std::string* port,
                          bool* bracketed) {
  *bracketed = !text.empty() && text[0] == '[';
  size_t colon;
  if (*bracketed) {
    // "[ff3e::1]:5004" has its ] at index 8: the host is the 7 characters between the brackets,
    // and the port starts after the colon at index 9.
    size_t close = text.find(']');
    if (close == std::string::npos)
      return "an IPv6 address has no closing ]";
    *host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':')
      return "";  // no port: said by the caller
    colon = close + 1;
  } else {
    // Without brackets the last colon splits off the port, so a colon left in the host means a
    // bare IPv6 address: "ff3e::1:5004" leaves "ff3e::1" and is refused, as its port could not be
    // told from its last group.
    colon = text.rfind(':');
    if (colon == std::string::npos)
      return "";
    *host = text.substr(0, colon);
    if (host->find(':') != std::string::npos)
      return "an IPv6 address goes in brackets, as in rtp://[ff3e::1]:5004";
  }
  *port = text.substr(colon + 1);
  return "";
}

}  // namespace

bool interfaceIndexText(const std::string& text, unsigned int* index) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // Digit by digit: a long run of digits is no interface, not an exception.
  unsigned long long value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the 64-bit value stays far from overflow. "4294967296" passes
    // the limit at its last digit and gives index 0; the text still counts as an index, not as a
    // name.
    if (value > 0xFFFFFFFFull) {
      value = 0;
      break;
    }
  }
  *index = static_cast<unsigned int>(value);
  return true;
}

bool looksLikeUrl(const std::string& text) {
  return text.find("://") != std::string::npos;
}

// Everything is collected in a local NetworkUrl and copied out only at the end, so *url is
// untouched when an error is returned. The address is read before the sources, because they are
// checked against its family and need it to be a group.
std::string parseNetworkUrl(const std::string& text, NetworkUrl* url, bool acceptAnyPort) {
  NetworkUrl parsed;
  std::string rest;
  std::string scheme;
  if (text.compare(0, 6, "rtp://") == 0) {
    scheme = "rtp";
  } else if (text.compare(0, 6, "udp://") == 0) {
    scheme = "udp";
    parsed.rawTs = true;
  } else {
    return "expected rtp://[SOURCE@]ADDRESS:PORT or udp://[SOURCE@]ADDRESS:PORT";
  }
  const std::string form = "expected " + scheme + "://[SOURCE@]ADDRESS:PORT";
  rest = text.substr(6);
  std::string sourceList;
  bool hasAt = false;
  size_t at = rest.find('@');
  if (at != std::string::npos) {
    hasAt = true;
    sourceList = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  std::string host;
  std::string port;
  bool bracketed = false;
  std::string problem = splitHostPort(rest, &host, &port, &bracketed);
  if (!problem.empty())
    return problem;
  // Both a text without a colon and one that ends in a colon come here with an empty port.
  if (port.empty())
    return form;
  // The digit and length tests come first so that std::stoi sees at most "99999" and cannot throw.
  // Port 0 passes here and is judged below, once the address is known to be a group or not.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535) {
    return "port must be 1-65535";
  }
  parsed.port = std::stoi(port);
  if (!host.empty() || bracketed) {
    Numeric address = numericAddress(host);
    if (!address.ok || address.ipv6 != bracketed)
      return "'" + host + "' is not a numeric IPv4 address or [IPv6] address";
    parsed.address = host;
    parsed.ipv6 = address.ipv6;
    parsed.multicast = address.multicast;
  }
  // Port 0 asks for any free port: a receiver on a unicast address may do that, a group may not.
  if (parsed.port == 0 && (parsed.multicast || !acceptAnyPort))
    return "port must be 1-65535";
  if (hasAt && !sourceList.empty()) {
    if (parsed.address.empty())
      return "a source needs a multicast group after the @";
    if (!parsed.multicast)
      return "a source is given, but " + parsed.address + " is not a multicast group";
    size_t from = 0;
    while (from <= sourceList.size()) {
      size_t comma = sourceList.find(',', from);
      std::string source =
          sourceList.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      // An IPv6 source may come in brackets like the group.
      if (source.size() >= 2 && source.front() == '[' && source.back() == ']')
        source = source.substr(1, source.size() - 2);
      Numeric s = numericAddress(source);
      if (!s.ok || s.multicast || s.ipv6 != parsed.ipv6) {
        return "source '" + source + "' is not a unicast " + (parsed.ipv6 ? "IPv6" : "IPv4") +
               " address";
      }
      // The kernel refuses a second join of one source (errno 99 at start): a usage error here.
      for (const std::string& earlier : parsed.sources) {
        // Bytes are compared, not text, so "2001:db8::1" and "2001:db8:0::1" count as the same
        // source.
        if (memcmp(numericAddress(earlier).bytes, s.bytes, sizeof s.bytes) == 0)
          return "source '" + source + "' is named twice";
      }
      parsed.sources.push_back(source);
      if (comma == std::string::npos)
        break;
      from = comma + 1;
    }
    if (parsed.sources.size() > NETWORK_URL_MAX_SOURCES)
      return "at most " + std::to_string(NETWORK_URL_MAX_SOURCES) + " sources can be joined";
  }
  *url = parsed;
  return "";
}

// *prefix is written only on success. The address is kept as typed: bits beyond the prefix length
// are not cleared here.
std::string parseSourcePrefix(const std::string& text, SourcePrefix* prefix) {
  const size_t slash = text.find('/');
  SourcePrefix parsed;
  parsed.address = text.substr(0, slash);
  const Numeric n = numericAddress(parsed.address);
  if (!n.ok)
    return "'" + parsed.address + "' is not a numeric IPv4 or IPv6 address";
  parsed.ipv6 = n.ipv6;
  const unsigned int most = n.ipv6 ? 128 : 32;
  parsed.length = most;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    // Digits only: strtoul would take a sign, blanks or a wrapped number.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) > most) {
      return "the prefix length '" + digits + "' is not 0 to " + std::to_string(most);
    }
    parsed.length = static_cast<unsigned int>(std::stoul(digits));
  }
  *prefix = parsed;
  return "";
}

}  // namespace rtpts

namespace rtpts {

namespace {

// A plain decimal number ("150", "2.5"): no sign, exponent, blanks or hex that strtod would take.
bool decimalNumber(const std::string& text, double* value) {
  // The checks leave only digits with at most one dot between them, so strtod reads the whole
  // text, and the result is never negative; callers test just the upper limit.
  if (text.empty() || text.size() > 16 ||
      text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.') != text.rfind('.') || text.front() == '.' || text.back() == '.')
    return false;
  *value = std::strtod(text.c_str(), nullptr);
  return true;
}

}  // namespace

// *address is set even when the keys are wrong, and is not checked here; *keys is written only on
// success. Without a '?' the keys are the defaults, with any false.
std::string parseDestinationKeys(const std::string& text,
                                 std::string* address,
                                 DestinationKeys* keys) {
  const size_t question = text.find('?');
  *address = text.substr(0, question);
  DestinationKeys parsed;
  if (question == std::string::npos) {
    *keys = parsed;
    return "";
  }
  const std::string query = text.substr(question + 1);
  std::vector<std::string> seen;
  size_t from = 0;
  // As <= allows an empty last pair, "?" with nothing after it and a trailing '&' are both errors.
  while (from <= query.size()) {
    const size_t amp = query.find('&', from);
    const std::string pair =
        query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
    // Split at the first '=', so a value may itself contain one.
    const size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (eq == std::string::npos || value.empty())
      return "'" + pair + "' is not KEY=VALUE (keys: delay, loss, iface)";
    // A repeated key is refused even when both values agree, so neither silently overrides the
    // other.
    for (const std::string& earlier : seen) {
      if (earlier == key)
        return "'" + key + "' is given twice";
    }
    seen.push_back(key);
    double number = 0;
    if (key == "delay") {
      if (!decimalNumber(value, &number) || number > DESTINATION_MAX_DELAY_MS)
        return "delay=" + value + ": expected milliseconds, 0 to 10000";
      parsed.delayMs = number;
    } else if (key == "loss") {
      if (!decimalNumber(value, &number) || number > 100)
        return "loss=" + value + ": expected a percentage, 0 to 100";
      parsed.lossPercent = number;
    } else if (key == "iface") {
      parsed.interfaceName = value;
    } else {
      return "unknown key '" + key + "' (keys: delay, loss, iface)";
    }
    parsed.any = true;
    if (amp == std::string::npos)
      break;
    from = amp + 1;
  }
  *keys = parsed;
  return "";
}

}  // namespace rtpts
