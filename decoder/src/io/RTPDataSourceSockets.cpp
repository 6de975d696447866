// The receiver's socket transport: making and tuning its sockets, the TCP accept and the
// records cut from a connection, and the one-datagram receive.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "RTPCounter.h"
#include "RTPDataSource.h"
#include "io/RTPDataSourceIo.h"
#include "RTPLogLimiter.h"
#include "io/RTPTcpRecords.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "mm_socket.h"

namespace android {

namespace {

constexpr int kReceiveBufferThreshold = 0x80000;
constexpr int kReceiveBufferDefault = 0x40000;  // half the threshold
constexpr int kListenBacklog = 1;
// The wait for a peer looks at the exit signal this often, so stop and destroy act at once.
constexpr int kAcceptSliceMs = 50;

}  // namespace

int RTPDataSource::createSocket(long port) {
  const int portNumber = static_cast<int>(port);
  if (isTCP) {
    MM_LOG_TRACE("RTPDataSource:Creating TCP port on %d", portNumber);
  } else {
    MM_LOG_TRACE("RTPDataSource:Creating UDP port on %d", portNumber);
  }
  // The listener accepts only once poll says a peer waits; non-blocking, a peer gone in between
  // cannot hold the worker in accept.
  const int fd =
      socket(AF_INET, (isTCP ? SOCK_STREAM | SOCK_NONBLOCK : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd >= 0 && isTCP) {
    // A listener restarted while an old connection lingers in TIME_WAIT must still bind.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(static_cast<unsigned long>(port) & 0xFFFFu));
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    MM_LOG_ERROR("RTPDataSource:Error in binding socket to port %d", portNumber);
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

int RTPDataSource::setSocketOptions(long fdArg) {
  const int fd = static_cast<int>(fdArg);
  MM_LOG_TRACE("RTPDataSource:Setting socket receive time out %d", receiveTimeoutMs);
  timeval timeout;
  timeout.tv_sec = static_cast<time_t>(receiveTimeoutMs / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((receiveTimeoutMs % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    const int error = errno;
    MM_LOG_ERROR("RTPDataSource:Error %d in setting socket receive time out ", error);
    return RTP_ERROR;
  }
  // The kernel counts the datagrams it drops on the socket, for hostDroppedPackets; a new
  // socket's count starts from 0.
  if (!isTCP && MM_Socket_EnableDropCount(fd) == 0)
    io->mediaDrops.restart();
  int size = 0;
  socklen_t length = sizeof size;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
  if (size >= kReceiveBufferThreshold) {
    recordReceiveBuffer(fd);
    return RTP_OK;
  }
  MM_LOG_TRACE("RTPDataSource:Setting socket receive buffer size %d", kReceiveBufferDefault);
  const int wanted = kReceiveBufferDefault;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) {
    const int error = errno;
    MM_LOG_ERROR("RTPDataSource:Error %d in setting socket in receive buffer", error);
    recordReceiveBuffer(fd);
    return RTP_ERROR;
  }
  recordReceiveBuffer(fd);
  return RTP_OK;
}

void RTPDataSource::recordReceiveBuffer(int fd) {
  int granted = 0;
  int reported = 0;
  const bool known = MM_Socket_GetReceiveBuffer(fd, &granted, &reported) == 0;
  socketReceiveBuffer.store(known ? reported : -1, std::memory_order_relaxed);
  io->receiveBufferGranted.store(known ? granted : -1, std::memory_order_relaxed);
}

void RTPDataSource::applyReceiveBufferSize(int fd) {
  if (fd < 0 || receiverSettings.receiveBufferSize <= 0)
    return;
  const int asked = receiverSettings.receiveBufferSize;
  io->receiveBufferRequested.store(asked, std::memory_order_relaxed);
  // The kernel's grant in the request's terms: Linux reports twice the size it took, and a
  // comparison with that would take 6 MiB asked under a 4 MiB cap for a full grant.
  int granted = 0;
  int reported = 0;
  MM_Socket_SetReceiveBuffer(fd, asked, &granted, &reported);
  socketReceiveBuffer.store(reported, std::memory_order_relaxed);
  io->receiveBufferGranted.store(granted, std::memory_order_relaxed);
  if (granted < asked) {
    MM_LOG_ERROR(
        "RTPDataSource:Asked for a socket receive buffer of %d bytes but the kernel "
        "granted %d bytes; raise net.core.rmem_max or run with CAP_NET_ADMIN",
        asked, granted);
  } else {
    MM_LOG_LOW("RTPDataSource:Socket receive buffer of %d bytes granted (asked for %d)", granted,
               asked);
  }
}

int RTPDataSource::acceptTCPConnection(long fdArg) {
  const int fd = static_cast<int>(fdArg);
  if (listen(fd, kListenBacklog) != 0)
    return -1;
  uint64_t startMs = 0;
  MM_Time_GetTimeEx(&startMs);
  MM_LOG_TRACE("RTPDataSource:Ready to accept connection on TCP port");
  // Short slices, with the exit signal looked at between them as the worker loop does between
  // passes; the wait itself is measured on the platform clock.
  for (;;) {
    // The listener and the stop event: a stop ends the wait at once.
    const int ready = io->sockets.waitReadable(fd, kAcceptSliceMs);
    const int pollError = errno;
    if (ready == 1) {
      const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        connectionAcceptedMs = 0;
        MM_Time_GetTimeEx(&connectionAcceptedMs);
        MM_LOG_TRACE("RTPDataSource:Accepted connection with port %d", connection);
        return connection;
      }
      const int error = errno;
      // Retryable: the peer left the backlog between the poll and the accept.
      if (!isRetryableReceive(error) && error != EINTR && error != ECONNABORTED) {
        MM_LOG_ERROR("RTPDataSource:Error in TCP accept with errno %d", error);
        return -1;
      }
    } else if (ready < 0 && pollError != EINTR) {
      MM_LOG_ERROR("RTPDataSource:Error in TCP accept with errno %d", pollError);
      return -1;
    }
    if (takeExitSignal())
      return -1;
    if (acceptTimeoutPassed(startMs)) {
      tcpAcceptTimeouts.store(tcpAcceptTimeouts.load(std::memory_order_relaxed) + 1,
                              std::memory_order_release);
      MM_LOG_ERROR("RTPDataSource:No TCP peer connected in %u ms; ending reception",
                   static_cast<unsigned>(receiverSettings.acceptTimeoutMs));
      return -1;
    }
    MM_LOG_LOW("RTPDataSource:Polling over accept");
  }
}

bool RTPDataSource::takeExitSignal() {
  // While fetching, the exit signal is the only one that can be pending: start is refused.
  const void* userValue = nullptr;
  int timedOut = 0;
  if (MM_SignalQ_TimedWait(signalQueue, 0, &userValue, &timedOut) != 0 || timedOut != 0 ||
      userValue == nullptr || *static_cast<const uint32_t*>(userValue) != THREAD_EXIT_SIGNAL) {
    return false;
  }
  MM_LOG_TRACE("RTPDataSource:THREAD_EXIT_SIGNAL received");
  exitSignalTaken = true;
  return true;
}

bool RTPDataSource::acceptTimeoutPassed(uint64_t sinceMs) const {
  uint64_t nowMs = 0;
  MM_Time_GetTimeEx(&nowMs);
  // A clock set back (a test's) restarts nothing and never underflows.
  return nowMs >= sinceMs && nowMs - sinceMs >= receiverSettings.acceptTimeoutMs;
}

int RTPDataSource::receiveRTPPacket(unsigned char* buf) {
  MM_LOG_LOW("RTPDataSource:Polling over socket to recv RTP packet");
  ssize_t received;
  if (isTCP) {
    // Into the record being assembled, never past its end.
    unsigned char* target = buf;
    size_t room = RTP_PACKET_SIZE;
    if (tcpRecords != nullptr && buf == packetBuffer) {
      target = tcpRecords->writePosition();
      room = tcpRecords->writeRoom();
    }
    received = recvfrom(connectionFd, target, room, MSG_WAITALL, nullptr, nullptr);
  } else {
    // Whole datagrams: MSG_TRUNC flags one longer than the room (and makes Linux return its
    // real length), so a cut datagram is refused instead of being parsed as a shorter one.
    const size_t room = buf == packetBuffer ? datagramCapacity : RTP_PACKET_SIZE;
    iovec piece;
    msghdr message;
    prepareReceive(&message, &piece, buf, room, &sourceAddress);
    alignas(cmsghdr) unsigned char control[RTP_DROP_COUNT_CONTROL_BYTES];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    received = recvmsg(socketFd, &message, MSG_TRUNC);
    datagramTruncated = received >= 0 && ((message.msg_flags & MSG_TRUNC) != 0 ||
                                          static_cast<size_t>(received) > room);
    uint32_t dropped = 0;
    if (received >= 0 && controlDropCount(message, &dropped))
      io->mediaDrops.observe(dropped);
  }
  // The caller tells a timeout from a failure by errno; logging must not disturb it.
  const int error = errno;
  MM_LOG_LOW("RTPDataSource:recvfrom packet length recvd %d", static_cast<int>(received));
  errno = error;
  return static_cast<int>(received);
}

int RTPDataSource::handleTcpReceive(int received, int error) {
  if (tcpRecords == nullptr)
    return RTP_ERROR;
  if (received > 0) {
    const RTPTcpRecords::Event event = tcpRecords->commit(static_cast<uint32_t>(received));
    if (event == RTPTcpRecords::RECORD_READY) {
      connectionDelivered = true;
      deliverRecord(packetBuffer, tcpRecords->recordLength());
    } else if (event == RTPTcpRecords::FRAME_SKIPPED) {
      countOne(refusedReceives);
      countOne(refusedTooLong);
      RTP_LOG_LIMITED(receiveLog, RTP_LOG_RECEIVE,
                      "RTPDataSource:Skipping a TCP frame of %u bytes: longer than the %u-byte "
                      "receive unit",
                      static_cast<unsigned>(tcpRecords->lastFrameLength()),
                      static_cast<unsigned>(RTP_DATAGRAM_CAPACITY));
    } else {
      // The peer paused inside a record: keep its bytes, the next receives complete it.
      MM_LOG_LOW("RTPDataSource:Holding %u bytes of an incomplete TCP record",
                 static_cast<unsigned>(tcpRecords->pendingBytes()));
    }
    return connectionDelivered ? RTP_OK : awaitFirstRecord();
  }
  if (received < 0 && (isRetryableReceive(error) || error == EINTR)) {
    const int result = receiveFailure(error);
    return connectionDelivered ? result : awaitFirstRecord();
  }
  if (!connectionDelivered) {
    // A port scan or a failed attempt, not the stream: its sender may be next in the backlog.
    if (received == 0) {
      MM_LOG_ERROR(
          "RTPDataSource:TCP peer closed the connection before sending a complete "
          "record");
    } else {
      MM_LOG_ERROR("RTPDataSource:Error %d on a TCP connection before a complete record", error);
    }
    abandonConnection();
    return RTP_OK;
  }
  // The connection is over: a last shorter record still carries stream bytes.
  const uint32_t held = tcpRecords->pendingBytes();
  const uint32_t last = tcpRecords->finish();
  if (last != 0) {
    deliverRecord(packetBuffer, last);
  } else {
    reportIncompleteRecord(held);
  }
  // No later packet can close a gap now: what waits in the reorder queue goes into the ring, so
  // the stream's length counts it once the worker has ended.
  rtpParser->flushRTPPacketsQueue();
  if (received == 0) {
    MM_LOG_TRACE("RTPDataSource:TCP peer closed the connection");
    return RTP_ERROR;
  }
  return receiveFailure(error);
}

void RTPDataSource::deliverRecord(unsigned char* data, unsigned int length) {
  countOne(datagramsReceived);
  rtpParser->processRTPPacket(data, length);
}

void RTPDataSource::reportIncompleteRecord(uint32_t held) {
  if (held == 0)
    return;
  MM_LOG_ERROR(
      "RTPDataSource:Dropping %u bytes of an incomplete TCP record at the end of the "
      "connection",
      static_cast<unsigned>(held));
}

int RTPDataSource::awaitFirstRecord() {
  // The accept timeout again, for this peer: a silent one must not hold the port for good.
  if (!acceptTimeoutPassed(connectionAcceptedMs))
    return RTP_OK;
  MM_LOG_ERROR("RTPDataSource:No complete TCP record in %u ms; dropping the connection",
               static_cast<unsigned>(receiverSettings.acceptTimeoutMs));
  abandonConnection();
  return RTP_OK;
}

void RTPDataSource::abandonConnection() {
  reportIncompleteRecord(tcpRecords->pendingBytes());
  io->sockets.close(RTPSocketSet::CONNECTION);
  connectionFd = -1;
  MM_LOG_TRACE("RTPDataSource:Accepting another TCP connection");
}

int RTPDataSource::getLocalPort() const {
  return socketFd < 0 ? -1 : boundPortOf(socketFd);
}

int boundPortOf(int fd) {
  sockaddr_storage address;
  memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  // Both families keep the port at the same place, but say which is read.
  if (address.ss_family == AF_INET6) {
    return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port));
  }
  return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port));
}

// ---- RTPReceiverIo ----

void RTPReceiverIo::readHostDrops() {
  const RTPSocketSet::Role roles[] = {RTPSocketSet::MEDIA, RTPSocketSet::FEC_COLUMN,
                                      RTPSocketSet::FEC_ROW};
  RTPHostDrops* const counts[] = {&mediaDrops, &fecDrops[0], &fecDrops[1]};
  for (int i = 0; i < 3; ++i) {
    uint32_t dropped = 0;
    if (sockets.fd(roles[i]) >= 0 && MM_Socket_ReadDropCount(sockets.fd(roles[i]), &dropped) == 0)
      counts[i]->observe(dropped);
  }
}

void RTPReceiverIo::fillHostStatistics(RTPStatistics* stats) const {
  stats->hostDroppedPackets = mediaDrops.total();
  stats->fecHostDroppedPackets = fecDrops[0].total() + fecDrops[1].total();
  stats->receiveBufferRequested = receiveBufferRequested.load(std::memory_order_relaxed);
  stats->receiveBufferGranted = receiveBufferGranted.load(std::memory_order_relaxed);
}

}  // namespace android
