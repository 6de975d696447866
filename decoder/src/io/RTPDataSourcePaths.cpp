// Seamless protection (SMPTE 2022-7) in the receiver: the extra paths' settings, their sockets
// in the receiver's socket set, and their datagrams handed to the one pipeline under their
// path's index.
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <new>

#include "RTPCounter.h"
#include "RTPDataSource.h"
#include "RTPLogLimiter.h"
#include "io/RTPDataSourceIo.h"
#include "io/RTPNetworkSource.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "mm_socket.h"
#include "pipeline/RTPSourceAllowList.h"

namespace android {

namespace {

constexpr unsigned int kMaxPathWindowMs = 2000;
// Datagrams read from one path's socket per pass; the loop comes back at once for more.
constexpr unsigned int kPathReadsPerPass = 32;
constexpr int kPathReceiveBuffer = 0x40000;  // the primary's default rule

// Path numbers here count from 1 for the first extra path, so path 1 gives PATH_1 and path 2 the
// role after it. Path 0 is the primary and must not be passed in: it would give the role before
// PATH_1.
RTPSocketSet::Role pathRole(unsigned int path) {
  return static_cast<RTPSocketSet::Role>(RTPSocketSet::PATH_1 + (path - 1));
}

}  // namespace

// Everything is checked before anything is stored, so a refused call leaves the earlier path
// settings as they were.
int RTPDataSource::setPaths(const RTPNetworkPath* paths,
                            unsigned int count,
                            unsigned int windowMs) {
  if (!acceptsSettings("setPaths"))
    return RTP_ERROR;
  if (count > RTP_MAX_PATHS - 1 || (count != 0 && paths == nullptr)) {
    MM_LOG_ERROR("RTPDataSource:setPaths refused: %u extra paths (at most %u)", count,
                 RTP_MAX_PATHS - 1);
    return RTP_ERROR;
  }
  if (windowMs == 0 || windowMs > kMaxPathWindowMs) {
    MM_LOG_ERROR("RTPDataSource:setPaths refused: a window of %u ms (1 to %u)", windowMs,
                 kMaxPathWindowMs);
    return RTP_ERROR;
  }
  // Each network is resolved into a throwaway plan only to learn whether it can be; openPaths
  // resolves it again into the plan that is kept.
  for (unsigned int i = 0; i < count; ++i) {
    RTPNetworkSocket plan;
    if (!resolveNetworkSettings(paths[i].network, &plan)) {
      // Messages number the primary as path 1, so the extra path at index 0 is reported as path 2.
      MM_LOG_ERROR("RTPDataSource:setPaths refused: path %u's network source", i + 2);
      return RTP_ERROR;
    }
  }
  // Slots beyond the count are reset too: going from two paths to one leaves nothing of the old
  // second path.
  for (unsigned int i = 0; i < RTP_MAX_PATHS - 1; ++i)
    receiverSettings.extraPaths[i] = i < count ? paths[i] : RTPNetworkPath{};
  receiverSettings.extraPathCount = count;
  receiverSettings.pathWindowMs = windowMs;
  return RTP_OK;
}

// Answers -1 for a path out of range, before the sockets exist, or when the path has no open
// socket.
int RTPDataSource::getPathLocalPort(unsigned int path) const {
  if (path == 0)
    return getLocalPort();
  if (path >= RTP_MAX_PATHS || io == nullptr)
    return -1;
  const int fd = io->sockets.fd(pathRole(path));
  return fd < 0 ? -1 : boundPortOf(fd);
}

int RTPDataSource::validatePaths() const {
  if (!pathsOn())
    return RTP_OK;
  if (isTCP) {
    MM_LOG_ERROR("RTPDataSource:start refused: paths need UDP");
    return RTP_ERROR;
  }
  if (receiverSettings.framing != RTP_FRAMING_RTP) {
    MM_LOG_ERROR(
        "RTPDataSource:start refused: paths need RTP framing (their copies are merged "
        "by sequence number)");
    return RTP_ERROR;
  }
  return RTP_OK;
}

// Stops at the first path that fails and leaves those already opened in place; closePaths closes
// their sockets and frees their plans.
int RTPDataSource::openPaths() {
  for (unsigned int i = 0; i < receiverSettings.extraPathCount; ++i) {
    const RTPNetworkPath& path = receiverSettings.extraPaths[i];
    // A plan left from an earlier opening is used again, but reset below so no old value survives.
    // A new one is registered with MM_New because releaseTracked undoes both steps.
    if (pathNetworks[i] == nullptr) {
      RTPNetworkSocket* plan = new (std::nothrow) RTPNetworkSocket();
      if (plan == nullptr) {
        MM_LOG_ERROR("RTPDataSource:start refused: out of memory for path %u", i + 2);
        return RTP_ERROR;
      }
      pathNetworks[i] = MM_New(RTPNetworkSocket, plan);
    }
    *pathNetworks[i] = RTPNetworkSocket();
    if (!resolveNetworkSettings(path.network, pathNetworks[i]))
      return RTP_ERROR;
    const int fd = openNetworkSocket(pathNetworks[i], path.port);
    if (fd < 0) {
      MM_LOG_ERROR("RTPDataSource:start refused: no socket for path %u on port %u", i + 2,
                   static_cast<unsigned>(path.port));
      return RTP_ERROR;
    }
    // Must come before the trace below, as getPathLocalPort finds the socket through the set.
    io->sockets.adopt(pathRole(i + 1), fd);
    int granted = 0;
    int reported = 0;
    // A size of 0 or less means the default of 0x40000 (262144) bytes. The size granted is not
    // checked, so a smaller one does not stop the start.
    const int asked = receiverSettings.receiveBufferSize > 0 ? receiverSettings.receiveBufferSize
                                                             : kPathReceiveBuffer;
    MM_Socket_SetReceiveBuffer(fd, asked, &granted, &reported);
    MM_LOG_TRACE("RTPDataSource:Path %u: RTP on port %d", i + 2, getPathLocalPort(i + 1));
  }
  return RTP_OK;
}

int RTPDataSource::enablePathStage() {
  if (!pathsOn())
    return RTP_OK;
  // The path stage lets a path's sender give way after the source timeout, as selection does.
  rtpParser->setSourceTimeout(receiverSettings.sourceTimeoutMs);
  // The primary counts as a path here: two extra paths make three.
  if (rtpParser->enablePaths(receiverSettings.extraPathCount + 1, receiverSettings.pathWindowMs,
                             receiverSettings.recoveryMemoryLimit) != RTP_OK) {
    MM_LOG_ERROR("RTPDataSource:start refused: no path stage");
    return RTP_ERROR;
  }
  return RTP_OK;
}

// Has to run before closePaths, since leaving a group needs both the open socket and the plan that
// closePaths releases.
void RTPDataSource::leavePathGroups() {
  for (unsigned int i = 0; i < RTP_MAX_PATHS - 1; ++i) {
    if (pathNetworks[i] != nullptr)
      leaveNetworkGroups(pathNetworks[i], io->sockets.fd(pathRole(i + 1)));
  }
}

// Goes over every slot rather than the configured count, so a plan or socket is released even if
// the count has since shrunk.
void RTPDataSource::closePaths() {
  for (unsigned int i = 0; i < RTP_MAX_PATHS - 1; ++i) {
    if (io != nullptr)
      io->sockets.close(pathRole(i + 1));
    releaseTracked(&pathNetworks[i]);
  }
}

// The primary's roles are not in this mask, only one bit for each configured extra path.
unsigned int RTPDataSource::pathInterest() const {
  unsigned int wanted = 0;
  for (unsigned int i = 1; i <= receiverSettings.extraPathCount; ++i)
    wanted |= RTPSocketSet::bit(pathRole(i));
  return wanted;
}

int RTPDataSource::receivePaths(unsigned int ready) {
  for (unsigned int path = 1; path <= receiverSettings.extraPathCount; ++path) {
    if ((ready & RTPSocketSet::bit(pathRole(path))) == 0)
      continue;
    const int fd = io->sockets.fd(pathRole(path));
    // A path's turn ends after 32 datagrams or at the first receive that fails, so a busy path
    // cannot keep the others waiting.
    for (unsigned int n = 0; n < kPathReadsPerPass; ++n) {
      sockaddr_storage from;
      iovec piece;
      msghdr message;
      // Every read lands in the same buffer, so a datagram has to be dealt with before the next
      // receive overwrites it.
      prepareReceive(&message, &piece, packetBuffer, datagramCapacity, &from);
      const ssize_t received = recvmsg(fd, &message, MSG_TRUNC | MSG_DONTWAIT);
      if (received < 0) {
        // Kept at once, before a later call can change errno.
        const int error = errno;
        // A path that fails is only a path lost: the stream goes on from the others.
        if (!isRetryableReceive(error) && error != EINTR) {
          RTP_LOG_LIMITED(receiveLog, RTP_LOG_RECEIVE,
                          "RTPDataSource:Error %d in receiving on path %u", error, path + 1);
        }
        break;
      }
      const bool truncated =
          (message.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(received) > datagramCapacity;
      // On UDP a zero length is an empty datagram, not a closed connection, so reading goes on.
      if (received == 0) {
        countOne(emptyDatagrams);
      } else if (truncated) {
        refuseTruncatedDatagram(static_cast<int>(received));
      } else {
        takePathDatagram(path, packetBuffer, static_cast<unsigned int>(received), &from);
      }
    }
  }
  return RTP_OK;
}

void RTPDataSource::takePathDatagram(unsigned int path,
                                     unsigned char* data,
                                     unsigned int length,
                                     const sockaddr_storage* from) {
  // Counted before the source checks, so a refused datagram still counts as received.
  countOne(datagramsReceived);
  const RTPNetworkSocket* plan = pathNetworks[path - 1];
  if (plan != nullptr && plan->sourceCount != 0 && !isJoinedSource(*plan, from)) {
    refuseUnjoinedSource(from);
    return;
  }
  if (allowList != nullptr && !allowList->allows(from)) {
    refuseSourceDatagram(&disallowedSourceDatagrams, from, "not an allowed source");
    return;
  }
  // The parser keeps the path as state, so it is set back to 0, the primary, after the packet;
  // otherwise later primary packets would be taken for this path's.
  rtpParser->setArrivalPath(path);
  rtpParser->processRTPPacketFrom(data, length, from);
  rtpParser->setArrivalPath(0);
}

}  // namespace android
