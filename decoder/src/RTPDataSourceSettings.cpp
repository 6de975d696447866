// The receiver's settings: the setters that record them, applySettings that takes them all at
// once, and the check start makes of them together.
#include <cstring>
#include <new>

#include "io/RTPBatchReceive.h"
#include "RTPDataSource.h"
#include "io/RTPDataSourceIo.h"
#include "io/RTPNetworkSource.h"
#include "pipeline/RTPSourceAllowList.h"
#include "pipeline/RTPTsFraming.h"
#include "mm_log.h"
#include "mm_osal.h"

namespace android {

namespace {

// Largest delay setReceiveCoalescing takes, in microseconds: 1000000, one second, is accepted and
// 1000001 refused.
constexpr uint32_t kMaxReceiveCoalescingUs = 1000000;

// Addresses are compared as text, not as parsed values, so two spellings of one IPv6 address count
// as different and make applySettings open the socket again. The order of the sources counts too.
bool sameNetwork(const RTPNetworkSettings& a, const RTPNetworkSettings& b) {
  if (strcmp(a.localAddress, b.localAddress) != 0 || strcmp(a.group, b.group) != 0 ||
      a.sourceCount != b.sourceCount || strcmp(a.interfaceName, b.interfaceName) != 0 ||
      a.interfaceIndex != b.interfaceIndex || a.ipv6 != b.ipv6) {
    return false;
  }
  // Both counts are equal by now. The second bound keeps the index below the maximum even when a
  // host hands in a larger count.
  for (unsigned int i = 0; i < a.sourceCount && i < RTP_MAX_MULTICAST_SOURCES; ++i) {
    if (strcmp(a.sources[i], b.sources[i]) != 0)
      return false;
  }
  return true;
}

// Compares entry by entry in order: the same prefixes listed in another order count as a change,
// and applySettings then builds the allow list again.
bool sameAllowedSources(const RTPReceiverSettings& a, const RTPReceiverSettings& b) {
  if (a.allowedSourceCount != b.allowedSourceCount)
    return false;
  for (unsigned int i = 0; i < a.allowedSourceCount && i < RTP_MAX_ALLOWED_SOURCES; ++i) {
    if (strcmp(a.allowedSources[i].address, b.allowedSources[i].address) != 0 ||
        a.allowedSources[i].prefixLength != b.allowedSources[i].prefixLength) {
      return false;
    }
  }
  return true;
}

// The window belongs to the comparison because setPaths takes it together with the paths: a new
// window alone hands the whole set over again.
bool samePaths(const RTPReceiverSettings& a, const RTPReceiverSettings& b) {
  if (a.extraPathCount != b.extraPathCount || a.pathWindowMs != b.pathWindowMs)
    return false;
  // The extra paths come beside the main one, hence at most RTP_MAX_PATHS - 1 of them.
  for (unsigned int i = 0; i < a.extraPathCount && i < RTP_MAX_PATHS - 1; ++i) {
    if (a.extraPaths[i].port != b.extraPaths[i].port ||
        !sameNetwork(a.extraPaths[i].network, b.extraPaths[i].network)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Gate for the setters that call it. The state alone is not enough: once startRequested is set a
// setting is refused even while the state still reads initialized. The name passed in serves only
// the log line.
bool RTPDataSource::acceptsSettings(const char* setting) const {
  const int32_t current = state.load(std::memory_order_acquire);
  if (current == STATE_INITIALIZED && !startRequested.load(std::memory_order_acquire))
    return true;
  MM_LOG_ERROR("RTPDataSource:%s refused in state %d: settings are taken before start", setting,
               static_cast<int>(current));
  return false;
}

int RTPDataSource::setCacheSize(unsigned int size) {
  if (state.load(std::memory_order_acquire) != STATE_INITIALIZED)
    return RTP_ERROR;
  // Read as signed at start: 0 or a value with the top bit set means the default.
  const int32_t asked = static_cast<int32_t>(size);
  // Only sizes from 1 up to one byte short of a datagram's payload are refused. 0 passes, and so
  // does 0x80000000, which is negative once read as signed.
  if (asked >= 1 && asked < static_cast<int32_t>(RTP_PAYLOAD_SIZE)) {
    MM_LOG_ERROR(
        "RTPDataSource:setCacheSize refused: %u bytes are fewer than one datagram's %u "
        "payload bytes",
        size, RTP_PAYLOAD_SIZE);
    return RTP_ERROR;
  }
  // Kept as the signed value, so a size with the top bit set is stored as a negative number.
  receiverSettings.cacheSize = asked;
  return RTP_OK;
}

// No range check here: any number of milliseconds is recorded, 0 included.
int RTPDataSource::setReorderTimeout(unsigned int ms) {
  if (!acceptsSettings("setReorderTimeout"))
    return RTP_ERROR;
  receiverSettings.reorderTimeoutMs = ms;
  return RTP_OK;
}

int RTPDataSource::setSourceTimeout(unsigned int ms) {
  if (!acceptsSettings("setSourceTimeout"))
    return RTP_ERROR;
  // Given to the parser at start, before the start signal the worker waits for.
  receiverSettings.sourceTimeoutMs = ms;
  return RTP_OK;
}

int RTPDataSource::setAcceptTimeout(unsigned int ms) {
  if (!acceptsSettings("setAcceptTimeout"))
    return RTP_ERROR;
  // 0 asks for the default, read from a freshly constructed settings object so that its value is
  // written in one place only. What gets recorded is that default, not the 0.
  receiverSettings.acceptTimeoutMs = ms != 0 ? ms : RTPReceiverSettings().acceptTimeoutMs;
  return RTP_OK;
}

int RTPDataSource::setTCPFraming(RTPTcpFraming framing) {
  // An enum argument can carry any integer a host casts to it, so the known values are checked one
  // by one. This comes before the state check, so a bad value is reported as such even after
  // start.
  if (framing != RTP_TCP_FRAMING_NONE && framing != RTP_TCP_FRAMING_RFC4571) {
    MM_LOG_ERROR("RTPDataSource:setTCPFraming refused: unknown framing %d",
                 static_cast<int>(framing));
    return RTP_ERROR;
  }
  if (!acceptsSettings("setTCPFraming"))
    return RTP_ERROR;
  receiverSettings.tcpFraming = framing;
  return RTP_OK;
}

int RTPDataSource::setReceiveBufferSize(int bytes) {
  if (bytes < 0) {
    MM_LOG_ERROR("RTPDataSource:setReceiveBufferSize refused: %d bytes is negative", bytes);
    return RTP_ERROR;
  }
  if (!acceptsSettings("setReceiveBufferSize"))
    return RTP_ERROR;
  // Recorded before it is applied. 0 is recorded as well, but leaves the buffer of the open socket
  // as it is.
  receiverSettings.receiveBufferSize = bytes;
  // The socket exists since init, and hosts read the size granted before they start; a TCP
  // connection gets it again once accepted, the sibling sockets at start.
  if (bytes > 0)
    applyReceiveBufferSize(socketFd);
  return RTP_OK;
}

// Unlike most setters this one acts at once: it replaces the media socket. RTP_OK therefore
// doesn't mean that the bind or join worked, only that the request was resolved and tried.
int RTPDataSource::setNetworkSource(const RTPNetworkSettings& wanted) {
  if (isTCP) {
    MM_LOG_ERROR("RTPDataSource:setNetworkSource refused: network sources are for UDP");
    return RTP_ERROR;
  }
  if (!acceptsSettings("setNetworkSource"))
    return RTP_ERROR;
  // The socket is made again now: a bind or join that fails is start's to report.
  return openNetwork(wanted);
}

int RTPDataSource::setReceiveBatch(unsigned int datagrams) {
  if (datagrams > RTPBatchReceive::MAX_DATAGRAMS) {
    MM_LOG_ERROR("RTPDataSource:setReceiveBatch refused: %u datagrams is more than %u", datagrams,
                 RTPBatchReceive::MAX_DATAGRAMS);
    return RTP_ERROR;
  }
  if (!acceptsSettings("setReceiveBatch"))
    return RTP_ERROR;
  // As with the accept timeout, 0 is replaced by the default before it is recorded, so the stored
  // batch isn't the 0 that was passed.
  receiverSettings.receiveBatch = datagrams != 0 ? datagrams : RTPReceiverSettings().receiveBatch;
  return RTP_OK;
}

int RTPDataSource::setReceiveCoalescing(unsigned int us) {
  if (us > kMaxReceiveCoalescingUs) {
    MM_LOG_ERROR("RTPDataSource:setReceiveCoalescing refused: %u us is more than %u", us,
                 static_cast<unsigned>(kMaxReceiveCoalescingUs));
    return RTP_ERROR;
  }
  if (!acceptsSettings("setReceiveCoalescing"))
    return RTP_ERROR;
  receiverSettings.receiveCoalescingUs = us;
  return RTP_OK;
}

int RTPDataSource::setFraming(RTPFraming framing) {
  if (framing != RTP_FRAMING_RTP && framing != RTP_FRAMING_RAW_TS && framing != RTP_FRAMING_AUTO) {
    MM_LOG_ERROR("RTPDataSource:setFraming refused: unknown framing %d", static_cast<int>(framing));
    return RTP_ERROR;
  }
  // Over TCP the automatic choice is refused along with bare TS, since it could settle on bare TS;
  // plain RTP framing still passes.
  if (isTCP && framing != RTP_FRAMING_RTP) {
    MM_LOG_ERROR("RTPDataSource:setFraming refused: bare TS is received over UDP only");
    return RTP_ERROR;
  }
  if (!acceptsSettings("setFraming"))
    return RTP_ERROR;
  receiverSettings.framing = framing;
  // The atomic copy starts out equal to the setting. Relaxed order is enough for the value itself,
  // but it orders no other data for a thread that reads it.
  framingInUse.store(framing, std::memory_order_relaxed);
  return RTP_OK;
}

int RTPDataSource::setRecoveryMode(bool on) {
  // Only switching on is refused over TCP; switching off is accepted on either transport. The
  // needs that depend on other settings, RTP framing and an even port, wait for validateSettings,
  // as the host may still change the framing after this call.
  if (on && isTCP) {
    MM_LOG_ERROR("RTPDataSource:setRecoveryMode refused: recovery is for UDP");
    return RTP_ERROR;
  }
  if (!acceptsSettings("setRecoveryMode"))
    return RTP_ERROR;
  receiverSettings.recovery = on;
  return RTP_OK;
}

int RTPDataSource::setRecoveryBuffer(unsigned int ms) {
  // 0 is an error here, not a request for the default as in setAcceptTimeout and setReceiveBatch.
  if (ms == 0 || ms > 60000) {
    MM_LOG_ERROR("RTPDataSource:setRecoveryBuffer refused: %u ms (1 to 60000)", ms);
    return RTP_ERROR;
  }
  if (!acceptsSettings("setRecoveryBuffer"))
    return RTP_ERROR;
  receiverSettings.recoveryBufferMs = ms;
  return RTP_OK;
}

int RTPDataSource::setRecoveryMemoryLimit(unsigned int bytes) {
  if (!acceptsSettings("setRecoveryMemoryLimit"))
    return RTP_ERROR;
  receiverSettings.recoveryMemoryLimit = bytes;
  return RTP_OK;
}

int RTPDataSource::setFecMode(bool on) {
  // The transport can be judged now; the framing and the room for ports P+2 and P+4 are judged in
  // validateSettings.
  if (on && isTCP) {
    MM_LOG_ERROR("RTPDataSource:setFecMode refused: FEC is for UDP");
    return RTP_ERROR;
  }
  if (!acceptsSettings("setFecMode"))
    return RTP_ERROR;
  receiverSettings.fec = on;
  return RTP_OK;
}

int RTPDataSource::setFecMaxWait(unsigned int ms) {
  if (ms == 0 || ms > 10000) {
    MM_LOG_ERROR("RTPDataSource:setFecMaxWait refused: %u ms (1 to 10000)", ms);
    return RTP_ERROR;
  }
  if (!acceptsSettings("setFecMaxWait"))
    return RTP_ERROR;
  receiverSettings.fecMaxWaitMs = ms;
  return RTP_OK;
}

int RTPDataSource::setPayloadType(unsigned int type) {
  // The payload type is a 7-bit field in the RTP header, so 127 is the largest a packet can carry.
  if (type > 127) {
    MM_LOG_ERROR("RTPDataSource:setPayloadType refused: %u is not an RTP payload type (0-127)",
                 type);
    return RTP_ERROR;
  }
  if (!acceptsSettings("setPayloadType"))
    return RTP_ERROR;
  // Given to the parser at start, with the source timeout.
  receiverSettings.payloadType = type;
  return RTP_OK;
}

// Replaces the whole list rather than adding to it. The prefixes go to allowList first and are
// recorded in receiverSettings only if it took them, so a refused call leaves the recorded list as
// it was.
int RTPDataSource::setAllowedSources(const RTPSourcePrefix* prefixes, unsigned int count) {
  if (isTCP) {
    MM_LOG_ERROR("RTPDataSource:setAllowedSources refused: allowed sources are for UDP");
    return RTP_ERROR;
  }
  if (count > RTP_MAX_ALLOWED_SOURCES) {
    MM_LOG_ERROR("RTPDataSource:setAllowedSources refused: %u prefixes (at most %u)", count,
                 RTP_MAX_ALLOWED_SOURCES);
    return RTP_ERROR;
  }
  if (!acceptsSettings("setAllowedSources"))
    return RTP_ERROR;
  // Created at the first call and used again by later ones.
  if (allowList == nullptr)
    allowList = new (std::nothrow) RTPSourceAllowList();
  if (allowList == nullptr) {
    MM_LOG_ERROR("RTPDataSource:setAllowedSources: out of memory");
    return RTP_ERROR;
  }
  if (!allowList->assign(prefixes, count)) {
    // Runs only to name the culprit in the log: the prefixes are parsed again, the results are
    // thrown away, and the search stops at the first that fails. The precision in the format
    // bounds the printed text, so an address without a terminator isn't read past its field.
    for (unsigned int i = 0; i < count; ++i) {
      bool ipv6 = false;
      uint8_t bytes[16];
      if (!RTPSourceAllowList::parse(prefixes[i], &ipv6, bytes)) {
        MM_LOG_ERROR(
            "RTPDataSource:setAllowedSources refused: %.*s/%u is not an IPv4 or IPv6 prefix",
            static_cast<int>(RTP_ADDRESS_TEXT_SIZE - 1), prefixes[i].address,
            prefixes[i].prefixLength);
        break;
      }
    }
    return RTP_ERROR;
  }
  for (unsigned int i = 0; i < count; ++i)
    receiverSettings.allowedSources[i] = prefixes[i];
  // Entries left from a longer earlier list are reset: going from three prefixes to one clears
  // entries 1 and 2.
  for (unsigned int i = count; i < RTP_MAX_ALLOWED_SOURCES; ++i)
    receiverSettings.allowedSources[i] = RTPSourcePrefix();
  receiverSettings.allowedSourceCount = count;
  return RTP_OK;
}

// Only fields that differ from the recorded ones reach their setter, so applying unchanged
// settings succeeds even after start. It isn't all or nothing: a refused field makes the result
// RTP_ERROR, yet the others are still tried and those accepted stay.
int RTPDataSource::applySettings(const RTPReceiverSettings& s) {
  // A reference, not a copy: each comparison sees what the setters before it have recorded.
  const RTPReceiverSettings& now = receiverSettings;
  // In the lines below the setter call stands left of the && on purpose. With taken first, one
  // refusal would short-circuit the rest and their setters would not run.
  bool taken = true;
  // In the order hosts have always given them; each setter logs its own refusal.
  if (!sameNetwork(s.network, now.network))
    taken = setNetworkSource(s.network) == 0 && taken;
  if (s.framing != now.framing)
    taken = setFraming(s.framing) == 0 && taken;
  if (s.tcpFraming != now.tcpFraming)
    taken = setTCPFraming(s.tcpFraming) == 0 && taken;
  if (s.reorderTimeoutMs != now.reorderTimeoutMs) {
    taken = setReorderTimeout(s.reorderTimeoutMs) == 0 && taken;
  }
  // Comes after the network, so when both change the new size is applied to the socket just
  // opened, not to the one it replaced.
  if (s.receiveBufferSize != now.receiveBufferSize) {
    taken = setReceiveBufferSize(s.receiveBufferSize) == 0 && taken;
  }
  if (s.sourceTimeoutMs != now.sourceTimeoutMs) {
    taken = setSourceTimeout(s.sourceTimeoutMs) == 0 && taken;
  }
  if (s.receiveBatch != now.receiveBatch)
    taken = setReceiveBatch(s.receiveBatch) == 0 && taken;
  if (s.receiveCoalescingUs != now.receiveCoalescingUs) {
    taken = setReceiveCoalescing(s.receiveCoalescingUs) == 0 && taken;
  }
  if (s.acceptTimeoutMs != now.acceptTimeoutMs) {
    taken = setAcceptTimeout(s.acceptTimeoutMs) == 0 && taken;
  }
  if (s.cacheSize != now.cacheSize) {
    // The cast keeps the bits and setCacheSize casts back: -1 goes in as 4294967295 and is
    // recorded as -1 again.
    taken = setCacheSize(static_cast<unsigned int>(s.cacheSize)) == 0 && taken;
  }
  if (s.recovery != now.recovery)
    taken = setRecoveryMode(s.recovery) == 0 && taken;
  if (s.recoveryBufferMs != now.recoveryBufferMs) {
    taken = setRecoveryBuffer(s.recoveryBufferMs) == 0 && taken;
  }
  if (s.recoveryMemoryLimit != now.recoveryMemoryLimit) {
    taken = setRecoveryMemoryLimit(s.recoveryMemoryLimit) == 0 && taken;
  }
  if (s.fec != now.fec)
    taken = setFecMode(s.fec) == 0 && taken;
  if (s.fecMaxWaitMs != now.fecMaxWaitMs)
    taken = setFecMaxWait(s.fecMaxWaitMs) == 0 && taken;
  if (s.payloadType != now.payloadType)
    taken = setPayloadType(s.payloadType) == 0 && taken;
  if (!sameAllowedSources(s, now)) {
    taken = setAllowedSources(s.allowedSources, s.allowedSourceCount) == 0 && taken;
  }
  if (!samePaths(s, now))
    taken = setPaths(s.extraPaths, s.extraPathCount, s.pathWindowMs) == 0 && taken;
  return taken ? RTP_OK : RTP_ERROR;
}

// Holds the checks that need several settings, or a setting and the port, at once. The setters
// can't make them, because hosts may call those in any order. The first failure ends the check, so
// one refusal is reported at a time.
int RTPDataSource::validateSettings() {
  const RTPReceiverSettings& s = receiverSettings;
  const int32_t capacity = s.cacheSize;
  if (capacity >= 1 && capacity < static_cast<int32_t>(RTP_PAYLOAD_SIZE)) {
    MM_LOG_ERROR(
        "RTPDataSource:start refused: cache size %d is smaller than one datagram's %u "
        "payload bytes",
        static_cast<int>(capacity), RTP_PAYLOAD_SIZE);
    return RTP_ERROR;
  }
  const int port = getLocalPort();
  if (s.fec) {
    if (s.framing != RTP_FRAMING_RTP) {
      MM_LOG_ERROR("RTPDataSource:start refused: FEC needs RTP framing");
      return RTP_ERROR;
    }
    // The row socket takes P+4, which must still be a valid port: 65531 passes with its row FEC on
    // 65535, 65532 is refused.
    if (port < 0 || port > 65535 - 4) {
      MM_LOG_ERROR("RTPDataSource:start refused: FEC needs ports P+2 and P+4 beside RTP port %d",
                   port);
      return RTP_ERROR;
    }
  }
  if (validatePaths() != RTP_OK)
    return RTP_ERROR;
  if (s.recovery) {
    if (s.framing != RTP_FRAMING_RTP) {
      MM_LOG_ERROR("RTPDataSource:start refused: recovery mode needs RTP framing");
      return RTP_ERROR;
    }
    // 5004 passes with RTCP on 5005, while 5005 is refused. No upper bound is needed: the highest
    // even port is 65534, and the next one still exists.
    if (port < 0 || (port & 1) != 0) {
      MM_LOG_ERROR(
          "RTPDataSource:start refused: recovery mode needs an even RTP port (RTCP on "
          "the next), not %d",
          port);
      return RTP_ERROR;
    }
  }
  return RTP_OK;
}

int RTPDataSource::openNetwork(const RTPNetworkSettings& wanted) {
  // Recorded as asked even when it cannot be had: start then refuses for the socket it lacks.
  receiverSettings.network = wanted;
  // The plan outlives this call: a later call fills the same object again, and openSiblingSocket
  // copies it for the FEC and RTCP sockets.
  RTPNetworkSocket* plan = network;
  if (plan == nullptr) {
    plan = new (std::nothrow) RTPNetworkSocket();
    if (plan == nullptr) {
      MM_LOG_ERROR("RTPDataSource:setNetworkSource: out of memory");
      return RTP_ERROR;
    }
    network = MM_New(RTPNetworkSocket, plan);
  }
  if (!resolveNetworkSettings(wanted, plan))
    return RTP_ERROR;
  // The socket from init goes first, or the new one could not take its port (closing it
  // leaves whatever it had joined).
  io->sockets.close(RTPSocketSet::MEDIA);
  // Cleared before the new socket is tried, so a failed open leaves no filter behind; it is set
  // again below only if the new plan lists sources.
  sourceFilter = nullptr;
  socketFd = openNetworkSocket(plan, localPort);
  io->sockets.adopt(RTPSocketSet::MEDIA, socketFd);
  // Set afresh on each attempt, so a later request that succeeds clears an earlier failure.
  networkFailed = socketFd < 0;
  if (networkFailed)
    return RTP_OK;  // start reports it
  // Options belong to a socket, not to its port: what was set on the closed one is gone and has to
  // be applied again, the receive buffer included.
  setSocketOptions(socketFd);
  applyReceiveBufferSize(socketFd);
  // Points into the plan itself, not to a copy, so it stays valid only as long as network does.
  // Without listed sources it stays null.
  if (plan->sourceCount != 0)
    sourceFilter = plan;
  return RTP_OK;
}

}  // namespace android
