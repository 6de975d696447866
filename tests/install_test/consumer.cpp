// Uses the installed headers and library the way a host does: make a port, start it, size it.
#include <rtpts/RTPStreamPort.h>
#include <rtpts/mm_log.h>

#include <cstdio>

// Only <prefix>/include is on the path: the library's headers are reached through rtpts/ alone,
// so a generic name such as List.h can never resolve to one of ours.
#if __has_include(<RTPStreamPort.h>) || __has_include(<mm_osal.h>) || __has_include(<List.h>)
#error "the package puts the rtpts header directory itself on the include path"
#endif
// Headers that no public header includes are not shipped.
#if __has_include(<rtpts/List.h>) || __has_include(<rtpts/mm_test.h>)
#error "the package installs headers that no public header needs"
#endif

int main() {
  MM_PRIO_ERROR = 0;  // the consumer's output is what the test reads
  RTPStreamPort port(0);
  long long available = -1;
  long long oldest = 0;
  if (port.Start() != 0 || port.GetLocalPort() <= 0 || port.GetNumBytesAvailable(&available) != 0 ||
      port.GetOldestOffset(&oldest) != 0) {
    std::printf("consumer: the installed stream port did not start\n");
    return 1;
  }
  std::printf("consumer: listening on udp port %d, %lld bytes so far, oldest %lld\n",
              port.GetLocalPort(), available, oldest);
  return 0;
}
