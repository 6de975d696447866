// Turns a UDP receiver's network settings into a socket: family, bind address, group
// membership (any-source or source-specific) on an interface, and the source filter.
#pragma once

#include <sys/socket.h>

#include "RTPDataSource.h"

namespace android {

// The settings resolved into addresses, and what the socket has joined.
struct RTPNetworkSocket {
  int family = AF_INET;
  sockaddr_storage local{};  // the bind address (the group for a multicast receiver)
  bool multicast = false;
  sockaddr_storage group{};
  sockaddr_storage sources[RTP_MAX_MULTICAST_SOURCES]{};
  unsigned int sourceCount = 0;
  unsigned int interfaceIndex = 0;  // 0: the routing default
  bool joined = false;              // memberships are held on the socket now
};

// Checks and resolves the settings; false with a log line naming what is wrong.
bool resolveNetworkSettings(const RTPNetworkSettings& settings, RTPNetworkSocket* out);

// A UDP socket bound to plan->local on `port`, with every membership of the plan joined;
// -1 with a log line naming the address and errno.
int openNetworkSocket(RTPNetworkSocket* plan, long port);

// Leaves every membership held on fd (a no-op when none is).
void leaveNetworkGroups(RTPNetworkSocket* plan, int fd);

// Whether a datagram from `from` was sent by one of the joined sources (the address alone; the
// port is the sender's choice). IPv4-mapped IPv6 senders compare as IPv4.
bool isJoinedSource(const RTPNetworkSocket& plan, const sockaddr_storage* from);

}  // namespace android
