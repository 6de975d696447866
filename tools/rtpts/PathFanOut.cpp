// Sending one stream to several UDP destinations, each with its own loss and delay.
#include "PathFanOut.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace rtpts {

namespace {

// Path k's loss generator: the run's seed mixed with k, so that paths draw independently and
// the same --seed repeats every path's drops.
uint64_t pathSeed(uint64_t seed, size_t k) {
  // k + 1 keeps path 0 from using the bare seed. The factor is odd, so different k give different
  // seeds even though the product wraps at 64 bits.
  return seed ^ (0x9E3779B97F4A7C15ull * (static_cast<uint64_t>(k) + 1));
}

}  // namespace

// open() sizes paths_ before it opens the first socket, so after a failure partway the paths not
// reached still have fd -1 and are skipped.
PathFanOut::~PathFanOut() {
  for (Path& path : paths_) {
    if (path.fd >= 0)
      ::close(path.fd);
  }
}

bool PathFanOut::open(const SendOptions& options, double packetsPerS, std::string* error) {
  paths_.resize(options.paths.size());
  reports_.assign(options.paths.size(), SendPathReport{});
  for (size_t k = 0; k < options.paths.size(); k++) {
    const SendPath& want = options.paths[k];
    Path& path = paths_[k];
    // A copy of the options per path: host and port are replaced, and the interface only if the
    // path names one, so the run's own interface stays the default.
    SendOptions one = options;
    one.host = want.host;
    one.port = want.port;
    if (!want.interfaceName.empty())
      one.interfaceName = want.interfaceName;
    if (!openUdpSendSocket(one, &path.fd, &path.to, &path.toLen, error))
      return false;
    path.delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(want.delayMs));
    path.lossPercent = want.lossPercent;
    path.rng.seed(pathSeed(options.impairments.seed, k));
    if (want.delayMs > 0) {
      // 200 ms at 1000 packets per second gives 200 * 1.5 + 64 = 364 slots. A path without delay
      // keeps an empty ring, which send() takes as the sign to send at once.
      double held = std::ceil(want.delayMs / 1000.0 * std::max(packetsPerS, 1.0) * 1.5) + 64;
      path.ring.resize(static_cast<size_t>(std::min<double>(held, PATH_QUEUE_MAX_PACKETS)));
    }
  }
  return true;
}

// The path must have something queued. On a failed send the datagram stays at the head and no
// count changes.
bool PathFanOut::sendOldest(Path& path, SendPathReport& report, std::string* error) {
  const Queued& q = path.ring[path.head];
  if (!sendUdpDatagram(path.fd, q.bytes, q.length, path.to, path.toLen, error))
    return false;
  report.datagrams++;
  report.wireBytes += q.length;
  path.head = (path.head + 1) % path.ring.size();
  path.queued--;
  return true;
}

bool PathFanOut::send(const uint8_t* bytes,
                      size_t length,
                      size_t index,
                      bool mayDrop,
                      Clock::time_point now,
                      std::string* error) {
  for (size_t k = 0; k < paths_.size(); k++) {
    Path& path = paths_[k];
    SendPathReport& report = reports_[k];
    // Drawn for every datagram, kept ones too, so that one drop does not shift the others.
    const bool lost = path.lossPercent > 0 &&
                      static_cast<double>(path.rng() % 1000000) < path.lossPercent * 10000.0;
    // A loss of 30 marks draws below 300000 out of 1000000. A datagram that may not be dropped has
    // still used its draw.
    if (lost && mayDrop) {
      report.dropped++;
      report.droppedIndices.push_back(index);
      continue;
    }
    if (path.ring.empty()) {
      if (!sendUdpDatagram(path.fd, bytes, length, path.to, path.toLen, error))
        return false;
      report.datagrams++;
      report.wireBytes += length;
      continue;
    }
    if (path.queued == path.ring.size()) {
      // Sending the oldest before its time frees the slot that the new datagram takes below.
      report.early++;
      if (!sendOldest(path, report, error))
        return false;
    }
    // The first free slot after the newest entry, wrapping round: with 364 slots, head 360 and 10
    // queued, it is slot 6.
    Queued& q = path.ring[(path.head + path.queued) % path.ring.size()];
    q.due = now + path.delay;
    q.length = std::min(length, sizeof q.bytes);
    std::memcpy(q.bytes, bytes, q.length);
    path.queued++;
  }
  return sendDue(now, error);
}

// Stops at the first failed send; later paths keep their queues as they were.
bool PathFanOut::sendDue(Clock::time_point now, std::string* error) {
  for (size_t k = 0; k < paths_.size(); k++) {
    Path& path = paths_[k];
    // One delay per path: its queue is in the order of the due times.
    while (path.queued > 0 && path.ring[path.head].due <= now) {
      if (!sendOldest(path, reports_[k], error))
        return false;
    }
  }
  return true;
}

// Looking at each head is enough, since a path's oldest datagram is also its next one due.
PathFanOut::Clock::time_point PathFanOut::nextDue() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Path& path : paths_) {
    if (path.queued > 0)
      next = std::min(next, path.ring[path.head].due);
  }
  return next;
}

// Adds to unsent and empties the queues by count alone; the rings keep their memory.
void PathFanOut::discardQueued() {
  for (size_t k = 0; k < paths_.size(); k++) {
    reports_[k].unsent += paths_[k].queued;
    paths_[k].queued = 0;
  }
}

}  // namespace rtpts
