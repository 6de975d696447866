// The host-facing stream port: forwards the host's byte-source calls to its one receiver.
#include "RTPStreamPort.h"

#include <cstring>
#include <new>

#include "RTPReceiveGroup.h"
#include "mm_log.h"
#include "mm_osal.h"

namespace {
constexpr long kPayloadTypeMpeg2Ts = android::RTP_PAYLOAD_MPEG2TS;
// The receiver's calls used here return 0 for success, so each non-zero result becomes kPortFailed
// and its own value is lost to the host.
constexpr video::PortStatus kPortOk = 0;
constexpr video::PortStatus kPortFailed = 1;

// One field that is not empty or zero is enough: ipv6 alone, with no address or group, already
// makes the port choose the network source.
bool hasNetworkSettings(const android::RTPNetworkSettings& network) {
  return network.localAddress[0] != '\0' || network.group[0] != '\0' || network.sourceCount != 0 ||
         network.interfaceName[0] != '\0' || network.interfaceIndex != 0 || network.ipv6;
}
}  // namespace

// A constructor has no status to return, so a receiver that could not be made leaves dataSource
// null. The port still exists then, and Start is where the host learns of it.
RTPStreamPort::RTPStreamPort(long port) : dataSource(nullptr), currentOffset(0), options() {
  MM_LOG_TRACE("RTPStreamPort:constructor");
  CreateRTPDataSource(port);
}

RTPStreamPort::RTPStreamPort(long port, const RTPStreamPortOptions& portOptions)
    : dataSource(nullptr), currentOffset(0), options(portOptions) {
  MM_LOG_TRACE("RTPStreamPort:constructor");
  CreateRTPDataSource(port);
}

RTPStreamPort::~RTPStreamPort() {
  MM_LOG_TRACE("RTPStreamPort:destructor");
  // Null when CreateRTPDataSource ran out of memory. Otherwise the port is the one owner, and
  // MM_Delete has to see the pointer before delete ends it.
  if (dataSource != nullptr) {
    MM_Delete(dataSource);
    delete dataSource;
    dataSource = nullptr;
  }
}

void RTPStreamPort::CreateRTPDataSource(long port) {
  MM_LOG_TRACE("RTPStreamPort:createRTPDataSource");
  // A network source makes its socket at once, so the wildcard's is never made in between.
  const bool network = !options.tcp && hasNetworkSettings(options.network);
  // A group whose core could not be made gives null here, and the port then falls back to a
  // receiver outside the group.
  android::RTPReceiveGroupCore* group = options.group != nullptr ? options.group->core() : nullptr;
  android::RTPDataSource* source = nullptr;
  // The group is tried first, and its constructor takes the network settings too, or null for
  // none. TCP skips both this branch and the next, so a TCP port with a group set still gets a
  // plain receiver, made with 1 as its last argument.
  if (!options.tcp && group != nullptr) {
    source = new (std::nothrow) android::RTPDataSource(port, kPayloadTypeMpeg2Ts,
                                                       network ? &options.network : nullptr, group);
  } else if (network) {
    source = new (std::nothrow) android::RTPDataSource(port, kPayloadTypeMpeg2Ts, options.network);
  } else {
    source =
        new (std::nothrow) android::RTPDataSource(port, kPayloadTypeMpeg2Ts, options.tcp ? 1 : 0);
  }
  if (source == nullptr) {
    MM_LOG_ERROR("RTPStreamPort:out of memory making the receiver");
    return;
  }
  dataSource = MM_New(android::RTPDataSource, source);
}

