// The one place where a receiver's network settings become a bound, joined UDP socket.
#include "io/RTPNetworkSource.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pipeline/RTPSourceProbation.h"
#include "mm_log.h"

namespace android {

namespace {

// Tries IPv4 first, then IPv6. Both need a numeric address, since inet_pton never looks up a host
// name. The storage is zeroed first, so a parsed address has port 0 and, for IPv6, scope 0. The
// family is set only on success: after a false return ss_family is still 0.
bool parseAddress(const char* text, sockaddr_storage* out) {
  memset(out, 0, sizeof *out);
  sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

// The address must already carry a family, as parseAddress leaves it; whatever is not AF_INET is
// read as IPv6.
bool isMulticast(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    // IN_MULTICAST tests the top four bits in host order, hence the ntohl. Without it a
    // little-endian host would test the wrong byte.
    return IN_MULTICAST(ntohl(v4->sin_addr.s_addr));
  }
  const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
  return IN6_IS_ADDR_MULTICAST(&v6->sin6_addr);
}

void setPort(sockaddr_storage* address, long port) {
  // Only the low 16 bits are kept, then put in network order: 5004 (0x138C) is stored as the bytes
  // 13 8C, and 65537 would become port 1.
  const uint16_t value = htons(static_cast<uint16_t>(static_cast<unsigned long>(port) & 0xFFFFu));
  if (address->ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(address)->sin_port = value;
  } else {
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = value;
  }
}

socklen_t addressLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The MCAST_* options are shared by both families, but setsockopt needs them at the protocol level
// of the socket's own family.
int levelOf(int family) { return family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6; }

// The address alone, for log lines.
void formatPlain(const sockaddr_storage* address, char* out, unsigned int size) {
  const void* raw = address->ss_family == AF_INET
                        ? static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                        : static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  if (inet_ntop(address->ss_family, raw, out, size) == nullptr) snprintf(out, size, "?");
}

// One membership change: the group alone, or (group, source).
int changeMembership(const RTPNetworkSocket& plan, int fd, const sockaddr_storage* source,
                     bool join) {
  // A null source means any-source membership, which takes group_req. A given source needs the
  // larger group_source_req and its own pair of options.
  if (source == nullptr) {
    group_req request;
    memset(&request, 0, sizeof request);
    request.gr_interface = plan.interfaceIndex;
    memcpy(&request.gr_group, &plan.group, sizeof plan.group);
    return setsockopt(fd, levelOf(plan.family), join ? MCAST_JOIN_GROUP : MCAST_LEAVE_GROUP,
                      &request, sizeof request);
  }
  group_source_req request;
  memset(&request, 0, sizeof request);
  request.gsr_interface = plan.interfaceIndex;
  memcpy(&request.gsr_group, &plan.group, sizeof plan.group);
  memcpy(&request.gsr_source, source, sizeof *source);
  return setsockopt(fd, levelOf(plan.family),
                    join ? MCAST_JOIN_SOURCE_GROUP : MCAST_LEAVE_SOURCE_GROUP, &request,
                    sizeof request);
}

// Compares family and address only. Port and IPv6 scope are left out, so a source parsed with port
// 0 still matches a datagram sent from any port.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b)->sin_addr.s_addr;
  }
  return memcmp(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr,
                &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// An IPv4 sender seen through a dual-stack socket, back as IPv4.
void unmapIPv4(const sockaddr_storage* from, sockaddr_storage* out) {
  *out = *from;
  // A native IPv4 sender, or an IPv6 one that is not mapped, goes out as the plain copy made
  // above.
  if (from->ss_family != AF_INET6) return;
  const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(from);
  if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return;
  sockaddr_in v4;
  memset(&v4, 0, sizeof v4);
  v4.sin_family = AF_INET;
  v4.sin_port = v6->sin6_port;
  // A mapped address is ten zero bytes, two 0xFF bytes, then the IPv4 address in bytes 12 to 15.
  // Those four are already in network order, so they are copied without a swap.
  memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], 4);
  memset(out, 0, sizeof *out);
  memcpy(out, &v4, sizeof v4);
}

}  // namespace

