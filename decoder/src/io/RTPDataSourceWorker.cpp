// The receiver's worker: its thread, and each pass of its receive loop: what to wait on, until
// when, and what to do with the sockets found ready or the deadlines passed.
#include <sys/socket.h>

#include <climits>

#include "io/RTPBatchReceive.h"
#include "RTPClock.h"
#include "RTPCounter.h"
#include "RTPDataSource.h"
#include "io/RTPDataSourceIo.h"
#include "io/RTPFecReceiver.h"
#include "io/RTPNetworkSource.h"
#include "repair/RTPRecoverySession.h"
#include "io/RTPTcpRecords.h"
#include "mm_log.h"
#include "mm_osal.h"

namespace android {

namespace {

constexpr int kIdleWaitMs = 500;

}  // namespace

// ---- thread ----

int RTPDataSource::rtpThreadEntry(void* arg) {
  static_cast<RTPDataSource*>(arg)->rtpThreadWorker();
  return 0;
}

void RTPDataSource::rtpThreadWorker() {
  MM_LOG_TRACE("RTPDataSource:RTP worker thread started");
  for (;;) {
    const int32_t current = state.load(std::memory_order_acquire);
    const void* userValue = nullptr;
    // While fetching, only the exit signal can be pending (start is refused), and its flag
    // comes first (acquire pairs with the release in stop): without it there is nothing to poll.
    const bool nothingToPoll =
        current == STATE_FETCHING && !exitAsked.load(std::memory_order_acquire);
    int timedOut = nothingToPoll ? 1 : 0;
    const int waitMs = current == STATE_FETCHING ? 0 : kIdleWaitMs;
    const int waited =
        nothingToPoll ? 0 : MM_SignalQ_TimedWait(signalQueue, waitMs, &userValue, &timedOut);
    if (waited != 0)
      continue;
    if (timedOut != 0) {
      if (current == STATE_FETCHING && fetchData() != 0) {
        if (!exitSignalTaken)
          MM_LOG_ERROR("RTPDataSource:Error in fetchData. Stopping RTP thread");
        break;
      }
      continue;
    }
    if (userValue == nullptr)
      continue;
    const uint32_t value = *static_cast<const uint32_t*>(userValue);
    if (value == FETCH_DATA_SIGNAL) {
      MM_LOG_TRACE("RTPDataSource:FETCH_DATA_SIGNAL received");
      state.store(STATE_FETCHING, std::memory_order_release);
    } else if (value == THREAD_EXIT_SIGNAL) {
      MM_LOG_TRACE("RTPDataSource:THREAD_EXIT_SIGNAL received");
      break;
    } else {
      MM_LOG_ERROR("RTPDataSource:invalid signal %u", static_cast<unsigned>(value));
    }
  }
  MM_LOG_TRACE("RTPDataSource:Exiting RTP thread");
  finishReception();
  MM_Thread_Exit(rtpThread, 0);
}

void RTPDataSource::finishReception() {
  // What the kernel dropped after the last datagram taken is counted too.
  if (io != nullptr && !isTCP)
    io->readHostDrops();
  // Stopped: the group is left now, not only when the receiver is destroyed.
  if (network != nullptr)
    leaveNetworkGroups(network, socketFd);
  if (io != nullptr)
    leavePathGroups();
  // Nothing can close a gap any more: what waits in the reorder queue goes into the ring before
  // readers learn that the stream has ended, so its length then counts every byte received.
  if (rtpParser != nullptr) {
    rtpParser->releaseReaderWakeups();  // a stop may come between two full batches
    rtpParser->flushRTPPacketsQueue();
  }
  state.store(STATE_STOPPED, std::memory_order_release);
  // Readers waiting for more bytes learn of the end now, not at the end of their wait.
  if (rtpParser != nullptr)
    rtpParser->wakeReaders();
}

// One pass of the receive loop (TCP: after a connection is there).
int RTPDataSource::fetchData() {
  if (isTCP && connectionFd < 0) {
    connectionFd = acceptTCPConnection(socketFd);
    if (connectionFd < 0) {
      if (!exitSignalTaken)
        MM_LOG_ERROR("RTPDataSource:Error in accepting TCP connection");
      return RTP_ERROR;
    }
    io->sockets.adopt(RTPSocketSet::CONNECTION, connectionFd);
    setSocketOptions(connectionFd);
    applyReceiveBufferSize(connectionFd);
    if (tcpRecords != nullptr)
      tcpRecords->reset(receiverSettings.tcpFraming);
    connectionDelivered = false;
    idleWaitedMs = 0;
  }
  return io->loop.runPass(receiveTimeoutMs);
}

// ---- the loop's view ----

unsigned int RTPDataSource::loopInterest() const {
  unsigned int wanted = 0;
  if (isTCP)
    return RTPSocketSet::bit(RTPSocketSet::CONNECTION);
  // While coalescing, the datagrams gather in the socket until the wait is over.
  if (!coalesceNext)
    wanted |= RTPSocketSet::bit(RTPSocketSet::MEDIA);
  if (recoverySession != nullptr && !coalesceNext)
    wanted |= RTPSocketSet::bit(RTPSocketSet::RTCP);
  if (pathsOn() && !coalesceNext)
    wanted |= pathInterest();
  if (fecReceiver != nullptr && !coalesceNext) {
    // A socket whose FEC is held is not read again until that one is released.
    if (!fecReceiver->holding(false))
      wanted |= RTPSocketSet::bit(RTPSocketSet::FEC_COLUMN);
    if (!fecReceiver->holding(true))
      wanted |= RTPSocketSet::bit(RTPSocketSet::FEC_ROW);
  }
  return wanted;
}

int64_t RTPDataSource::loopDeadlineUs(int64_t nowUs) const {
  int64_t next = INT64_MAX;
  if (coalesceNext)
    next = coalesceUntilUs;
  if (receiverSettings.reorderTimeoutMs != 0) {
    const long long oldest = rtpParser->getOldestQueuedTimeMs();
    if (oldest >= 0) {
      const int64_t due = (oldest + static_cast<int64_t>(receiverSettings.reorderTimeoutMs)) * 1000;
      if (due < next)
        next = due;
    }
  }
  if (recoverySession != nullptr) {
    const int64_t due = recoverySession->nextDeadlineUs();
    if (due < next)
      next = due;
  }
  if (pathsOn() && recoverySession == nullptr && fecReceiver == nullptr) {
    // The deep queue the paths wait in: its front gap's give-up.
    const int64_t due = rtpParser->nextRecoveryGiveUpUs();
    if (due < next)
      next = due;
  }
  if (fecReceiver != nullptr) {
    // A held FEC packet goes to the decoder as soon as no media is waiting. FEC's give-up is a
    // deadline of its own only without retransmission: with it, the session's deadlines (the
    // gated request, the buffer's give-up) are the ones.
    const int64_t due = fecReceiver->holdingAny() ? nowUs
                        : recoverySession == nullptr ? rtpParser->nextFecDeadlineUs()
                                                     : INT64_MAX;
    if (due < next)
      next = due;
  }
  return next;
}

bool RTPDataSource::waitOnClock(int64_t us) {
  if (us <= 0)
    return true;
  // The wait is a wait for the exit signal made longer: a stop ends it at once.
  const void* userValue = nullptr;
  int timedOut = 0;
  if (MM_SignalQ_TimedWaitUs(signalQueue, static_cast<int>(us), &userValue, &timedOut) != 0 ||
      timedOut != 0 || userValue == nullptr) {
    return true;
  }
  if (*static_cast<const uint32_t*>(userValue) != THREAD_EXIT_SIGNAL)
    return true;
  MM_LOG_TRACE("RTPDataSource:THREAD_EXIT_SIGNAL received");
  exitSignalTaken = true;
  return false;
}

int RTPDataSource::receivePass(unsigned int ready, int idleMs) {
  if (exitSignalTaken)
    return RTP_ERROR;
  const int64_t now = clockNowUs();
  if (coalesceNext && now >= coalesceUntilUs) {
    // The wait was for datagrams to gather: they are read at once, without a poll first.
    coalesceNext = false;
    mediaPending = true;
  }
  const bool media =
      (ready & RTPSocketSet::bit(isTCP ? RTPSocketSet::CONNECTION : RTPSocketSet::MEDIA)) != 0;
  if (recoverySession != nullptr && (ready & RTPSocketSet::bit(RTPSocketSet::RTCP)) != 0) {
    recoverySession->receiveRtcp();
  }
  int result = RTP_OK;
  if (fecReceiver != nullptr) {
    if (ready != 0)
      idleWaitedMs = 0;
    result = receiveWithFec(ready, media);
  } else if (media) {
    idleWaitedMs = 0;
    result = receiveMedia();
  }
  // The other paths after the primary, whose datagrams come first where both have some.
  const bool pathData = pathsOn() && (ready & pathInterest()) != 0;
  if (pathData || (pathsOn() && media)) {
    // With the media socket: a pass that reads it without a poll (a full batch, the end of a
    // coalescing wait) would otherwise leave the paths unread while the primary stays busy.
    if (pathData)
      idleWaitedMs = 0;
    receivePaths(media ? pathInterest() : ready);
  }
  if (pathsOn() && recoverySession == nullptr && fecReceiver == nullptr)
    rtpParser->expireRecoveryGaps();
  if (!media && !pathData && idleMs > 0 && result == RTP_OK) {
    // "No data" once the waits without a datagram add up to a whole receive timeout, however
    // deadlines cut them.
    idleWaitedMs += idleMs;
    if (idleWaitedMs >= receiveTimeoutMs) {
      idleWaitedMs = 0;
      // No datagram will carry the count of the last drops while the sockets are idle.
      if (!isTCP)
        io->readHostDrops();
      result = isTCP ? handleTcpReceive(-1, EAGAIN) : receiveFailure(EAGAIN);
    }
  }
  if (result == RTP_OK && receiverSettings.reorderTimeoutMs != 0)
    checkReorderTimeout();
  // What this pass made due (NACKs for the gaps it showed, a report) goes out at once.
  if (recoverySession != nullptr)
    recoverySession->tick();
  return result;
}

int RTPDataSource::receiveWithFec(unsigned int ready, bool media) {
  // What each ready socket holds, in batches; a port whose FEC is still held is not read.
  bool fecRead = false;
  if ((ready & RTPSocketSet::bit(RTPSocketSet::FEC_COLUMN)) != 0 && !fecReceiver->holding(false)) {
    fecReceiver->take(io->sockets.fd(RTPSocketSet::FEC_COLUMN), false, &io->fecDrops[0]);
    fecRead = true;  // more may be queued behind it
  }
  if ((ready & RTPSocketSet::bit(RTPSocketSet::FEC_ROW)) != 0 && !fecReceiver->holding(true)) {
    fecReceiver->take(io->sockets.fd(RTPSocketSet::FEC_ROW), true, &io->fecDrops[1]);
    fecRead = true;
  }
  int result = RTP_OK;
  unsigned int got = 0;
  if (media) {
    const int received = batch->receive(socketFd, datagramCapacity, readWithoutWait);
    if (received < 0) {
      // Read without a wait and found empty: the next pass waits for it.
      if (!readWithoutWait || !isRetryableReceive(errno))
        result = receiveFailure(errno);
    } else {
      got = static_cast<unsigned int>(received);
    }
  }
  // Media and FEC in the order the kernel took them in. A FEC packet goes only once the media
  // it follows is in: a sender puts FEC on the wire after the last packet it protects, and FEC
  // given to the decoder before media still queued would rebuild packets that are only waiting.
  if (got > 1)
    rtpParser->holdReaderWakeups();
  unsigned int m = 0;
  for (;;) {
    const bool haveMedia = m < got;
    const int64_t mediaAt = haveMedia ? batch->arrivalNs(m) : 0;
    bool released = false;
    for (int row = 0; row < 2; ++row) {
      int64_t fecAt = 0;
      if (!fecReceiver->next(row != 0, &fecAt))
        continue;
      const bool earlier = !haveMedia || (fecAt != 0 && mediaAt != 0 && fecAt < mediaAt);
      if (earlier && fecReceiver->nextReady(row != 0)) {
        fecReceiver->releaseNext(row != 0);
        released = true;
      }
    }
    if (released)
      continue;
    if (!haveMedia)
      break;
    takeDatagram(batch->data(m), static_cast<int>(batch->length(m)), batch->truncated(m),
                 batch->sender(m));
    if (receiverSettings.reorderTimeoutMs != 0)
      checkReorderTimeout();
    ++m;
  }
  batch->countDrops(&io->mediaDrops);
  const bool drained = got < batch->slots();
  mediaPending = !drained;
  if (drained) {
    rtpParser->releaseReaderWakeups();
    // No media is waiting: what the held FEC follows was lost, or is not coming yet.
    fecReceiver->releaseAll();
  }
  // A gap is given up only while no FEC waits: the deadline counts from arrivals as the worker
  // takes them, and a worker behind its sockets may have the very FEC that rebuilds it queued.
  if (!fecRead && !fecReceiver->holdingAny())
    rtpParser->expireRecoveryGaps();
  coalesceNext = receiverSettings.receiveCoalescingUs != 0 && drained && media;
  if (coalesceNext)
    coalesceUntilUs = clockNowUs() + receiverSettings.receiveCoalescingUs;
  return result;
}

int RTPDataSource::receiveMedia() {
  if (batch != nullptr)
    return fetchBatch();
  const int received = receiveRTPPacket(packetBuffer);
  const int error = errno;
  if (isTCP)
    return handleTcpReceive(received, error);
  if (received < 0)
    return receiveFailure(error);
  takeDatagram(packetBuffer, received, datagramTruncated, &sourceAddress);
  return RTP_OK;
}

int RTPDataSource::fetchBatch() {
  const int got = batch->receive(socketFd, datagramCapacity, readWithoutWait);
  mediaPending = false;
  if (got < 0) {
    const int error = errno;
    rtpParser->releaseReaderWakeups();
    // Read without a wait and found empty: the next pass waits for it.
    if (readWithoutWait && isRetryableReceive(error))
      return RTP_OK;
    return receiveFailure(error);
  }
  // Each datagram as the one-datagram receive would have taken it, in arrival order. Readers
  // are woken once the socket is drained: a full batch is followed by the next one at once.
  if (got > 1)
    rtpParser->holdReaderWakeups();
  for (int i = 0; i < got; ++i) {
    const unsigned int at = static_cast<unsigned int>(i);
    takeDatagram(batch->data(at), static_cast<int>(batch->length(at)), batch->truncated(at),
                 batch->sender(at));
    if (receiverSettings.reorderTimeoutMs != 0)
      checkReorderTimeout();
  }
  batch->countDrops(&io->mediaDrops);
  const bool drained = static_cast<unsigned int>(got) < batch->slots();
  if (drained)
    rtpParser->releaseReaderWakeups();
  mediaPending = !drained;
  // The socket is empty: a wait now lets the next datagrams gather.
  coalesceNext = receiverSettings.receiveCoalescingUs != 0 && drained;
  if (coalesceNext)
    coalesceUntilUs = clockNowUs() + receiverSettings.receiveCoalescingUs;
  return RTP_OK;
}

void RTPDataSource::takeDatagram(unsigned char* data,
                                 int received,
                                 bool truncated,
                                 const sockaddr_storage* from) {
  if (received >= 1 && truncated) {
    refuseTruncatedDatagram(received);
  } else if (received >= 1) {
    handleDatagram(data, static_cast<unsigned int>(received), from);
  } else {
    // An empty datagram is no error and carries nothing.
    countOne(emptyDatagrams);
    MM_LOG_LOW("RTPDataSource:Ignoring an empty datagram");
  }
}

int RTPDataSource::receiveFailure(int error) {
  if (isRetryableReceive(error)) {
    MM_LOG_TRACE("RTPDataSource:No data is available for %d ms", receiveTimeoutMs);
    return RTP_OK;
  }
  if (error == EINTR)
    return RTP_OK;  // a signal to the process is no reason to stop receiving
  MM_LOG_ERROR("RTPDataSource:Error %d in receiving data", error);
  return RTP_ERROR;
}

void RTPDataSource::checkReorderTimeout() {
  const long long oldest = rtpParser->getOldestQueuedTimeMs();
  if (oldest < 0)
    return;
  uint64_t nowMs = 0;
  MM_Time_GetTimeEx(&nowMs);
  const long long waited = static_cast<long long>(nowMs) - oldest;
  if (waited < static_cast<long long>(receiverSettings.reorderTimeoutMs))
    return;
  // Only the front gap is given up; a later gap keeps waiting for its own packet.
  MM_LOG_ERROR(
      "RTPDataSource:Releasing the reorder queue past its front gap: the oldest packet "
      "behind it waited %lld ms",
      waited);
  const int givenUp = rtpParser->expireFrontGaps(receiverSettings.reorderTimeoutMs);
  reorderTimeoutFlushes.store(reorderTimeoutFlushes.load(std::memory_order_relaxed) + givenUp,
                              std::memory_order_relaxed);
}

uint64_t RTPDataSource::loopPasses() const {
  return io != nullptr ? io->loop.passes() : 0;
}

int RTPDataSource::loopLastWaitMs() const {
  return io != nullptr ? io->loop.lastWaitMs() : -1;
}

// ---- RTPDataSourceLoopClient ----

unsigned int RTPDataSourceLoopClient::interest() {
  return source_->loopInterest();
}

unsigned int RTPDataSourceLoopClient::pending() {
  source_->readWithoutWait =
      source_->mediaPending && !source_->coalesceNext && source_->batch != nullptr;
  return source_->readWithoutWait ? RTPSocketSet::bit(RTPSocketSet::MEDIA) : 0;
}

int64_t RTPDataSourceLoopClient::nextDeadlineUs(int64_t nowUs) {
  return source_->loopDeadlineUs(nowUs);
}

bool RTPDataSourceLoopClient::waitOnClock(int64_t us) {
  return source_->waitOnClock(us);
}

int RTPDataSourceLoopClient::onPass(unsigned int ready, int idleMs) {
  return source_->receivePass(ready, idleMs);
}

}  // namespace android
