// Column and row FEC datagrams of a UDP send.
#include "FecSender.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mm_socket.h"

namespace rtpts {

// The options are written only after every check has passed; on an error they keep their old
// values.
std::string parseFecMatrix(const std::string& text, FecSendOptions* options) {
  // Plain digits only: sscanf's %u would take a sign, blanks and numbers past 2^32 wrapped
  // ("-4294967288,10" as 8,10).
  const size_t comma = text.find(',');
  // Three digits at most keep the value below 1000, so the sum cannot overflow.
  auto plain = [](const std::string& part, unsigned* out) {
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    *out = value;
    return true;
  };
  unsigned columns = 0, rows = 0;
  // The test for npos must come first: npos + 1 wraps to 0, and the second substr would then take
  // the whole text.
  if (comma == std::string::npos || !plain(text.substr(0, comma), &columns) ||
      !plain(text.substr(comma + 1), &rows)) {
    return "expected L,D (columns,rows), e.g. 10,10";
  }
  // The encoder itself judges the limits, so this check and the one in open() cannot drift apart.
  // The probe is thrown away.
  android::RTPFecEncoder probe;
  if (!probe.init(columns, rows, true))
    return "L must be 1-20, D 4-20, and L*D at most 100 (SMPTE 2022-1)";
  options->columns = columns;
  options->rows = rows;
  return "";
}

FecSender::~FecSender() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool FecSender::open(const std::string& host,
                     uint16_t port,
                     const FecSendOptions& options,
                     std::string* error) {
  if (!encoder_.init(options.columns, options.rows, options.rowFec)) {
    *error = "FEC matrix outside the SMPTE 2022-1 limits";
    return false;
  }
  // The row port is P+4, and 65531 + 4 = 65535 is the last valid port.
  if (port > 65531) {
    *error = "FEC needs ports P+2 and P+4: P must be at most 65531";
    return false;
  }
  for (int k = 0; k < 2; ++k) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // For port 5004, k = 0 gives 5006 for columns and k = 1 gives 5008 for rows, the same index
    // that onFecPacket uses for to_ and sent_.
    std::string service = std::to_string(port + 2 + 2 * k);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr || found->ai_addrlen > sizeof to_[k]) {
      *error =
          "cannot resolve " + host + " for FEC: " + (rc != 0 ? gai_strerror(rc) : "no address");
      if (found)
        freeaddrinfo(found);
      return false;
    }
    // One unconnected socket serves both ports, as each sendto names its destination.
    if (k == 0)
      fd_ = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::memcpy(to_[k], found->ai_addr, found->ai_addrlen);
    toLength_ = found->ai_addrlen;
    freeaddrinfo(found);
    if (fd_ < 0) {
      *error = std::string("cannot open the FEC socket: ") + std::strerror(errno);
      return false;
    }
  }
  if (options.dscp >= 0 && MM_Socket_SetDscp(fd_, options.dscp) != 0) {
    *error =
        "--dscp " + std::to_string(options.dscp) + " on the FEC socket: " + std::strerror(errno);
    return false;
  }
  next_ = 0;
  return true;
}

// Called back from inside encoder_.protect(). It returns nothing, so a failure is left in
// sendError_ for protectUpTo to report.
void FecSender::onFecPacket(android::RTPFecDirection direction,
                            const uint8_t* packet,
                            size_t length) {
  int k = direction == android::RTPFecDirection::COLUMN ? 0 : 1;
  // Bounded retries on a full buffer; a refused datagram (nobody on the port yet) is UDP's way.
  for (int attempt = 0; attempt < 100; ++attempt) {
    ssize_t n = ::sendto(fd_, packet, length, MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(to_[k]), toLength_);
    // A refused datagram is counted as sent too.
    if (n == static_cast<ssize_t>(length) || (n < 0 && errno == ECONNREFUSED)) {
      ++sent_[k];
      return;
    }
    if (n < 0 && errno != EINTR && errno != ENOBUFS && errno != EAGAIN)
      break;
  }
  // Reached after a hard error or when the attempts run out. Nothing clears sendError_, so every
  // later protectUpTo fails as well.
  sendError_ = std::string("FEC send failed: ") + std::strerror(errno);
}

bool FecSender::protectUpTo(size_t index,
                            const uint8_t* packet,
                            size_t length,
                            const BuildPacket& build,
                            std::string* error) {
  // The encoder has to see each index once and in order. With next_ at 3 and index 5, packets 3
  // and 4 are built again, then 5 is protected from the caller's bytes and next_ becomes 6.
  for (; next_ < index; ++next_) {
    size_t n = build(next_, scratch_);
    // next_ has not moved yet, so another call would ask for this same packet again.
    if (n == 0) {
      *error = "FEC: packet " + std::to_string(next_) + " could not be read again";
      return false;
    }
    encoder_.protect(scratch_, n, this);
  }
  // An index below next_ was already protected when a later packet overtook it, so it is not given
  // to the encoder twice.
  if (next_ == index) {
    encoder_.protect(packet, length, this);
    ++next_;
  }
  if (!sendError_.empty()) {
    *error = sendError_;
    return false;
  }
  return true;
}

}  // namespace rtpts