// Works on a local plan and copies it to the output only at the end, so a refused setting leaves
// the caller's plan as it was. No socket is opened here.
bool resolveNetworkSettings(const RTPNetworkSettings& settings, RTPNetworkSocket* out) {
  RTPNetworkSocket plan;
  // Each text must end inside its array: a host that filled one to the brim is refused.
  const bool terminated = memchr(settings.localAddress, 0, sizeof settings.localAddress) &&
                          memchr(settings.group, 0, sizeof settings.group) &&
                          memchr(settings.interfaceName, 0, sizeof settings.interfaceName);
  if (!terminated) {
    MM_LOG_ERROR("RTPNetworkSource:an address or interface name is not terminated");
    return false;
  }
  // Checked before the loop below, which indexes arrays of RTP_MAX_MULTICAST_SOURCES entries by
  // this count.
  if (settings.sourceCount > RTP_MAX_MULTICAST_SOURCES) {
    MM_LOG_ERROR("RTPNetworkSource:%u sources asked for; at most %u can be joined",
                 settings.sourceCount, RTP_MAX_MULTICAST_SOURCES);
    return false;
  }
  // The settings pick one of three shapes: a group (bound to the group itself), a local address
  // (unicast), or neither (the wildcard of the chosen family). The ipv6 flag counts only in the
  // last one; otherwise the address text decides the family.
  if (settings.group[0] != '\0') {
    if (!parseAddress(settings.group, &plan.group) || !isMulticast(plan.group)) {
      MM_LOG_ERROR("RTPNetworkSource:'%s' is not a multicast group address", settings.group);
      return false;
    }
    plan.multicast = true;
    plan.family = plan.group.ss_family;
    // Bound to the group, the socket is not handed other groups' datagrams on this port.
    plan.local = plan.group;
    if (settings.localAddress[0] != '\0') {
      MM_LOG_ERROR("RTPNetworkSource:a multicast receiver binds its group; local address '%s' "
                   "is not taken",
                   settings.localAddress);
      return false;
    }
  } else if (settings.sourceCount != 0) {
    MM_LOG_ERROR("RTPNetworkSource:sources are given without a multicast group");
    return false;
  } else if (settings.localAddress[0] != '\0') {
    if (!parseAddress(settings.localAddress, &plan.local)) {
      MM_LOG_ERROR("RTPNetworkSource:'%s' is not a numeric IPv4 or IPv6 address",
                   settings.localAddress);
      return false;
    }
    plan.family = plan.local.ss_family;
  } else {
    plan.family = settings.ipv6 ? AF_INET6 : AF_INET;
    plan.local.ss_family = static_cast<sa_family_t>(plan.family);  // the wildcard: all zero
  }
  for (unsigned int i = 0; i < settings.sourceCount; ++i) {
    // The order of the tests matters: the text is proved to end inside its array before it is
    // parsed, and its family is read only after parsing. An IPv6 source with an IPv4 group is
    // refused here, as one socket level serves both in a join.
    if (memchr(settings.sources[i], 0, sizeof settings.sources[i]) == nullptr ||
        !parseAddress(settings.sources[i], &plan.sources[i]) ||
        plan.sources[i].ss_family != plan.family || isMulticast(plan.sources[i])) {
      MM_LOG_ERROR("RTPNetworkSource:source %u is not a unicast address of the group's family",
                   i + 1);
      return false;
    }
  }
  plan.sourceCount = settings.sourceCount;
  plan.interfaceIndex = settings.interfaceIndex;
  // A name takes precedence over a numeric index given along with it.
  if (settings.interfaceName[0] != '\0') {
    plan.interfaceIndex = if_nametoindex(settings.interfaceName);
    // if_nametoindex returns 0 for an unknown name, and 0 in the plan means the routing default.
    // Without this check a mistyped name would quietly join on another interface.
    if (plan.interfaceIndex == 0) {
      const int error = errno;
      MM_LOG_ERROR("RTPNetworkSource:no interface named '%s' (errno %d)", settings.interfaceName,
                   error);
      return false;
    }
  }
  *out = plan;
  return true;
}

