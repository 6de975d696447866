// The receiver on a shared receive loop: its start, stop and end there instead of in a worker
// thread of its own.
#include "RTPDataSource.h"
#include "group/RTPReceiveGroupCore.h"
#include "io/RTPDataSourceIo.h"
#include "mm_log.h"

namespace android {

int RTPDataSource::reserveGroupLoop() {
  groupLoop = receiveGroup->reserveLoop();
  return groupLoop >= 0 ? RTP_OK : RTP_ERROR;
}

void RTPDataSource::releaseGroupLoop() {
  if (groupLoop < 0)
    return;
  receiveGroup->loop(groupLoop)->unreserve();
  groupLoop = -1;
}

int RTPDataSource::startOnGroup() {
  // A group's loop gathers for all its receivers at once: a receiver's own wait would hold
  // the others back.
  receiverSettings.receiveCoalescingUs = 0;
  // Fetching from here on, as a worker would set it on taking the start; a stop waits for the
  // start to end (groupControl), so its detach is queued after the attach.
  if (!receiveGroup->loop(groupLoop)->attach(&io->client)) {
    MM_LOG_ERROR("RTPReceiveGroup:start refused: the group's loops have ended");
    groupLoop = -1;
    startRequested.store(false, std::memory_order_release);
    return RTP_ERROR;
  }
  state.store(STATE_FETCHING, std::memory_order_release);
  return RTP_OK;
}

void RTPDataSource::stopOnGroup(int32_t current) {
  if (current == STATE_INITIALIZED && groupLoop < 0) {
    // Never started: no loop has it, so its reception ends here, as a worker's would.
    finishReception();
    return;
  }
  if (current == STATE_FETCHING && !groupDetachAsked.exchange(true, std::memory_order_acq_rel))
    detachFromGroup(false);
}

void RTPDataSource::detachFromGroup(bool wait) {
  RTPReceiveGroupLoop* loop = receiveGroup->loop(groupLoop);
  if (wait) {
    loop->detachAndWait(&io->client);
  } else {
    loop->detach(&io->client);
  }
}

// ---- RTPDataSourceLoopClient, on a group's loop ----

RTPSocketSet* RTPDataSourceLoopClient::sockets() {
  return &source_->io->sockets;
}

int RTPDataSourceLoopClient::receiveTimeoutMs() const {
  return source_->receiveTimeoutMs;
}

void RTPDataSourceLoopClient::endReception(bool failed) {
  if (failed)
    MM_LOG_ERROR("RTPDataSource:Error in fetchData. Stopping RTP thread");
  MM_LOG_TRACE("RTPDataSource:Leaving the shared receive loop");
  source_->finishReception();
}

}  // namespace android
