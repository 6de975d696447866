// The host's handle on the shared loops: makes them, makes ports that run on them, and says
// how the receivers are spread.
#include "RTPReceiveGroup.h"

#include <new>
#include <thread>

#include "group/RTPReceiveGroupCore.h"
#include "mm_log.h"

namespace {
// One loop took 256 streams of 800 pkt/s (200k pkt/s) with no loss at 2.2 us a packet, where four
// loops cost 3.4: fewer wake-ups take more datagrams each. Streams of a higher rate want --workers.
constexpr unsigned int kReceiversPerLoop = 256;
}  // namespace

RTPReceiveGroup::RTPReceiveGroup(const RTPReceiveGroupOptions& options)
    : core_(new (std::nothrow) android::RTPReceiveGroupCore(
          options.workers != 0 ? options.workers : DefaultWorkers(0),
          options.coalescingUs)) {
  if (core_ == nullptr)
    MM_LOG_ERROR("RTPReceiveGroup:out of memory");
}

RTPReceiveGroup::~RTPReceiveGroup() {
  if (core_ != nullptr) {
    core_->shutdown();
    core_->release();
  }
}

int RTPReceiveGroup::InitCheck() const {
  return core_ != nullptr && core_->ok() ? 0 : 1;
}

std::unique_ptr<RTPStreamPort> RTPReceiveGroup::CreatePort(long port,
                                                           const RTPStreamPortOptions& options) {
  RTPStreamPortOptions onGroup = options;
  onGroup.group = this;
  return std::unique_ptr<RTPStreamPort>(new (std::nothrow) RTPStreamPort(port, onGroup));
}

unsigned int RTPReceiveGroup::Workers() const {
  return core_ != nullptr ? core_->workers() : 0;
}

unsigned int RTPReceiveGroup::ReceiversOn(unsigned int worker) const {
  return core_ != nullptr ? core_->receiversOn(worker) : 0;
}

unsigned int RTPReceiveGroup::DefaultWorkers(unsigned int streams) {
  unsigned int cores = std::thread::hardware_concurrency();
  if (cores == 0)
    cores = 1;
  unsigned int loops = (streams + kReceiversPerLoop - 1) / kReceiversPerLoop;
  if (loops == 0)
    loops = 1;
  return loops < cores ? loops : cores;
}