// Settings are built afresh from the port's options, applied, and only then is the receiver
// started. The order matters: a refused setting returns before start, so no reception begins with
// half of what was asked for.
video::PortStatus RTPStreamPort::Start() {
  MM_LOG_TRACE("RTPStreamPort:Start");
  if (dataSource == nullptr)
    return kPortFailed;
  // Options left at 0 keep the receiver's defaults: a port made with the plain constructor
  // starts its receiver exactly as it always did. The receiver reports each refusal.
  android::RTPReceiverSettings wanted;
  // The values copied without a test overwrite the defaults in wanted even when they are 0. The
  // ones guarded by a test against 0 leave the default standing.
  wanted.tcpFraming = options.tcpFraming;
  wanted.reorderTimeoutMs = options.reorderTimeoutMs;
  wanted.receiveBufferSize = options.receiveBufferSize;
  wanted.sourceTimeoutMs = options.sourceTimeoutMs;
  if (options.acceptTimeoutMs != 0)
    wanted.acceptTimeoutMs = options.acceptTimeoutMs;
  // A UDP port's receiver was made on its network source, so that one is taken already; TCP
  // has none (refused with its reason).
  wanted.network = options.network;
  wanted.framing = options.framing;
  wanted.recovery = options.recovery;
  // makeRecoveryQueue refuses a buffer of 0 ms, so 0 must not be passed on as a value. With
  // recovery off, the buffer time is ignored.
  if (options.recovery && options.recoveryBufferMs != 0) {
    wanted.recoveryBufferMs = options.recoveryBufferMs;
  }
  // A limit of 0 would leave makeRecoveryQueue no affordable slots and bring the queue down to its
  // minimum of 64, so 0 keeps the default here.
  if (options.recovery && options.recoveryMemoryLimit != 0) {
    wanted.recoveryMemoryLimit = options.recoveryMemoryLimit;
  }
  if (options.receiveBatch != 0)
    wanted.receiveBatch = options.receiveBatch;
  wanted.receiveCoalescingUs = options.receiveCoalescingUs;
  wanted.fec = options.fec;
  if (options.fec && options.fecMaxWaitMs != 0)
    wanted.fecMaxWaitMs = options.fecMaxWaitMs;
  wanted.cacheSize = static_cast<int32_t>(options.cacheSize);
  wanted.payloadType = options.payloadType;
  wanted.allowedSourceCount = options.allowedSourceCount;
  // All entries are copied, used or not; allowedSourceCount tells how many count.
  for (unsigned int i = 0; i < android::RTP_MAX_ALLOWED_SOURCES; ++i)
    wanted.allowedSources[i] = options.allowedSources[i];
  wanted.extraPathCount = options.extraPathCount;
  for (unsigned int i = 0; i < android::RTP_MAX_PATHS - 1; ++i)
    wanted.extraPaths[i] = options.extraPaths[i];
  wanted.pathWindowMs = options.pathWindowMs;
  const bool applied = dataSource->applySettings(wanted) == 0;
  if (!applied) {
    MM_LOG_ERROR("RTPStreamPort:Start refused: the receiver did not take every option");
    return kPortFailed;
  }
  return dataSource->start() == 0 ? kPortOk : kPortFailed;
}

// ---- constants: hooks this source has no use for ----

video::PortStatus RTPStreamPort::SetObserver(void* /*observer*/) {
  return kPortOk;
}
video::PortStatus RTPStreamPort::SetProperty(int32_t /*key*/, long long /*value*/) {
  return kPortOk;
}
// Succeeds without writing the value, so the caller's variable keeps what it held.
video::PortStatus RTPStreamPort::GetProperty(int32_t /*key*/, long long* /*value*/) {
  return kPortOk;
}
video::PortStatus RTPStreamPort::Write(const unsigned char* /*buffer*/, int /*size*/,
                                       int* /*bytesWritten*/) {
  return kPortFailed;
}
video::PortStatus RTPStreamPort::Flush() {
  return kPortFailed;
}
video::PortStatus RTPStreamPort::SetBlockingRead(bool /*blocking*/) {
  return kPortFailed;
}

// ---- byte source ----

