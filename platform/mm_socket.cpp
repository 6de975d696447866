// Socket options of the receiver's sockets over Linux's (and Android's) socket API.
#include "mm_socket.h"

#include <errno.h>
#include <sys/socket.h>

namespace {

// SO_MEMINFO's figures, in the kernel's order (linux/sock_diag.h); drops come ninth.
constexpr int kMemInfoFigures = 9;
constexpr int kMemInfoDrops = 8;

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
