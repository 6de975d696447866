// What this host did to a capture: the datagrams its kernel dropped because a socket's receive
// buffer was full, and the receive buffer it granted against the one asked for.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "RTPStatistics.h"

namespace rtpts {

// The lost packets that this host's drops do not account for: lost on the way, at least.
long long networkLost(const android::RTPStatistics& s);
// `host_dropped`, `network_lost`, `fec_host_dropped`, `rcvbuf_requested`, `rcvbuf_granted`.
void addHostFigures(nlohmann::json* figures, const android::RTPStatistics& s);
// The line said at start when the kernel granted less receive buffer than asked; "" when it
// granted all of it, or none was asked for.
std::string receiveBufferShortfall(const android::RTPStatistics& s);
// The summary's lines about this host's drops, only when there were any; `recvHints` names the
// option that helps.
void printHostDrops(FILE* to, const char* command, const android::RTPStatistics& s, bool recvHints);

}  // namespace rtpts
