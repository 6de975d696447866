// Many receivers on a few shared receive loops: one thread serves the sockets of many stream
// ports, so a host recording hundreds of streams pays for a few wake-ups, not one per stream.
#pragma once

#include <memory>

#include "RTPStreamPort.h"
#include "rtpts_export.h"

namespace android {
class RTPReceiveGroupCore;  // the loops and their threads (decoder/src/group)
}

struct RTPReceiveGroupOptions {
  // Loop threads; 0: DefaultWorkers(0), one (a host that knows how many streams it will
  // receive passes DefaultWorkers of that count).
  unsigned int workers = 1;
  // The loop's wait after a pass that read datagrams, so one wake-up takes the datagrams of
  // every receiver that became ready meanwhile (us; 0: none). A receiver's own
  // receiveCoalescingUs is not used on a shared loop: this one takes its place.
  unsigned int coalescingUs = 500;
};

// A port made by the group, or made with RTPStreamPortOptions::group set, runs its receiver on
// one of the group's loops (the one serving the fewest when it starts; each loop takes up to
// 2048). Each port keeps its own ring, pipeline, statistics, Start and Stop; starting, stopping
// or the failure of one never disturbs the others. A TCP port keeps a loop of its own. The
// group's destructor ends what its loops still serve; a port that outlives it keeps its ring
// and figures, and its start is refused.
class RTPTS_EXPORT RTPReceiveGroup {
 public:
  explicit RTPReceiveGroup(const RTPReceiveGroupOptions& options = RTPReceiveGroupOptions());
  ~RTPReceiveGroup();
  RTPReceiveGroup(const RTPReceiveGroup&) = delete;
  RTPReceiveGroup& operator=(const RTPReceiveGroup&) = delete;

  // 0 when every loop thread runs; 1 otherwise (the reason is logged).
  int InitCheck() const;
  // A port on this group (not started), or nullptr when out of memory. `options.group` is
  // set to this group.
  std::unique_ptr<RTPStreamPort> CreatePort(long port, const RTPStreamPortOptions& options);
  unsigned int Workers() const;
  // Receivers now served by loop `worker` (started and not yet ended); 0 for a bad index.
  unsigned int ReceiversOn(unsigned int worker) const;
  // For `streams` receivers: enough loops at 256 receivers each, at least 1, at most the cores.
  static unsigned int DefaultWorkers(unsigned int streams);

  android::RTPReceiveGroupCore* core() const { return core_; }

 private:
  android::RTPReceiveGroupCore* core_;
};