video::PortStatus RTPStreamPort::Read(unsigned char* buffer, int size, int* bytesRead) {
  MM_LOG_LOW("RTPStreamPort:Read");
  if (buffer == nullptr) {
    MM_LOG_ERROR("RTPStreamPort:Read:Buffer is NULL");
    return kPortFailed;
  }
  // Checked before the fill: a negative size would become a huge unsigned length.
  if (size < 0) {
    MM_LOG_ERROR("RTPStreamPort:Read:size %d is negative", size);
    return kPortFailed;
  }
  if (bytesRead == nullptr) {
    MM_LOG_ERROR("RTPStreamPort:Read:bytesRead is NULL");
    return kPortFailed;
  }
  // The fill below relies on a result from 0 to size. With size 1316 and 188 bytes got, the 1128
  // bytes from buffer + 188 are zeroed; without a receiver the whole buffer is.
  const int got = dataSource != nullptr
                      ? dataSource->readAt(currentOffset, buffer, static_cast<unsigned int>(size))
                      : 0;
  // What the read did not fill reads as zeros, as before; clearing all of it first doubled the
  // reader's cost for nothing.
  memset(buffer + got, 0, static_cast<size_t>(size - got));
  *bytesRead = got;
  return kPortOk;
}

// Hands out pointers to the receiver's bytes in up to two pieces instead of copying them.
// Reception may overwrite them meanwhile, so the caller uses them first and then asks CheckSpans
// whether they held.
video::PortStatus RTPStreamPort::PeekSpans(int size, RTPStreamSpans* spans, int* bytes) {
  if (spans == nullptr || bytes == nullptr || size < 0) {
    MM_LOG_ERROR("RTPStreamPort:PeekSpans refused: size %d, spans %p, bytes %p", size,
                 static_cast<void*>(spans), static_cast<void*>(bytes));
    return kPortFailed;
  }
  *spans = RTPStreamSpans{};
  *bytes = 0;
  if (dataSource == nullptr)
    return kPortOk;
  // peekAt writes unsigned lengths while the spans carry int, hence the array in between.
  unsigned int length[2] = {0, 0};
  const unsigned int got =
      dataSource->peekAt(currentOffset, static_cast<unsigned int>(size), spans->data, length);
  spans->size[0] = static_cast<int>(length[0]);
  spans->size[1] = static_cast<int>(length[1]);
  *bytes = static_cast<int>(got);
  return kPortOk;
}

// Must come after the bytes were used and before the next Seek, because it checks from
// currentOffset, where PeekSpans started. The verdict is in intact; the status only says that the
// arguments were usable.
video::PortStatus RTPStreamPort::CheckSpans(int bytes, bool* intact) {
  if (intact == nullptr || bytes < 0) {
    MM_LOG_ERROR("RTPStreamPort:CheckSpans refused: %d bytes, intact %p", bytes,
                 static_cast<void*>(intact));
    return kPortFailed;
  }
  *intact = dataSource != nullptr &&
            dataSource->peekIntact(currentOffset, static_cast<unsigned int>(bytes));
  if (!*intact) {
    MM_LOG_ERROR("RTPStreamPort:bytes at offset %lld were overwritten while in use", currentOffset);
  }
  return kPortOk;
}

// A whence other than 1 or 2 counts from 0. From offset 1000, an offset of -188 with whence 1
// gives 812. The result is not checked against the data present.
video::PortStatus RTPStreamPort::Seek(long long offset, int whence, long long* newOffset) {
  MM_LOG_LOW("RTPStreamPort:Seek with nwhence %d", whence);
  long long base = 0;
  if (whence == 1) {
    base = currentOffset;
  } else if (whence == 2 && dataSource != nullptr) {
    dataSource->getSize(&base);  // base stays 0 when nothing is written
  }
  // Wraps like the 64-bit arithmetic of the target instead of overflowing.
  currentOffset = static_cast<long long>(static_cast<unsigned long long>(offset) +
                                         static_cast<unsigned long long>(base));
  if (newOffset != nullptr) *newOffset = currentOffset;
  return kPortOk;
}

// Reception goes on after this; Stop or the destructor ends it.
video::PortStatus RTPStreamPort::Close() {
  MM_LOG_TRACE("RTPStreamPort:Close");
  return kPortOk;
}

