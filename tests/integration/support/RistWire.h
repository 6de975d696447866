// What the RIST tests read off the wire and need of the host: retransmissions (SSRC | 1), the
// sequence numbers a NACK compound asks for, and a free even port pair.
#pragma once

#include <cstdint>
#include <vector>

namespace rist {

// An RTP datagram under an odd SSRC: a Simple Profile retransmission.
bool isRetransmission(const std::vector<uint8_t>& datagram);
// The numbers the NACKs of one RTCP compound ask for, walked by its length fields: APP "RIST"
// ranges (a start, then how many follow) and RFC 4585 PID + BLP entries.
std::vector<uint16_t> askedFor(const std::vector<uint8_t>& compound);
// Whether the compound holds an APP "RIST" range NACK.
bool hasRangeNack(const std::vector<uint8_t>& compound);
// An even port with a free successor on 127.0.0.1, released again for a peer to bind (a short
// race); 0 when none was found.
int freeEvenPort();

}  // namespace rist
