// The group's loops: made and ended together, and the choice of the one a receiver joins.
#include "group/RTPReceiveGroupCore.h"

#include <new>

#include "mm_log.h"

namespace android {

RTPReceiveGroupCore::RTPReceiveGroupCore(unsigned int workers, unsigned int coalescingUs) {
  workers_ = workers != 0 ? workers : 1;
  loops_ = new (std::nothrow) RTPReceiveGroupLoop[workers_];
  if (loops_ == nullptr) {
    MM_LOG_ERROR("RTPReceiveGroup:out of memory for %u loops", workers_);
    workers_ = 0;
    return;
  }
  ok_ = true;
  for (unsigned int i = 0; i < workers_; ++i)
    ok_ = loops_[i].start(i, coalescingUs) && ok_;
}

RTPReceiveGroupCore::~RTPReceiveGroupCore() {
  // Each loop ends what it still serves, then its thread is joined.
  delete[] loops_;
}

void RTPReceiveGroupCore::shutdown() {
  std::lock_guard<std::mutex> guard(pick_);  // no start picks a loop meanwhile
  for (unsigned int i = 0; i < workers_; ++i)
    loops_[i].quit();
}

unsigned int RTPReceiveGroupCore::receiversOn(unsigned int worker) const {
  return worker < workers_ ? loops_[worker].receivers() : 0;
}

int RTPReceiveGroupCore::reserveLoop() {
  // Under one lock, so two starts at once do not both pick the same emptiest loop.
  std::lock_guard<std::mutex> guard(pick_);
  for (;;) {
    int best = -1;
    for (unsigned int i = 0; i < workers_; ++i) {
      if (loops_[i].receivers() < RTPReceiveGroupLoop::CAPACITY &&
          (best < 0 || loops_[i].receivers() < loops_[best].receivers()))
        best = static_cast<int>(i);
    }
    if (best < 0) {
      MM_LOG_ERROR("RTPReceiveGroup:start refused: every loop serves %u receivers already",
                   RTPReceiveGroupLoop::CAPACITY);
      return -1;
    }
    // Only a loop whose thread failed refuses a place it has room for.
    if (loops_[best].reserve())
      return best;
    MM_LOG_ERROR("RTPReceiveGroup:start refused: loop %d has no thread", best);
    return -1;
  }
}

}  // namespace android
