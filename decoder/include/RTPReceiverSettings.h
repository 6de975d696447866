// Every setting of one receiver in one place: how it listens, frames, reorders and repairs.
#pragma once

#include <cstdint>

namespace android {

// How a TCP byte stream is cut into RTP packets.
enum RTPTcpFraming {
  RTP_TCP_FRAMING_NONE = 0,     // consecutive 1328-byte records (the last may be shorter)
  RTP_TCP_FRAMING_RFC4571 = 1,  // each packet preceded by its 16-bit big-endian length
};

// How UDP datagrams carry the transport stream.
enum RTPFraming {
  RTP_FRAMING_RTP = 0,     // RTP with payload type 33 (the default)
  RTP_FRAMING_RAW_TS = 1,  // bare 188-byte TS packets, appended in arrival order
  RTP_FRAMING_AUTO = 2,    // decided once two datagrams of one sender are clearly the same one
};

constexpr unsigned int RTP_ADDRESS_TEXT_SIZE = 46;    // INET6_ADDRSTRLEN
constexpr unsigned int RTP_INTERFACE_NAME_SIZE = 16;  // IFNAMSIZ
constexpr unsigned int RTP_MAX_MULTICAST_SOURCES = 8;
constexpr unsigned int RTP_MAX_ALLOWED_SOURCES = 8;
// Seamless protection (SMPTE 2022-7): the primary path and up to 3 more.
constexpr unsigned int RTP_MAX_PATHS = 4;

// A range of senders: a numeric IPv4 or IPv6 address (ending with a 0) and how many of its
// leading bits must match, 0 to 32 or 0 to 128.
struct RTPSourcePrefix {
  char address[RTP_ADDRESS_TEXT_SIZE] = {};
  unsigned int prefixLength = 0;
};

// Where a UDP receiver listens. Addresses are numeric (IPv4 or IPv6), each text ends with a 0.
// All empty: the IPv4 wildcard, unicast, as a receiver made with a port alone.
struct RTPNetworkSettings {
  // Unicast: the local address to bind instead of the wildcard.
  char localAddress[RTP_ADDRESS_TEXT_SIZE] = {};
  // Multicast: the group to join; the socket is bound to it (so other groups' datagrams on the
  // same port stay out) and shares the port with other receivers of the host.
  char group[RTP_ADDRESS_TEXT_SIZE] = {};
  // Source-specific multicast: the senders joined; datagrams from any other are refused.
  char sources[RTP_MAX_MULTICAST_SOURCES][RTP_ADDRESS_TEXT_SIZE] = {};
  unsigned int sourceCount = 0;  // 0: any source
  // The interface to join on, by name or index; neither: the routing default.
  char interfaceName[RTP_INTERFACE_NAME_SIZE] = {};
  unsigned int interfaceIndex = 0;
  // Without an address: bind the IPv6 wildcard, dual-stack (IPv4 senders are taken too).
  bool ipv6 = false;
};

// One more path of the same stream (SMPTE 2022-7): its own port and network source (UDP).
struct RTPNetworkPath {
  uint16_t port = 0;
  RTPNetworkSettings network;
};

// The receiver's settings, each with its default. RTPDataSource's setters record into one of
// these and applySettings takes a whole one; start checks them together.
struct RTPReceiverSettings {
  // Gives up the reorder queue's front gap once the oldest packet behind it has waited this
  // long; 0 waits until 20 packets are queued.
  uint32_t reorderTimeoutMs = 0;
  int receiveBufferSize = 0;  // socket receive buffer to ask for; 0: the default rule
  RTPTcpFraming tcpFraming = RTP_TCP_FRAMING_NONE;
  uint32_t sourceTimeoutMs = 0;      // 0: the first source is kept for good
  uint32_t acceptTimeoutMs = 15000;  // TCP wait for a peer, then for its first record
  // UDP: where to listen; all empty is the IPv4 wildcard.
  RTPNetworkSettings network;
  RTPFraming framing = RTP_FRAMING_RTP;
  bool recovery = false;
  uint32_t recoveryBufferMs = 1000;
  uint32_t recoveryMemoryLimit = 16u << 20;
  unsigned int receiveBatch = 32;  // datagrams per receive call, 1 to 64
  uint32_t receiveCoalescingUs = 0;
  bool fec = false;
  uint32_t fecMaxWaitMs = 5000;  // a bound: the matrix and rate cap the wait below it
  // Ring capacity in bytes; 0 or less (a setCacheSize value with the top bit set): the default.
  int32_t cacheSize = 0;
  // RTP payload type of the stream: 33 (MPEG-2 TS), or the dynamic type a sender gives MP2T.
  unsigned int payloadType = 33;
  // UDP: when any is given, only senders within these prefixes may lock the stream or take it
  // over; every other sender's datagrams are refused before they are parsed. None: any sender.
  RTPSourcePrefix allowedSources[RTP_MAX_ALLOWED_SOURCES] = {};
  unsigned int allowedSourceCount = 0;
  // UDP, RTP framing: the same stream on up to 3 more paths besides the receiver's own; the
  // first copy of each packet is taken. While two paths or more are given, a gap waits up to
  // pathWindowMs (1 to 2000) for another path's copy before it is given up or repaired.
  RTPNetworkPath extraPaths[RTP_MAX_PATHS - 1] = {};
  unsigned int extraPathCount = 0;
  uint32_t pathWindowMs = 150;
};

}  // namespace android
