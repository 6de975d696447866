// What the RIST sender reads from and writes to its RTCP port, on top of the RTCP codec.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RistRetransmit.h"

namespace rtpts {

// The most ranges one datagram can carry: 4 bytes a range NACK entry, and a generic NACK's
// PID + BLP at most 9 runs in 4 bytes, in a datagram of up to 2048 bytes.
constexpr size_t kMaxFeedbackDatagram = 2048;
constexpr size_t kMaxFeedbackRanges = kMaxFeedbackDatagram / 4 * 9;

// Adds the ranges asked for by every range and generic NACK in a compound packet to *out, and
// the LSR/DLSR of a report block about `ourSsrc`. False when the datagram is not a readable
// RTCP compound (what was read before the damage is kept).
bool decodeFeedback(const uint8_t* datagram,
                    size_t length,
                    uint32_t ourSsrc,
                    FeedbackRequests* out);

// SR with no report blocks, then SDES with a CNAME: the compound a sender sends. 0 when it does
// not fit.
size_t encodeSenderReport(uint32_t ssrc,
                          uint64_t ntpTime,
                          uint32_t rtpTimestamp,
                          uint32_t packetCount,
                          uint32_t octetCount,
                          uint8_t* out,
                          size_t capacity);

}  // namespace rtpts
