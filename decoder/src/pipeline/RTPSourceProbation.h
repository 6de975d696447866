// Probation of sources that are not locked yet, in the manner of RFC 3550 A.1: a source (its
// sender's address and its SSRC) is taken only once two of its datagrams have come in sequence
// (within the reorder depth of each other), so that one stray datagram cannot capture the
// receiver. Each candidate holds its latest packet.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "rtp_packet.h"

namespace android {

// The same host: family and address, ports aside (a sender's RTCP and FEC leave from ports of
// their own). An IPv4-mapped IPv6 address is its IPv4 address.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b);
// True when both name the same sender (family, address and port); two nulls are one sender.
bool sameOrigin(const sockaddr_storage* a, const sockaddr_storage* b);
// "address:port" of an IPv4 or IPv6 sender, or "?" (out must hold 64 bytes).
void formatOrigin(const sockaddr_storage* origin, char* out, unsigned int size);

class RTPSourceProbation {
 public:
  static constexpr unsigned int CANDIDATES = 4;

  RTPSourceProbation();
  ~RTPSourceProbation();
  RTPSourceProbation(const RTPSourceProbation&) = delete;
  RTPSourceProbation& operator=(const RTPSourceProbation&) = delete;

  // Gets the memory for the held packets; without it every offer passes at once.
  void init();

  enum Outcome {
    HELD,       // kept as the candidate's latest packet
    PASSED,     // the candidate's second packet in sequence: *earlier is the one held before it
    DUPLICATE,  // a copy of the packet the candidate holds; nothing changes
  };
  // Offers a packet of a source that is not locked. On PASSED, *earlier has no payload (a null
  // payload pointer) when there was no memory to hold one; otherwise its payload stays valid
  // until the next call. *dropped counts the held packets this offer pushed out.
  Outcome offer(const rtp_packet& pkt, const sockaddr_storage* from, rtp_packet* earlier,
                unsigned int* dropped);
  // Forgets every candidate; returns how many held packets went with them.
  unsigned int clear();
  // When exactly one candidate holds a packet: gives it and its sender (for the end of a stream
  // that never locked, so that what came is not stranded) and forgets it.
  bool takeLone(rtp_packet* pkt, sockaddr_storage* from, bool* hasFrom);

 private:
  struct Candidate {
    bool used;
    bool hasOrigin;
    sockaddr_storage origin;
    rtp_packet held;  // payload points into storage
    unsigned char* storage;
    uint32_t age;  // order of last use, for replacing the stalest candidate
  };
  Candidate candidates_[CANDIDATES];
  unsigned char* memory_;
  uint32_t clock_;
};

}  // namespace android
