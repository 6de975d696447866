// Seamless protection in the parser: the path stage made at start, each datagram's pass
// through it before source selection, and the per-path figures.
#include <climits>
#include <cstring>
#include <new>

#include "RTPClock.h"
#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "RTPParser.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "pipeline/RTPPathMerge.h"
#include "pipeline/RTPSourceProbation.h"
#include "repair/RTPRecovery.h"

namespace android {

namespace {
constexpr unsigned int kOriginText = 64;
}  // namespace

int RTPParser::enablePaths(unsigned int paths, uint32_t windowMs, uint32_t memoryLimit) {
  if (paths < 2 || paths > RTP_MAX_PATHS || windowMs == 0 || windowMs > 2000) {
    MM_LOG_ERROR("RTPParser:paths refused: %u paths (2 to %u), a window of %u ms (1 to 2000)",
                 paths, RTP_MAX_PATHS, static_cast<unsigned>(windowMs));
    return RTP_ERROR;
  }
  if (pathMerge != nullptr) {
    MM_LOG_ERROR("RTPParser:paths refused: they are on already");
    return RTP_ERROR;
  }
  RTPPathMerge* made = new (std::nothrow) RTPPathMerge();
  if (made == nullptr || !made->init(paths, windowMs, sourceTimeoutMs)) {
    delete made;
    MM_LOG_ERROR("RTPParser:paths refused: no memory for the path table");
    return RTP_NO_MEMORY;
  }
  // A gap must be able to wait for the other path's copy: the deep queue (retransmission and
  // FEC have one already, whose own wait is the longer).
  if (recovery == nullptr) {
    const int queued = makeRecoveryQueue(windowMs, memoryLimit, false);
    if (queued != RTP_OK) {
      delete made;
      return queued;
    }
  }
  pathMerge = MM_New(RTPPathMerge, made);
  // FEC's own hold is longer than any window; without it, requests wait for the other paths.
  if (recovery->retransmission && fec == nullptr)
    recovery->scheduler.setHold(pathMerge->nackHold());
  // Pairs with the acquire load in fillPathStatistics.
  publishedPaths.store(pathMerge, std::memory_order_release);
  MM_LOG_TRACE("RTPParser:seamless protection: %u paths, a gap waits %u ms for another path", paths,
               static_cast<unsigned>(windowMs));
  return RTP_OK;
}

int RTPParser::offerToPaths(const rtp_packet& record, const sockaddr_storage** from) {
  const unsigned int path = arrivalPath;
  const bool ofStream = ssrc == -1 || static_cast<int64_t>(record.ssrc) == ssrc ||
                        (retransmissionOn() && static_cast<int64_t>(record.ssrc) == (ssrc | 1));
  pathFill = false;
  switch (pathMerge->offer(path, *from, record.seqNum, arrivalUs, ofStream)) {
    case RTPPathMerge::TAKE:
      pathFill = pathMerge->filledForAnotherPath();
      // Two paths' arrivals differ by their skew, not by the network's jitter: the estimate
      // goes on from this path's next arrival.
      if (path != jitterPath) {
        jitterPath = path;
        jitterPrimed = false;
      }
      // Every path's copies reach selection as from one sender: the stream's.
      if (*from != nullptr)
        *from = pathMerge->streamOrigin();
      return PATH_TAKEN;
    case RTPPathMerge::PATH_DUPLICATE:
      return RTP_OK;
    case RTPPathMerge::FOREIGN:
      countOne(foreignSenderPackets);
      if (MM_LOG_ENABLED(MM_PRIO_ERROR)) {
        char sender[kOriginText];
        formatOrigin(*from, sender, sizeof sender);
        RTP_LOG_LIMITED(logLimiter, RTP_LOG_PATH,
                        "RTPParser:Discarding a datagram from %s on path %u: the path follows "
                        "another sender",
                        sender, path + 1);
      }
      return RTP_INVALID_PACKET;
    case RTPPathMerge::NUMBERING_REFUSED:
      RTP_LOG_LIMITED(logLimiter, RTP_LOG_PATH,
                      "RTPParser:Keeping path %u out: its sequence number %u is far from the "
                      "stream's, which another path follows",
                      path + 1, static_cast<unsigned>(record.seqNum));
      return RTP_INVALID_PACKET;
  }
  return RTP_INVALID_PACKET;
}

bool RTPParser::primaryPathSender(sockaddr_storage* out) const {
  return pathMerge != nullptr && pathMerge->primarySender(out);
}

void RTPParser::finishPaths() {
  if (pathMerge != nullptr)
    pathMerge->finish();
}

void RTPParser::releasePaths() {
  if (pathMerge == nullptr)
    return;
  MM_Delete(pathMerge);
  delete pathMerge;
  pathMerge = nullptr;
}

void RTPParser::fillPathStatistics(RTPStatistics* stats) const {
  memset(stats->paths, 0, sizeof stats->paths);
  for (RTPPathStatistics& p : stats->paths)
    p.silentUs = -1;
  stats->pathCount = 1;
  // Pairs with the release store in enablePaths.
  const RTPPathMerge* merge = publishedPaths.load(std::memory_order_acquire);
  if (merge != nullptr)
    merge->fill(stats, clockNowUs());
}

}  // namespace android
