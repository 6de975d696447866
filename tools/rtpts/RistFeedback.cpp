// The RIST sender's RTCP: NACKs and receiver reports in, sender reports out.
#include "RistFeedback.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "repair/RTPRtcp.h"

namespace rtpts {

namespace {

// Past kMaxFeedbackRanges the rest is left out: no datagram that fits the port's buffer has
// that many.
void addRange(uint16_t start, unsigned extra, FeedbackRequests* out) {
  // A range stands for extra + 1 packets: start 100 with extra 2 asks for 100 to 102.
  if (out->ranges.size() < kMaxFeedbackRanges)
    out->ranges.push_back({start, static_cast<uint16_t>(extra)});
}

void readRangeNack(const android::RTCPPacketView& packet, FeedbackRequests* out) {
  uint32_t ssrc = 0;
  unsigned ranges = 0;
  if (android::rtcpReadRangeNack(packet, &ssrc, &ranges) != android::RTCP_OK)
    return;
  // Counted only once the packet has been read, so an APP packet of another kind changes nothing
  // in *out.
  out->rangeNacks++;
  for (unsigned i = 0; i < ranges; ++i) {
    android::RTCPNackRange range = android::rtcpRangeNackAt(packet, i);
    addRange(range.start, range.extra, out);
  }
}

void readGenericNack(const android::RTCPPacketView& packet, FeedbackRequests* out) {
  uint32_t sender = 0;
  uint32_t media = 0;
  unsigned entries = 0;
  if (android::rtcpReadGenericNack(packet, &sender, &media, &entries) != android::RTCP_OK)
    return;
  out->genericNacks++;
  // Turns each entry into runs of consecutive numbers. PID 100 with bits 0, 1 and 3 set asks for
  // 101, 102 and 104 as well: the first two extend the run, 104 closes it as start 100, extra 2,
  // and opens a new one that ends as start 104, extra 0.
  for (unsigned i = 0; i < entries; ++i) {
    uint16_t pid = 0;
    uint16_t blp = 0;
    android::rtcpGenericNackAt(packet, i, &pid, &blp);
    // The PID and the runs of set bits after it, each as one range.
    uint16_t start = pid;
    unsigned extra = 0;
    for (unsigned bit = 0; bit < 16; ++bit) {
      // Both sides of the comparison below are cut to 16 bits, so a run continues across the wrap
      // from 65535 to 0.
      const uint16_t sequence = static_cast<uint16_t>(pid + 1 + bit);
      if ((blp & (1u << bit)) == 0)
        continue;
      if (sequence == static_cast<uint16_t>(start + extra + 1)) {
        ++extra;
      } else {
        addRange(start, extra, out);
        start = sequence;
        extra = 0;
      }
    }
    // One run is still open after the last bit; with an empty mask it is the PID alone.
    addRange(start, extra, out);
  }
}

// Blocks are matched with the lowest SSRC bit cleared, so ourSsrc must be even or none will match.
// A lastSr of 0 means the receiver has had no sender report yet, so its delay says nothing. If
// several blocks match, the last one wins.
void readReport(const android::RTCPPacketView& packet, uint32_t ourSsrc, FeedbackRequests* out) {
  android::RTCPReportBlock blocks[android::RTCP_MAX_REPORT_BLOCKS];
  uint32_t reporter = 0;
  unsigned count = 0;
  if (android::rtcpReadReceiverReport(packet, &reporter, blocks, android::RTCP_MAX_REPORT_BLOCKS,
                                      &count) != android::RTCP_OK) {
    return;
  }
  out->receiverReport = true;
  for (unsigned i = 0; i < count; ++i) {
    // A block about our retransmissions' SSRC is a block about us too.
    if ((blocks[i].ssrc & ~1u) == ourSsrc && blocks[i].lastSr != 0) {
      out->lastSR = blocks[i].lastSr;
      out->delaySinceSR = blocks[i].delaySinceLastSr;
    }
  }
}

}  // namespace

bool decodeFeedback(const uint8_t* datagram,
                    size_t length,
                    uint32_t ourSsrc,
                    FeedbackRequests* out) {
  size_t offset = 0;
  android::RTCPPacketView packet{};
  android::RTCPStatus status;
  size_t packets = 0;
  while ((status = android::rtcpNextPacket(datagram, length, &offset, &packet)) ==
         android::RTCP_OK) {
    packets++;
    // For feedback packets the count field carries the format number, so it is compared with the
    // generic NACK's. Other types are skipped but still count as packets.
    if (packet.type == android::RTCP_PT_APP) {
      readRangeNack(packet, out);
    } else if (packet.type == android::RTCP_PT_RTPFB &&
               packet.count == android::RTCP_FMT_GENERIC_NACK) {
      readGenericNack(packet, out);
    } else if (packet.type == android::RTCP_PT_RR) {
      readReport(packet, ourSsrc, out);
    }
  }
  // The walk must have ended exactly at the end of the data, and an empty datagram is refused as
  // well.
  return status == android::RTCP_END && packets > 0;
}

size_t encodeSenderReport(uint32_t ssrc,
                          uint64_t ntpTime,
                          uint32_t rtpTimestamp,
                          uint32_t packetCount,
                          uint32_t octetCount,
                          uint8_t* out,
                          size_t capacity) {
  android::RTCPSenderInfo info{ssrc, ntpTime, rtpTimestamp, packetCount, octetCount};
  size_t length = android::rtcpWriteSenderReport(out, capacity, info, nullptr, 0);
  if (length == 0)
    return 0;
  // A CNAME that tells this sender apart: the receiver pairs SRs and RTP by it (RFC 3550 6.5.1).
  char host[64] = "rtpts";
  ::gethostname(host, sizeof host - 1);
  // gethostname may leave a truncated name unterminated; if it fails, the preset "rtpts" is meant
  // to serve.
  host[sizeof host - 1] = '\0';
  std::string cname = "rtpts@" + std::string(host);
  size_t sdes =
      android::rtcpWriteCname(out + length, capacity - length, ssrc, cname.data(), cname.size());
  // When the SDES does not fit, 0 is returned although the sender report is already in the buffer,
  // so the contents count only with a nonzero result.
  return sdes == 0 ? 0 : length + sdes;
}

}  // namespace rtpts
