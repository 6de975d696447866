// The receiver's recovery mode: its settings, the RTCP socket on P+1 opened at start, and the
// worker's wait on both sockets and on the next NACK or report.
#include <netinet/in.h>
#include <unistd.h>

#include <new>

#include "RTPDataSource.h"
#include "RTPRecoverySession.h"
#include "mm_log.h"
#include "mm_osal.h"

namespace android {

// Recovery mode pairs the media socket with an RTCP socket on the next port and a queue in the
// parser. The setters only store values; openRecovery checks them against the port and framing,
// then opens the socket, enables the queue and attaches the socket to a new session.
// waitInRecovery uses that session without a null test, so it may run only after openRecovery has
// succeeded.
int RTPDataSource::setRecoveryMode(bool on) {
  if (on && isTCP) {
    MM_LOG_ERROR("RTPDataSource:setRecoveryMode refused: recovery is for UDP");
    return RTP_ERROR;
  }
  if (!acceptsSettings("setRecoveryMode"))
    return RTP_ERROR;
  recoveryMode = on;
  return RTP_OK;
}

int RTPDataSource::setRecoveryBuffer(unsigned int ms) {
  if (ms == 0 || ms > 60000) {
    MM_LOG_ERROR("RTPDataSource:setRecoveryBuffer refused: %u ms (1 to 60000)", ms);
    return RTP_ERROR;
  }
  if (!acceptsSettings("setRecoveryBuffer"))
    return RTP_ERROR;
  recoveryBufferMs = ms;
  return RTP_OK;
}

int RTPDataSource::setRecoveryMemoryLimit(unsigned int bytes) {
  if (!acceptsSettings("setRecoveryMemoryLimit"))
    return RTP_ERROR;
  // Stored without a range check, zero included; openFec passes this same field to the parser, so
  // the setting applies to FEC as well.
  recoveryMemoryLimit = bytes;
  return RTP_OK;
}

int RTPDataSource::openRecovery() {
  if (framingAsked != RTP_FRAMING_RTP) {
    MM_LOG_ERROR("RTPDataSource:start refused: recovery mode needs RTP framing");
    return RTP_ERROR;
  }
  const int port = getLocalPort();
  // An odd port such as 5005 is refused, while 5004 puts RTCP on 5005. An even port is at most
  // 65534, so port + 1 stays in range.
  if (port < 0 || (port & 1) != 0) {
    MM_LOG_ERROR(
        "RTPDataSource:start refused: recovery mode needs an even RTP port (RTCP on "
        "the next), not %d",
        port);
    return RTP_ERROR;
  }
  const int fd = openSiblingSocket(port + 1);
  if (fd < 0) {
    MM_LOG_ERROR("RTPDataSource:start refused: no RTCP socket on port %d", port + 1);
    return RTP_ERROR;
  }
  // Until attach the descriptor is still held here, so this failure and the failed allocation
  // below both close it.
  if (rtpParser->enableRecovery(recoveryBufferMs, recoveryMemoryLimit) != RTP_OK) {
    close(fd);
    MM_LOG_ERROR("RTPDataSource:start refused: no recovery queue");
    return RTP_ERROR;
  }
  RTPRecoverySession* session = new (std::nothrow) RTPRecoverySession(rtpParser, receiveLog);
  if (session == nullptr) {
    close(fd);
    MM_LOG_ERROR("RTPDataSource:start refused: out of memory for the RTCP session");
    return RTP_ERROR;
  }
  recoverySession = MM_New(RTPRecoverySession, session);
  recoverySession->attach(fd);
  MM_LOG_ERROR("RTPDataSource:Recovery mode: RTP on port %d, RTCP on port %d, %u ms buffer", port,
               port + 1, static_cast<unsigned>(recoveryBufferMs));
  return RTP_OK;
}

int RTPDataSource::waitInRecovery() {
  // The tick comes before the wait, so the session's timed work is not held up behind a blocking
  // call.
  recoverySession->tick();
  return recoverySession->waitForMedia(socketFd, receiveTimeoutMs);
}

}  // namespace android
