// Loopback socket helpers shared by the test relays: an address on 127.0.0.1, a bound UDP
// socket with a receive buffer large enough for an unpaced sender, and the port it got.
#pragma once

#include <netinet/in.h>

namespace loopback {

sockaddr_in address(int port);
// A UDP socket bound to 127.0.0.1:port (0: any free port), or -1.
int bindUdp(int port);
// The local port of a bound socket, 0 when unknown.
int boundPort(int fd);

}  // namespace loopback