int openNetworkSocket(RTPNetworkSocket* plan, long port) {
  // The port and scope go into a copy, so plan->local keeps no port and the same plan can be
  // opened on another port.
  sockaddr_storage local = plan->local;
  setPort(&local, port);
  if (plan->multicast && plan->family == AF_INET6) {
    // A link-scoped group is bound on the interface it is joined on.
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_scope_id = plan->interfaceIndex;
  }
  char where[INET6_ADDRSTRLEN + 8];
  formatOrigin(&local, where, sizeof where);
  const int fd = socket(plan->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // errno is saved before logging, since the calls made for the log line may change it.
    const int error = errno;
    MM_LOG_ERROR("RTPNetworkSource:cannot make a UDP socket for %s: errno %d (%s)", where, error,
                 strerror(error));
    return -1;
  }
  const int on = 1;
  const int off = 0;
  // IPV6_V6ONLY and SO_REUSEADDR only help if set before bind, so both come ahead of it.
  if (plan->family == AF_INET6) {
    // The wildcard takes IPv4 senders too; a given address is of one family anyway.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (plan->multicast) {
    // Several receivers on one host may join the same group and port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), addressLength(local)) != 0) {
    const int error = errno;
    MM_LOG_ERROR("RTPNetworkSource:cannot bind %s: errno %d (%s)", where, error, strerror(error));
    close(fd);
    return -1;
  }
  // A unicast receiver is ready once bound; the rest is membership.
  if (!plan->multicast) return fd;
  char group[INET6_ADDRSTRLEN];
  formatPlain(&plan->group, group, sizeof group);
  // With three sources this makes three joins, one for each (group, source) pair. With none it
  // makes a single join with a null source, meaning any sender.
  const unsigned int joins = plan->sourceCount != 0 ? plan->sourceCount : 1;
  for (unsigned int i = 0; i < joins; ++i) {
    const sockaddr_storage* source = plan->sourceCount != 0 ? &plan->sources[i] : nullptr;
    if (changeMembership(*plan, fd, source, true) != 0) {
      const int error = errno;
      char sender[INET6_ADDRSTRLEN] = "any source";
      if (source != nullptr) formatPlain(source, sender, sizeof sender);
      MM_LOG_ERROR("RTPNetworkSource:cannot join %s from %s on interface %u: errno %d (%s)",
                   group, sender, plan->interfaceIndex, error, strerror(error));
      close(fd);  // closing leaves what was joined before
      return -1;
    }
    plan->joined = true;
  }
  MM_LOG_TRACE("RTPNetworkSource:joined %s (%u sources) on interface %u, port %ld", group,
               plan->sourceCount, plan->interfaceIndex, port);
  return fd;
}

// Mirrors the joins of openNetworkSocket, so fd must be the socket they were made on and the
// plan's group, sources and interface must be unchanged since. A leave that fails is logged and
// the remaining ones are still tried. Clearing joined makes a second call do nothing.
void leaveNetworkGroups(RTPNetworkSocket* plan, int fd) {
  if (!plan->joined || fd < 0) return;
  const unsigned int leaves = plan->sourceCount != 0 ? plan->sourceCount : 1;
  for (unsigned int i = 0; i < leaves; ++i) {
    const sockaddr_storage* source = plan->sourceCount != 0 ? &plan->sources[i] : nullptr;
    if (changeMembership(*plan, fd, source, false) != 0) {
      const int error = errno;
      MM_LOG_ERROR("RTPNetworkSource:leaving the group failed: errno %d", error);
    }
  }
  plan->joined = false;
  MM_LOG_TRACE("RTPNetworkSource:left the multicast group");
}

bool isJoinedSource(const RTPNetworkSocket& plan, const sockaddr_storage* from) {
  sockaddr_storage sender;
  // The plan's sources are held as parsed, so a mapped sender has to become IPv4 first or the
  // family test in sameAddress would reject it.
  unmapIPv4(from, &sender);
  for (unsigned int i = 0; i < plan.sourceCount; ++i) {
    if (sameAddress(plan.sources[i], sender)) return true;
  }
  // Also the answer for every sender when the plan lists no sources, so a false from an any-source
  // plan does not mean a foreign sender.
  return false;
}

}  // namespace android
