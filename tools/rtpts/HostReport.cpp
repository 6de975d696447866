// What this host did to a capture, as a person reads it and as JSON (see HostReport.h).
#include "HostReport.h"

#include <algorithm>

namespace rtpts {

namespace {

// "64 MiB", "208 KiB", "1000 bytes": exact, in the largest unit that divides it.
std::string sizeText(long long bytes) {
  if (bytes > 0 && bytes % (1024 * 1024) == 0)
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes > 0 && bytes % 1024 == 0)
    return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

long long networkLost(const android::RTPStatistics& s) {
  // A dropped datagram is lost only once a later packet shows its gap, and FEC or a
  // retransmission may give it back: the drops account for at most all of the loss.
  const long long lost = s.lost;
  return lost - std::min<long long>(lost, s.hostDroppedPackets);
}

void addHostFigures(nlohmann::json* figures, const android::RTPStatistics& s) {
  (*figures)["host_dropped"] = s.hostDroppedPackets;
  (*figures)["network_lost"] = networkLost(s);
  (*figures)["fec_host_dropped"] = s.fecHostDroppedPackets;
  (*figures)["rcvbuf_requested"] = s.receiveBufferRequested;
  (*figures)["rcvbuf_granted"] = s.receiveBufferGranted;
}

std::string receiveBufferShortfall(const android::RTPStatistics& s) {
  if (s.receiveBufferRequested <= 0 || s.receiveBufferGranted < 0 ||
      s.receiveBufferGranted >= s.receiveBufferRequested)
    return "";
  return "--rcvbuf " + sizeText(s.receiveBufferRequested) + " asked, the kernel granted " +
         sizeText(s.receiveBufferGranted) +
         " (net.core.rmem_max; raise it with sysctl, or run with CAP_NET_ADMIN)";
}

void printHostDrops(FILE* to,
                    const char* command,
                    const android::RTPStatistics& s,
                    bool recvHints) {
  const char* why = recvHints ? "socket buffer full; try --rcvbuf" : "socket buffer full";
  if (s.hostDroppedPackets > 0) {
    const long long dropped = s.hostDroppedPackets;
    const long long ofLost = std::min<long long>(s.lost, dropped);
    std::fprintf(to, "rtpts %s: lost %lld: %lld dropped by this host (%s), %lld on the network",
                 command, static_cast<long long>(s.lost), ofLost, why, networkLost(s));
    if (dropped > ofLost)
      std::fprintf(to, "; %lld datagrams dropped in all", dropped);
    std::fputc('\n', to);
  }
  if (s.fecHostDroppedPackets > 0) {
    std::fprintf(to, "rtpts %s: %lld FEC datagrams dropped by this host (%s)\n", command,
                 static_cast<long long>(s.fecHostDroppedPackets), why);
  }
}

}  // namespace rtpts
