// The receiver's RTCP side in recovery mode (RIST Simple Profile, TR-06-1): the socket on P+1,
// receiver reports with a CNAME, NACKs when the parser's schedule says so, and the sender's
// reports read for the round trip and its clock. Worker thread only; the receive loop waits for
// it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "repair/RTPRtcp.h"

namespace android {

class RTPParser;
class RTPLogLimiter;

// Which NACK the receiver sends.
enum RTPNackForm {
  RTP_NACK_RANGE = 0,    // TR-06-1 APP "RIST" ranges (the default)
  RTP_NACK_GENERIC = 1,  // RFC 4585 PID + BLP
};

class RTPRecoverySession {
 public:
  // Between receiver reports.
  static constexpr int64_t REPORT_INTERVAL_US = 100000;
  // Ranges in one NACK: the compound stays well inside one Ethernet frame.
  static constexpr unsigned int MAX_RANGES = 200;

  RTPRecoverySession(RTPParser* parser, RTPLogLimiter* log);
  ~RTPRecoverySession() = default;
  RTPRecoverySession(const RTPRecoverySession&) = delete;
  RTPRecoverySession& operator=(const RTPRecoverySession&) = delete;

  // The RTCP socket (bound to P+1), which its owner (the receiver's socket set) closes.
  void attach(int rtcpFd) { fd_ = rtcpFd; }
  int rtcpFd() const { return fd_; }

  // The RTCP socket is readable: one datagram is taken and handled.
  void receiveRtcp();
  // The earliest time (platform clock, us) tick has work: the front gap's give-up, and, only
  // while the sender's RTCP address is known (nowhere to send them otherwise), the next NACK
  // and the next report. INT64_MAX for none.
  int64_t nextDeadlineUs() const;
  // Gives up gaps that have waited long enough, sends due NACKs and the periodic report.
  void tick();

  RTPNackForm nackForm() const { return form_; }
  // Where reports go: the address the sender's RTCP came from; false while none came.
  bool hasPeer() const { return peerKnown_; }

 private:
  void readCompound(const uint8_t* data, size_t length, const sockaddr_storage& from);
  void takeSenderReport(const RTCPSenderInfo& info, int64_t nowUs);
  size_t writeReport(uint8_t* out, size_t capacity, int64_t nowUs);
  void send(const uint8_t* data, size_t length);
  void judgeNackForm(int64_t nowUs);
  // How many of the first `count` ranges make a generic NACK of at most `room` bytes (the
  // first one shortened if it alone is too long).
  unsigned int fitGenericNack(unsigned int count, size_t room);

  RTPParser* parser_;
  RTPLogLimiter* log_;
  int fd_ = -1;
  uint32_t ownSsrc_;
  char cname_[32];
  size_t cnameLength_ = 0;
  bool peerKnown_ = false;
  sockaddr_storage peer_{};
  int64_t nextReportUs_ = 0;
  // The last SR: its compact NTP time and when it came (for LSR and DLSR), and its clock pair.
  uint32_t lastSrCompact_ = 0;
  int64_t lastSrArrivalUs_ = 0;
  uint64_t senderNtp_ = 0;
  uint32_t senderRtp_ = 0;
  // The NACK form's evidence: numbers asked for in this form since it was chosen, and the
  // retransmissions seen when it was chosen.
  RTPNackForm form_ = RTP_NACK_RANGE;
  bool formConfirmed_ = false;
  int64_t formSinceUs_ = 0;
  int64_t askedInForm_ = 0;
  int64_t retransmissionsAtChoice_ = 0;
  RTCPNackRange ranges_[MAX_RANGES];
  uint8_t out_[1500];
  uint8_t in_[1500];
};

}  // namespace android
