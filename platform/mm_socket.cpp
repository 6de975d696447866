// Socket options through the platform layer (mm_socket.h).
#include "mm_socket.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

int socketFamily(int fd) {
  int family = 0;
  socklen_t length = sizeof family;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0)
    return -1;
  return family;
}

}  // namespace

int MM_Socket_SetDscp(int fd, int dscp) {
  if (dscp < 0 || dscp > 63) {
    errno = EINVAL;
    return -1;
  }
  const int family = socketFamily(fd);
  if (family < 0)
    return -1;
  const int value = dscp << 2;  // the upper six bits of the TOS / traffic class octet
  if (family == AF_INET6) {
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value) != 0)
      return -1;
    // A dual-stack socket sends to IPv4-mapped addresses with the IPv4 header's TOS; a
    // v6-only socket refuses it, which changes nothing.
    (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
    return 0;
  }
  if (family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return ::setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof value) == 0 ? 0 : -1;
}

int MM_Socket_GetDscp(int fd, int* dscp) {
  const int family = socketFamily(fd);
  if (family < 0)
    return -1;
  int value = 0;
  socklen_t length = sizeof value;
  const int rc = family == AF_INET6 ? ::getsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, &length)
                                    : ::getsockopt(fd, IPPROTO_IP, IP_TOS, &value, &length);
  if (rc != 0)
    return -1;
  *dscp = (value >> 2) & 0x3f;
  return 0;
}
