// What continuity counters can reveal of a loss, worked out from the stream itself: the TS
// packets really dropped that carry a payload on a PID other than the null PID, and that lie
// between two packets of their PID that did arrive. Tests compare a receiver's estimate with it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tsloss {

constexpr size_t kTsPacket = 188;

// lost[i]: the stream's TS packet i was dropped. -1 when some PID lost 16 or more in a row,
// which a 4-bit counter cannot tell from fewer.
inline long long revealedLoss(const std::string& stream, const std::vector<bool>& lost) {
  struct Packet {
    int pid;
    bool counted;
  };
  std::vector<Packet> packets;
  for (size_t at = 0; at + kTsPacket <= stream.size(); at += kTsPacket) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    packets.push_back({pid, (p[3] & 0x10) != 0 && pid != 0x1FFF});
  }
  std::map<int, std::pair<size_t, size_t>> received;  // PID: first and last packet that arrived
  for (size_t i = 0; i < packets.size() && i < lost.size(); i++) {
    if (lost[i] || !packets[i].counted) continue;
    auto found = received.find(packets[i].pid);
    if (found == received.end()) {
      received[packets[i].pid] = {i, i};
    } else {
      found->second.second = i;
    }
  }
  long long revealed = 0;
  std::map<int, int> run;
  for (size_t i = 0; i < packets.size() && i < lost.size(); i++) {
    if (!packets[i].counted) continue;
    auto span = received.find(packets[i].pid);
    if (span == received.end() || i < span->second.first || i > span->second.second) continue;
    if (!lost[i]) {
      run[packets[i].pid] = 0;
      continue;
    }
    revealed++;
    if (++run[packets[i].pid] >= 16) return -1;
  }
  return revealed;
}

}  // namespace tsloss
