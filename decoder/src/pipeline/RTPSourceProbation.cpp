// Source probation: candidates keyed by sender and SSRC, each holding its latest packet.
#include "pipeline/RTPSourceProbation.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "mm_osal.h"

namespace android {

// The same host: family and address, ports aside (the sender's RTCP leaves from a port of its
// own). An IPv4-mapped IPv6 address is its IPv4 address.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  auto v4 = [](const sockaddr_storage& s, uint32_t* out) {
    if (s.ss_family == AF_INET) {
      *out = reinterpret_cast<const sockaddr_in*>(&s)->sin_addr.s_addr;
      return true;
    }
    if (s.ss_family == AF_INET6) {
      const in6_addr& x = reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&x)) {
        memcpy(out, x.s6_addr + 12, 4);
        return true;
      }
    }
    return false;
  };
  uint32_t x = 0, y = 0;
  const bool ax = v4(a, &x);
  const bool by = v4(b, &y);
  if (ax || by)
    return ax && by && x == y;
  if (a.ss_family != AF_INET6 || b.ss_family != AF_INET6)
    return false;
  return memcmp(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr,
                &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
}

bool sameOrigin(const sockaddr_storage* a, const sockaddr_storage* b) {
  if (a == nullptr || b == nullptr)
    return a == b;
  if (a->ss_family != b->ss_family)
    return false;
  if (a->ss_family == AF_INET) {
    const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(a);
    const sockaddr_in* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
  }
  if (a->ss_family == AF_INET6) {
    const sockaddr_in6* x = reinterpret_cast<const sockaddr_in6*>(a);
    const sockaddr_in6* y = reinterpret_cast<const sockaddr_in6*>(b);
    return memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
           x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id;
  }
  return memcmp(a, b, sizeof *a) == 0;
}

void formatOrigin(const sockaddr_storage* origin, char* out, unsigned int size) {
  if (size == 0)
    return;
  char address[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (origin != nullptr && origin->ss_family == AF_INET) {
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(origin);
    inet_ntop(AF_INET, &v4->sin_addr, address, sizeof address);
    port = ntohs(v4->sin_port);
    snprintf(out, size, "%s:%u", address, port);
  } else if (origin != nullptr && origin->ss_family == AF_INET6) {
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(origin);
    inet_ntop(AF_INET6, &v6->sin6_addr, address, sizeof address);
    port = ntohs(v6->sin6_port);
    snprintf(out, size, "[%s]:%u", address, port);
  } else {
    snprintf(out, size, "?");
  }
}

RTPSourceProbation::RTPSourceProbation() : candidates_(), memory_(nullptr), clock_(0) {}

RTPSourceProbation::~RTPSourceProbation() {
  if (memory_ != nullptr)
    MM_Free(memory_);
}

void RTPSourceProbation::init() {
  if (memory_ != nullptr)
    return;
  memory_ = static_cast<unsigned char*>(MM_Malloc(CANDIDATES * RTP_PAYLOAD_SIZE));
  for (unsigned int i = 0; i < CANDIDATES; ++i) {
    candidates_[i].storage = memory_ != nullptr ? memory_ + i * RTP_PAYLOAD_SIZE : nullptr;
  }
}

RTPSourceProbation::Outcome RTPSourceProbation::offer(const rtp_packet& pkt,
                                                      const sockaddr_storage* from,
                                                      rtp_packet* earlier,
                                                      unsigned int* dropped) {
  *dropped = 0;
  if (memory_ == nullptr) {
    // Nothing can be held: the source is taken on its first packet, as without probation.
    *earlier = rtp_packet{};
    return PASSED;
  }
  Candidate* match = nullptr;
  Candidate* spare = nullptr;
  for (Candidate& c : candidates_) {
    if (!c.used) {
      if (spare == nullptr)
        spare = &c;
      continue;
    }
    if (c.held.ssrc == pkt.ssrc && c.hasOrigin == (from != nullptr) &&
        sameOrigin(c.hasOrigin ? &c.origin : nullptr, from)) {
      match = &c;
      break;
    }
  }
  // In sequence: the same numbering, within the reorder depth either way, so that a swap of
  // the stream's first two packets does not cost them.
  const uint16_t after =
      match != nullptr ? static_cast<uint16_t>(pkt.seqNum - match->held.seqNum) : 0;
  const uint16_t before =
      match != nullptr ? static_cast<uint16_t>(match->held.seqNum - pkt.seqNum) : 0;
  if (match != nullptr && ((after >= 1 && after <= RTP_REORDER_SLOTS) ||
                           (before >= 1 && before <= RTP_REORDER_SLOTS))) {
    *earlier = match->held;
    // Its payload stays in storage until this candidate is used again; forgetting the others
    // is the caller's business (clear()).
    match->used = false;
    return PASSED;
  }
  if (match != nullptr && match->held.seqNum == pkt.seqNum)
    return DUPLICATE;
  Candidate* target = match;
  if (target == nullptr) {
    target = spare;
    if (target == nullptr) {
      // All in use: the stalest gives way.
      target = &candidates_[0];
      for (Candidate& c : candidates_) {
        if (c.age < target->age)
          target = &c;
      }
      *dropped = 1;
    }
  } else {
    *dropped = 1;  // out of sequence: its earlier packet is not taken
  }
  target->used = true;
  target->hasOrigin = from != nullptr;
  if (from != nullptr)
    target->origin = *from;
  target->held = pkt;
  target->held.payload = target->storage;
  // The admission path has already refused payloads longer than a slot.
  if (pkt.payloadLen != 0)
    memcpy(target->storage, pkt.payload, pkt.payloadLen);
  target->age = ++clock_;
  return HELD;
}

unsigned int RTPSourceProbation::clear() {
  unsigned int dropped = 0;
  for (Candidate& c : candidates_) {
    if (c.used)
      ++dropped;
    c.used = false;
  }
  return dropped;
}

bool RTPSourceProbation::takeLone(rtp_packet* pkt, sockaddr_storage* from, bool* hasFrom) {
  Candidate* lone = nullptr;
  for (Candidate& c : candidates_) {
    if (!c.used)
      continue;
    if (lone != nullptr)
      return false;
    lone = &c;
  }
  if (lone == nullptr)
    return false;
  *pkt = lone->held;
  *hasFrom = lone->hasOrigin;
  if (lone->hasOrigin)
    *from = lone->origin;
  lone->used = false;
  return true;
}

}  // namespace android
