// The receiver's recovery mode: the RTCP socket on P+1, opened at start.
#include <unistd.h>

#include "RTPDataSource.h"
#include "io/RTPDataSourceIo.h"
#include "repair/RTPRecoverySession.h"
#include "mm_log.h"
#include "mm_osal.h"

namespace android {

int RTPDataSource::openRecovery() {
  const int port = getLocalPort();
  const int fd = openSiblingSocket(port + 1);
  if (fd < 0) {
    MM_LOG_ERROR("RTPDataSource:start refused: no RTCP socket on port %d", port + 1);
    return RTP_ERROR;
  }
  io->sockets.adopt(RTPSocketSet::RTCP, fd);
  recoverySession->attach(fd);
  return RTP_OK;
}

}  // namespace android
