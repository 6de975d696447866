// The receiver's FEC reception (SMPTE 2022-1): its settings, and the column (P+2) and row (P+4)
// sockets opened at start with the same address, group and sources as the media socket.
#include <unistd.h>

#include <new>

#include "RTPDataSource.h"
#include "RTPFecReceiver.h"
#include "RTPNetworkSource.h"
#include "mm_log.h"
#include "mm_osal.h"

namespace android {

// The setters store a value only while acceptsSettings allows it, and openFec turns the stored
// values into a running FEC path. It refuses settings it cannot combine, opens the column socket
// and then the row socket through openSiblingSocket, enables FEC in the parser, and hands both
// descriptors to an RTPFecReceiver built on that same parser. Up to that hand-over, a failing step
// closes the sockets opened before it.
int RTPDataSource::setFecMode(bool on) {
  if (on && isTCP) {
    MM_LOG_ERROR("RTPDataSource:setFecMode refused: FEC is for UDP");
    return RTP_ERROR;
  }
  if (!acceptsSettings("setFecMode"))
    return RTP_ERROR;
  fecMode = on;
  return RTP_OK;
}

int RTPDataSource::setFecMaxWait(unsigned int ms) {
  if (ms == 0 || ms > 10000) {
    MM_LOG_ERROR("RTPDataSource:setFecMaxWait refused: %u ms (1 to 10000)", ms);
    return RTP_ERROR;
  }
  if (!acceptsSettings("setFecMaxWait"))
    return RTP_ERROR;
  fecMaxWaitMs = ms;
  return RTP_OK;
}

int RTPDataSource::openSiblingSocket(int port) {
  if (network == nullptr)
    return createSocket(port);
  // The same address, group, sources and interface as the RTP socket; the memberships of this
  // copy go when its socket is closed.
  RTPNetworkSocket plan = *network;
  // The copy carries the media socket's joined flag, but the new socket has joined nothing yet, so
  // the flag is cleared before opening.
  plan.joined = false;
  return openNetworkSocket(&plan, port);
}

int RTPDataSource::openFec() {
  if (recoveryMode) {
    MM_LOG_ERROR(
        "RTPDataSource:start refused: FEC and recovery mode at once are not supported; "
        "choose one");
    return RTP_ERROR;
  }
  if (framingAsked != RTP_FRAMING_RTP) {
    MM_LOG_ERROR("RTPDataSource:start refused: FEC needs RTP framing");
    return RTP_ERROR;
  }
  const int port = getLocalPort();
  // P+4 must still be a port number: 65531 is the highest that passes, giving 65533 and 65535.
  if (port < 0 || port > 65535 - 4) {
    MM_LOG_ERROR("RTPDataSource:start refused: FEC needs ports P+2 and P+4 beside RTP port %d",
                 port);
    return RTP_ERROR;
  }
  const int columnFd = openSiblingSocket(port + 2);
  // The row socket is tried only once the column socket is open, so the sign of columnFd tells the
  // error message below which port failed.
  const int rowFd = columnFd < 0 ? -1 : openSiblingSocket(port + 4);
  if (columnFd < 0 || rowFd < 0) {
    if (columnFd >= 0)
      close(columnFd);
    MM_LOG_ERROR("RTPDataSource:start refused: no FEC socket on port %d",
                 columnFd < 0 ? port + 2 : port + 4);
    return RTP_ERROR;
  }
  applyReceiveBufferSize(columnFd);
  applyReceiveBufferSize(rowFd);
  // The memory limit is the field that setRecoveryMemoryLimit stores; FEC and recovery can share
  // it because the first check here refuses both at once.
  if (rtpParser->enableFec(fecMaxWaitMs, recoveryMemoryLimit) != RTP_OK) {
    close(columnFd);
    close(rowFd);
    MM_LOG_ERROR("RTPDataSource:start refused: no FEC decoder");
    return RTP_ERROR;
  }
  RTPFecReceiver* receiver = new (std::nothrow) RTPFecReceiver(rtpParser);
  if (receiver == nullptr) {
    close(columnFd);
    close(rowFd);
    MM_LOG_ERROR("RTPDataSource:start refused: out of memory for the FEC sockets");
    return RTP_ERROR;
  }
  fecReceiver = MM_New(RTPFecReceiver, receiver);
  fecReceiver->attach(columnFd, rowFd);
  MM_LOG_ERROR(
      "RTPDataSource:FEC reception: RTP on port %d, column FEC on %d, row FEC on %d, "
      "at most %u ms of wait",
      port, port + 2, port + 4, static_cast<unsigned>(fecMaxWaitMs));
  return RTP_OK;
}

}  // namespace android
