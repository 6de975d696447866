// SMPTE 2022-1 FEC beside a UDP send: column FEC to port P+2, row FEC to P+4, built by the
// library's encoder over the stream's packets in sequence order, dropped ones included (the
// loss an impairment simulates is the wire's, after the FEC was made).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "repair/RTPFec.h"

namespace rtpts {

struct FecSendOptions {
  unsigned columns = 0;  // L; 0: no FEC
  unsigned rows = 0;     // D
  bool rowFec = true;    // false: column FEC only
  int dscp = -1;         // >= 0: the DSCP of the FEC datagrams
};

// "L,D" (the SMPTE 2022-1 limits: L 1-20, D 4-20, L*D <= 100); empty when it parses, else why not.
std::string parseFecMatrix(const std::string& text, FecSendOptions* options);

class FecSender : private android::RTPFecEncoderOutput {
 public:
  FecSender() = default;
  ~FecSender() override;
  FecSender(const FecSender&) = delete;
  FecSender& operator=(const FecSender&) = delete;

  // Opens the socket for host:port+2 and host:port+4.
  bool open(const std::string& host,
            uint16_t port,
            const FecSendOptions& options,
            std::string* error);
  bool active() const { return fd_ >= 0; }

  // Builds packet `index` of the stream into out (RTP_FEC_MAX_MEDIA_PACKET bytes); 0 on failure.
  using BuildPacket = std::function<size_t(size_t index, uint8_t* out)>;
  // The packet of `index` has just been sent: protects every packet up to it not yet protected,
  // asking `build` for the ones before it (dropped, or still to come out of a reordering).
  bool protectUpTo(size_t index,
                   const uint8_t* packet,
                   size_t length,
                   const BuildPacket& build,
                   std::string* error);
  // The lowest packet index not yet protected: the input must keep it.
  size_t nextIndex() const { return next_; }

  uint64_t columnPackets() const { return sent_[0]; }
  uint64_t rowPackets() const { return sent_[1]; }

 private:
  void onFecPacket(android::RTPFecDirection direction,
                   const uint8_t* packet,
                   size_t length) override;

  android::RTPFecEncoder encoder_;
  int fd_ = -1;
  uint8_t to_[2][128] = {};  // sockaddr_storage of P+2 and P+4
  unsigned toLength_ = 0;
  size_t next_ = 0;
  uint64_t sent_[2] = {0, 0};
  std::string sendError_;
  uint8_t scratch_[android::RTP_FEC_MAX_MEDIA_PACKET];
};

}  // namespace rtpts
