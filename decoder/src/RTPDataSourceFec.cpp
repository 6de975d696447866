// The receiver's FEC reception (SMPTE 2022-1): the column (P+2) and row (P+4) sockets opened at
// start with the same address, group and sources as the media socket.
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>

#include "RTPDataSource.h"
#include "io/RTPDataSourceIo.h"
#include "io/RTPFecReceiver.h"
#include "io/RTPNetworkSource.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "mm_socket.h"

namespace android {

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
  const int port = getLocalPort();
  const int columnFd = openSiblingSocket(port + 2);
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
  // The kernel's receive time on every datagram, for taking media and FEC in arrival order.
  const int on = 1;
  for (int fd : {socketFd, columnFd, rowFd})
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // And the kernel's count of what it dropped on each, which counts from 0 on a new socket.
  for (int i = 0; i < 2; ++i) {
    MM_Socket_EnableDropCount(i == 0 ? columnFd : rowFd);
    io->fecDrops[i].restart();
  }
  io->sockets.adopt(RTPSocketSet::FEC_COLUMN, columnFd);
  io->sockets.adopt(RTPSocketSet::FEC_ROW, rowFd);
  return RTP_OK;
}

}  // namespace android
