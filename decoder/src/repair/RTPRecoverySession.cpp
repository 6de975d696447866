// RTCP of recovery mode: what the receiver sends (RR + SDES CNAME, NACKs) and what it reads of
// the sender's (SR). The sender speaks first: its RTCP source address is where reports go, as
// TR-06-1 receivers answer.
#include "repair/RTPRecoverySession.h"

#include <errno.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "RTPClock.h"
#include "RTPLogLimiter.h"
#include "RTPParser.h"
#include "repair/RTPRecovery.h"
#include "pipeline/RTPSourceProbation.h"
#include "RTPStatistics.h"
#include "mm_log.h"
#include "mm_osal.h"

namespace android {

namespace {

// Before the form is settled: this many numbers asked for, over this long, with not one
// retransmission, and the other form is tried.
constexpr int64_t kFormEvidenceNumbers = 16;
constexpr int64_t kFormEvidenceUs = 1000000;
constexpr unsigned int kOriginText = 64;

// The packet's first SSRC (its sender, or SDES's first chunk) is the source's or its
// retransmission SSRC.
bool namesSource(const uint8_t* body, long long locked) {
  const uint32_t ssrc = static_cast<uint32_t>(body[0]) << 24 |
                        static_cast<uint32_t>(body[1]) << 16 | static_cast<uint32_t>(body[2]) << 8 |
                        body[3];
  return (ssrc | 1u) == (static_cast<uint32_t>(locked) | 1u);
}

}  // namespace

RTPRecoverySession::RTPRecoverySession(RTPParser* parser, RTPLogLimiter* log)
    : parser_(parser), log_(log) {
  // Any even number unlikely to meet the sender's: the clock's low bits, mixed.
  const uint64_t seed =
      static_cast<uint64_t>(clockNowUs()) ^ reinterpret_cast<uintptr_t>(this);
  ownSsrc_ = static_cast<uint32_t>(seed * 0x9E3779B97F4A7C15ull >> 32) & ~1u;
  cnameLength_ = static_cast<size_t>(
      snprintf(cname_, sizeof cname_, "rtpts-%08x", static_cast<unsigned>(ownSsrc_)));
  if (cnameLength_ >= sizeof cname_)
    cnameLength_ = sizeof cname_ - 1;
}

int64_t RTPRecoverySession::nextDeadlineUs() const {
  int64_t next = parser_->nextRecoveryGiveUpUs();
  // Without a peer (or a locked source) tick sends nothing: no reason to wake for it.
  if (!peerKnown_ || parser_->getLockedSsrc() < 0)
    return next;
  const int64_t nack = parser_->nextNackDueUs();
  if (nack < next)
    next = nack;
  return nextReportUs_ < next ? nextReportUs_ : next;
}

void RTPRecoverySession::receiveRtcp() {
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = recvfrom(fd_, in_, sizeof in_, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n <= 0)
    return;
  if (static_cast<size_t>(n) > sizeof in_) {
    RTP_LOG_LIMITED(log_, RTP_LOG_RECEIVE,
                    "RTPDataSource:Discarding an RTCP datagram of %d bytes: more than %u",
                    static_cast<int>(n), static_cast<unsigned>(sizeof in_));
    return;
  }
  readCompound(in_, static_cast<size_t>(n), from);
}

void RTPRecoverySession::readCompound(const uint8_t* data,
                                      size_t length,
                                      const sockaddr_storage& from) {
  const long long locked = parser_->getLockedSsrc();
  sockaddr_storage sender{};
  // Only the locked sender's host is listened to.
  if (locked < 0 || !parser_->getLockedSender(&sender) || !sameHost(sender, from))
    return;
  const int64_t now = clockNowUs();
  size_t offset = 0;
  RTCPPacketView view{};
  bool fromSource = false;
  // A compound of n bytes holds at most n / 4 packets.
  for (size_t i = 0; i <= length / 4; ++i) {
    const RTCPStatus status = rtcpNextPacket(data, length, &offset, &view);
    if (status == RTCP_END)
      break;
    if (status != RTCP_OK) {
      RTP_LOG_LIMITED(log_, RTP_LOG_RECEIVE,
                      "RTPDataSource:Discarding the rest of an RTCP packet: %s",
                      rtcpStatusText(status));
      break;
    }
    RTCPReportBlock blocks[4];
    unsigned int count = 0;
    uint32_t reporter = 0;
    if (view.type == RTCP_PT_SR) {
      RTCPSenderInfo info{};
      if (rtcpReadSenderReport(view, &info, blocks, 4, &count) == RTCP_OK &&
          static_cast<long long>(info.ssrc) == locked) {
        fromSource = true;
        takeSenderReport(info, now);
      }
    } else if (view.type == RTCP_PT_RR) {
      if (rtcpReadReceiverReport(view, &reporter, blocks, 4, &count) == RTCP_OK &&
          static_cast<long long>(reporter) == locked) {
        fromSource = true;
      }
    } else if (view.bodyLength >= 4 && namesSource(view.body, locked)) {
      // Any other packet whose sender is the source (SDES, APP, feedback): its RTCP too.
      fromSource = true;
    }
  }
  if (!fromSource)
    return;
  // Requests can go to it from now on: gaps wait the whole buffer.
  parser_->noteSenderRtcp();
  if (!peerKnown_ || !sameOrigin(&peer_, &from)) {
    char text[kOriginText];
    formatOrigin(&from, text, sizeof text);
    MM_LOG_TRACE("RTPDataSource:Sending RTCP (reports and NACKs) to the sender's RTCP address %s",
                 text);
    peer_ = from;
    peerKnown_ = true;
    // The first report goes at once: the sender learns that a receiver is there.
    nextReportUs_ = now;
  }
}

void RTPRecoverySession::takeSenderReport(const RTCPSenderInfo& info, int64_t now) {
  // Its time goes back in our reports (LSR, DLSR), from which the sender measures the round
  // trip; the receiver measures its own from NACKs and their answers.
  lastSrCompact_ = rtcpCompactNtp(info.ntpTime);
  lastSrArrivalUs_ = now;
  if (senderNtp_ == 0) {
    MM_LOG_LOW("RTPDataSource:Sender report: NTP %08x.%08x is RTP time %u",
               static_cast<unsigned>(info.ntpTime >> 32), static_cast<unsigned>(info.ntpTime),
               static_cast<unsigned>(info.rtpTimestamp));
  }
  senderNtp_ = info.ntpTime;
  senderRtp_ = info.rtpTimestamp;
}

size_t RTPRecoverySession::writeReport(uint8_t* out, size_t capacity, int64_t now) {
  RTCPReportBlock block{};
  const bool haveBlock = parser_->fillReportBlock(&block);
  if (haveBlock && lastSrArrivalUs_ != 0) {
    block.lastSr = lastSrCompact_;
    // Units of 1/65536 s: us * 65536 / 10^6, as a multiply and a shift (4295 / 65536).
    const uint64_t delayUs = static_cast<uint64_t>(now - lastSrArrivalUs_);
    block.delaySinceLastSr = static_cast<uint32_t>((delayUs * 4295u) >> 16);
  }
  size_t n = rtcpWriteReceiverReport(out, capacity, ownSsrc_, &block, haveBlock ? 1 : 0);
  n += rtcpWriteCname(out + n, capacity - n, ownSsrc_, cname_, cnameLength_);
  return n;
}

void RTPRecoverySession::send(const uint8_t* data, size_t length) {
  const socklen_t peerLength =
      peer_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const ssize_t sent = sendto(fd_, data, length, MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&peer_), peerLength);
  if (sent < 0) {
    const int error = errno;
    RTP_LOG_LIMITED(log_, RTP_LOG_RECEIVE, "RTPDataSource:Error %d sending RTCP to the sender",
                    error);
  }
}

