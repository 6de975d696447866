// Fuzzes the RTCP reader: every packet of a compound lies inside the datagram, every field a
// reader hands out lies inside its packet, and a report read back is rebuilt to the same bytes.
#include <cstring>
#include <vector>

#include "repair/RTPRtcp.h"
#include "fuzz_support.h"

namespace {

using namespace android;

bool inside(const uint8_t* p, size_t n, const uint8_t* begin, size_t length) {
  return p >= begin && n <= length && static_cast<size_t>(p - begin) <= length - n;
}

void checkReports(const RTCPPacketView& v) {
  RTCPReportBlock blocks[RTCP_MAX_REPORT_BLOCKS];
  unsigned int n = 0;
  std::vector<uint8_t> rebuilt(4 + 24 + 24 * RTCP_MAX_REPORT_BLOCKS);
  size_t length = 0;
  const size_t fixed = v.type == RTCP_PT_SR ? 24 : 4;
  if (v.type == RTCP_PT_SR) {
    RTCPSenderInfo info{};
    if (rtcpReadSenderReport(v, &info, blocks, RTCP_MAX_REPORT_BLOCKS, &n) != RTCP_OK)
      return;
    FUZZ_CHECK(n == v.count);
    length = rtcpWriteSenderReport(rebuilt.data(), rebuilt.size(), info, blocks, n);
  } else {
    uint32_t reporter = 0;
    if (rtcpReadReceiverReport(v, &reporter, blocks, RTCP_MAX_REPORT_BLOCKS, &n) != RTCP_OK)
      return;
    FUZZ_CHECK(n == v.count);
    length = rtcpWriteReceiverReport(rebuilt.data(), rebuilt.size(), reporter, blocks, n);
  }
  // The header and the fields read come back unchanged (extensions after the blocks are not).
  const size_t read = 4 + fixed + 24 * static_cast<size_t>(n);
  FUZZ_CHECK(length == read);
  FUZZ_CHECK(rebuilt[1] == v.type && (rebuilt[0] & 0x1f) == v.count);
  FUZZ_CHECK(memcmp(rebuilt.data() + 4, v.body, read - 4) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly the datagram's size, so a read one byte past it is caught.
  std::vector<uint8_t> datagram(data, data + size);
  const uint8_t* d = datagram.data();
  size_t offset = 0;
  for (size_t guard = 0; guard <= size / 4; ++guard) {
    RTCPPacketView v{};
    const size_t before = offset;
    const RTCPStatus status = rtcpNextPacket(d, size, &offset, &v);
    if (status != RTCP_OK) {
      FUZZ_CHECK(offset == before);
      FUZZ_CHECK(status == RTCP_END ? before == size : before < size);
      break;
    }
    FUZZ_CHECK(offset > before && offset <= size && (offset - before) % 4 == 0);
    FUZZ_CHECK(inside(v.body, v.bodyLength, d + before, offset - before));
    uint32_t a = 0, b = 0;
    unsigned int n = 0;
    const uint8_t* p = nullptr;
    size_t len = 0;
    char name[4];
    switch (v.type) {
      case RTCP_PT_SR:
      case RTCP_PT_RR:
        checkReports(v);
        break;
      case RTCP_PT_SDES:
        if (rtcpReadCname(v, &a, &p, &len) == RTCP_OK)
          FUZZ_CHECK(inside(p, len, v.body, v.bodyLength));
        break;
      case RTCP_PT_BYE:
        rtcpReadBye(v, &a);
        break;
      case RTCP_PT_APP:
        if (rtcpReadApp(v, &a, name, &p, &len) == RTCP_OK) {
          FUZZ_CHECK(inside(p, len, v.body, v.bodyLength));
        }
        if (rtcpReadRangeNack(v, &a, &n) == RTCP_OK) {
          FUZZ_CHECK(8 + 4 * static_cast<size_t>(n) <= v.bodyLength);
          for (unsigned int i = 0; i < n; ++i)
            rtcpRangeNackAt(v, i);
        }
        break;
      case RTCP_PT_RTPFB:
        if (rtcpReadGenericNack(v, &a, &b, &n) == RTCP_OK) {
          FUZZ_CHECK(8 + 4 * static_cast<size_t>(n) <= v.bodyLength);
          uint16_t pid = 0, blp = 0;
          for (unsigned int i = 0; i < n; ++i)
            rtcpGenericNackAt(v, i, &pid, &blp);
        }
        break;
      default:
        break;
    }
  }
  return 0;
}
