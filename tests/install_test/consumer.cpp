// Uses the installed headers and library the way a host does: make a port, start it, size it.
#include <RTPStreamPort.h>
#include <mm_log.h>

#include <cstdio>

int main() {
  MM_PRIO_ERROR = 0;  // the consumer's output is what the test reads
  RTPStreamPort port(0);
  long long available = -1;
  if (port.Start() != 0 || port.GetLocalPort() <= 0 || port.GetNumBytesAvailable(&available) != 0) {
    std::printf("consumer: the installed stream port did not start\n");
    return 1;
  }
  std::printf("consumer: listening on udp port %d, %lld bytes so far\n", port.GetLocalPort(), available);
  return 0;
}
