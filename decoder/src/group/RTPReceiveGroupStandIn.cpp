// Stand-in for the shared receive loops: every port keeps a loop of its own, so that the tool can
// be built and tested against the group's interface until the real loops land.
#include <thread>

#include "RTPReceiveGroup.h"

namespace android {

class RTPReceiveGroupCore {
 public:
  explicit RTPReceiveGroupCore(unsigned int count) : workers(count == 0 ? 1 : count) {}
  unsigned int workers;
  unsigned int created = 0;
};

}  // namespace android

RTPReceiveGroup::RTPReceiveGroup(const RTPReceiveGroupOptions& options)
    : core_(new android::RTPReceiveGroupCore(options.workers)) {}

RTPReceiveGroup::~RTPReceiveGroup() {
  delete core_;
}

int RTPReceiveGroup::InitCheck() const {
  return 0;
}

std::unique_ptr<RTPStreamPort> RTPReceiveGroup::CreatePort(long port,
                                                           const RTPStreamPortOptions& options) {
  RTPStreamPortOptions own = options;
  own.group = this;
  ++core_->created;
  return std::unique_ptr<RTPStreamPort>(new RTPStreamPort(port, own));
}

unsigned int RTPReceiveGroup::Workers() const {
  return core_->workers;
}

// Ports spread evenly over the loops, as the real group would after each made one.
unsigned int RTPReceiveGroup::ReceiversOn(unsigned int worker) const {
  if (worker >= core_->workers)
    return 0;
  return core_->created / core_->workers + (worker < core_->created % core_->workers ? 1 : 0);
}

unsigned int RTPReceiveGroup::DefaultWorkers(unsigned int streams) {
  unsigned int cores = std::thread::hardware_concurrency();
  unsigned int wanted = (streams + 63) / 64;
  if (wanted < 1)
    wanted = 1;
  return cores != 0 && wanted > cores ? cores : wanted;
}