video::PortStatus RTPStreamPort::GetContentLength(long long* length) {
  MM_LOG_DEBUG("RTPStreamPort:GetContentLength");
  // A live stream has no length to give, which -1 stands for.
  if (length != nullptr) *length = -1;
  return kPortOk;
}

video::PortStatus RTPStreamPort::GetSourceType(video::iSourcePort::DataSourceType* type) {
  MM_LOG_DEBUG("RTPStreamPort:GetSourceType");
  if (type == nullptr) {
    MM_LOG_ERROR("RTPStreamPort:GetSourceType:type is NULL");
    return kPortFailed;
  }
  *type = video::iSourcePort::DATA_SOURCE_LIVE_STREAM;
  return kPortOk;
}

// Gives the same end position that Seek uses for whence 2, not the distance from currentOffset: at
// offset 1000 with a size of 5000 it reports 5000.
video::PortStatus RTPStreamPort::GetNumBytesAvailable(long long* bytes) {
  MM_LOG_DEBUG("RTPStreamPort:GetNumBytesAvailable");
  if (dataSource == nullptr) return kPortFailed;
  return dataSource->getSize(bytes) == 0 ? kPortOk : kPortFailed;
}

// The offset is the caller's own and independent of currentOffset, so waiting does not move the
// read position.
video::PortStatus RTPStreamPort::WaitForData(long long offset, int timeoutMs, long long* bytes) {
  if (dataSource == nullptr || bytes == nullptr) return kPortFailed;
  return dataSource->waitForSize(offset, timeoutMs, bytes) == 0 ? kPortOk : kPortFailed;
}

video::PortStatus RTPStreamPort::GetAvailableOffset(long long* offset, bool* eos) {
  MM_LOG_DEBUG("RTPStreamPort:GetAvailableOffset");
  const int status = dataSource != nullptr ? dataSource->getSize(offset) : -1;
  // Written even when the size could not be had, since this source does not report an end of
  // stream.
  if (eos != nullptr) *eos = false;
  return status == 0 ? kPortOk : kPortFailed;
}

video::PortStatus RTPStreamPort::GetStartOffset(long long* offset) {
  MM_LOG_DEBUG("RTPStreamPort:GetStartOffset");
  // Fixed at 0 whatever has been overwritten since; GetOldestOffset asks the receiver instead.
  if (offset != nullptr) *offset = 0;
  return kPortOk;
}

// ---- beyond the host interface ----

void RTPStreamPort::GetStatistics(android::RTPStatistics* stats) const {
  if (stats == nullptr) return;
  if (dataSource != nullptr) {
    dataSource->getStatistics(stats);
    return;
  }
  // Counters read 0 without a receiver, while the offsets and buffer sizes get -1, as 0 could be
  // taken for a real value. Clearing by memset needs RTPStatistics to stay a plain struct.
  memset(stats, 0, sizeof *stats);
  stats->headOffset = -1;
  stats->tailOffset = -1;
  stats->maxReadOffset = -1;
  stats->socketReceiveBuffer = -1;
  stats->receiveBufferGranted = -1;
}

// The receiver object stays until the destructor, so later reads and statistics calls still reach
// it.
video::PortStatus RTPStreamPort::Stop() {
  MM_LOG_TRACE("RTPStreamPort:Stop");
  if (dataSource == nullptr) return kPortFailed;
  return dataSource->stop() == 0 ? kPortOk : kPortFailed;
}

video::PortStatus RTPStreamPort::GetOldestOffset(long long* offset) const {
  if (dataSource == nullptr) {
    if (offset != nullptr) *offset = -1;
    return kPortFailed;
  }
  return dataSource->getOldestOffset(offset) == 0 ? kPortOk : kPortFailed;
}

int RTPStreamPort::GetLocalPort() const {
  return dataSource != nullptr ? dataSource->getLocalPort() : -1;
}
