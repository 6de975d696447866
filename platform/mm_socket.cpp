// Socket options of the receiver's sockets over Linux's (and Android's) socket API.
#include "mm_socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

namespace {

// SO_MEMINFO's figures, in the kernel's order (linux/sock_diag.h); drops come ninth.
constexpr int kMemInfoFigures = 9;
constexpr int kMemInfoDrops = 8;

int socketFamily(int fd) {
  int family = 0;
  socklen_t length = sizeof family;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0)
    return -1;
  return family;
}

}  // namespace

int MM_Socket_GetReceiveBuffer(int fd, int* granted, int* reported) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0)
    return -1;
  if (reported != nullptr)
    *reported = size;
  if (granted != nullptr)
    *granted = size / 2;
  return 0;
}

int MM_Socket_SetReceiveBuffer(int fd, int bytes, int* granted, int* reported) {
  // A refused request leaves the size as it was, and the size is what the caller wants to know.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  int took = 0;
  if (MM_Socket_GetReceiveBuffer(fd, &took, nullptr) != 0)
    return -1;
#ifdef SO_RCVBUFFORCE
  if (took < bytes) {
    // Beyond the system's cap: allowed to privileged processes only.
    const int error = errno;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    errno = error;
  }
#endif
  return MM_Socket_GetReceiveBuffer(fd, granted, reported);
}

int MM_Socket_EnableDropCount(int fd) {
#ifdef SO_RXQ_OVFL
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0 ? 0 : -1;
#else
  (void)fd;
  return -1;
#endif
}

int MM_Socket_ReadDropCount(int fd, uint32_t* drops) {
#ifdef SO_MEMINFO
  uint32_t figures[kMemInfoFigures] = {};
  socklen_t length = sizeof figures;
  if (drops == nullptr || getsockopt(fd, SOL_SOCKET, SO_MEMINFO, figures, &length) != 0 ||
      length < sizeof figures)
    return -1;
  *drops = figures[kMemInfoDrops];
  return 0;
#else
  (void)fd;
  (void)drops;
  return -1;
#endif
}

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