void RTPRecoverySession::judgeNackForm(int64_t now) {
  if (formConfirmed_)
    return;
  RTPStatistics stats{};
  parser_->getStatistics(&stats);
  if (stats.retransmissionsReceived > retransmissionsAtChoice_) {
    formConfirmed_ = true;
    MM_LOG_TRACE("RTPDataSource:The sender answers %s NACKs",
                 form_ == RTP_NACK_RANGE ? "range" : "generic");
    return;
  }
  if (askedInForm_ < kFormEvidenceNumbers || now - formSinceUs_ < kFormEvidenceUs)
    return;
  // Nothing came back for this form: the other one is tried, in turn, until one is answered.
  form_ = form_ == RTP_NACK_RANGE ? RTP_NACK_GENERIC : RTP_NACK_RANGE;
  MM_LOG_ERROR("RTPDataSource:No retransmission after %lld packets asked for; trying %s NACKs",
               static_cast<long long>(askedInForm_), form_ == RTP_NACK_RANGE ? "range" : "generic");
  askedInForm_ = 0;
  formSinceUs_ = now;
  retransmissionsAtChoice_ = stats.retransmissionsReceived;
}

unsigned int RTPRecoverySession::fitGenericNack(unsigned int count, size_t room) {
  // A long run takes an entry per 17 numbers: what does not fit waits for its next retry.
  const unsigned int maxEntries = room > 12 ? static_cast<unsigned int>((room - 12) / 4) : 0;
  while (count > 1 && rtcpGenericNackEntries(ranges_, count) > maxEntries)
    --count;
  if (count == 1 && rtcpGenericNackEntries(ranges_, 1) > maxEntries && maxEntries != 0) {
    ranges_[0].extra = static_cast<uint16_t>(maxEntries * 17 - 1);
  }
  return count;
}

void RTPRecoverySession::tick() {
  parser_->expireRecoveryGaps();
  const int64_t now = clockNowUs();
  const long long locked = parser_->getLockedSsrc();
  if (!peerKnown_ || locked < 0)
    return;
  // The NACKs are asked for only where they can go, so none is counted unsent.
  const unsigned int count = parser_->collectNacks(now, ranges_, MAX_RANGES);
  if (count != 0) {
    if (askedInForm_ == 0 && !formConfirmed_)
      formSinceUs_ = now;
    size_t n = writeReport(out_, sizeof out_, now);
    const uint32_t media = static_cast<uint32_t>(locked);
    const unsigned int fitting =
        form_ == RTP_NACK_RANGE ? count : fitGenericNack(count, sizeof out_ - n);
    const size_t nack =
        form_ == RTP_NACK_RANGE
            ? rtcpWriteRangeNack(out_ + n, sizeof out_ - n, media, ranges_, fitting)
            : rtcpWriteGenericNack(out_ + n, sizeof out_ - n, ownSsrc_, media, ranges_, fitting);
    if (nack != 0) {
      send(out_, n + nack);
      parser_->countNackPacketSent();
      for (unsigned int i = 0; i < fitting; ++i)
        askedInForm_ += ranges_[i].extra + 1;
    }
    nextReportUs_ = now + REPORT_INTERVAL_US;
    judgeNackForm(now);
    return;
  }
  if (now >= nextReportUs_) {
    send(out_, writeReport(out_, sizeof out_, now));
    nextReportUs_ = now + REPORT_INTERVAL_US;
    judgeNackForm(now);
  }
}

}  // namespace android
