// One shared receive loop: its commands, its readiness set over every socket of its
// receivers, and each pass, which serves only the receivers that have work.
#include <errno.h>

#include <climits>
#include <new>

#include "group/RTPReceiveGroupCore.h"
#include "io/RTPDataSourceIo.h"
#include "mm_log.h"
#include "rtp_packet.h"

namespace android {

namespace {

constexpr unsigned int kLoopStackSize = 65536;
constexpr int kRoleBits = 4;  // a tag is (slot << 4) | role

int64_t nowUs() {
  uint64_t clock = 0;
  MM_Time_GetTimeUs(&clock);
  return static_cast<int64_t>(clock);
}

// At most a few seconds, so the division stays in 32 bits (no 64-bit library call on 32-bit ARM).
uint32_t clampedUs(int64_t us) {
  if (us <= 0)
    return 0;
  return us > 2000000000 ? 2000000000u : static_cast<uint32_t>(us);
}

}  // namespace

RTPReceiveGroupLoop::~RTPReceiveGroupLoop() {
  quit();
  delete[] slots_;
  delete[] active_;
  delete[] free_;
  delete[] queue_;
  delete[] taken_;
}

bool RTPReceiveGroupLoop::start(unsigned int index, unsigned int coalescingUs) {
  index_ = index;
  coalescingUs_ = coalescingUs;
  slots_ = new (std::nothrow) Slot[CAPACITY];
  active_ = new (std::nothrow) unsigned int[CAPACITY];
  free_ = new (std::nothrow) unsigned int[CAPACITY];
  queue_ = new (std::nothrow) Command[QUEUE];
  taken_ = new (std::nothrow) Command[QUEUE];
  if (slots_ == nullptr || active_ == nullptr || free_ == nullptr || queue_ == nullptr ||
      taken_ == nullptr) {
    MM_LOG_ERROR("RTPReceiveGroup:out of memory for loop %u", index);
    return false;
  }
  for (unsigned int i = 0; i < CAPACITY; ++i)
    free_[i] = CAPACITY - 1 - i;
  freeCount_ = CAPACITY;
  if (!poller_.open()) {
    MM_LOG_ERROR("RTPReceiveGroup:loop %u has no readiness set (errno %d)", index, errno);
    return false;
  }
  if (MM_Thread_CreateEx(MM_Thread_DefaultPriority, 0, threadEntry, this, kLoopStackSize,
                         "RTPReceiveGroup", &thread_) != 0) {
    thread_ = 0;
    MM_LOG_ERROR("RTPReceiveGroup:Error in creating the thread of loop %u", index);
    return false;
  }
  return true;
}

void RTPReceiveGroupLoop::quit() {
  if (thread_ == 0)
    return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_[(head_ + queued_) % QUEUE] = Command{QUIT, nullptr, nullptr};
    ++queued_;
  }
  poller_.wake();
  int exitCode = 0;
  MM_Thread_Join(thread_, &exitCode);
  MM_Thread_Release(thread_);
  thread_ = 0;
}

bool RTPReceiveGroupLoop::reserve() {
  unsigned int now = assigned_.load(std::memory_order_relaxed);
  do {
    if (now >= CAPACITY || thread_ == 0)
      return false;
  } while (!assigned_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void RTPReceiveGroupLoop::unreserve() {
  assigned_.fetch_sub(1, std::memory_order_relaxed);
}

bool RTPReceiveGroupLoop::post(const Command& command) {
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (closed_)
      return false;
    // The loop empties the queue at every pass: a full one is a moment's wait.
    doneCv_.wait(guard, [this] { return queued_ < QUEUE - 1 || closed_; });
    if (closed_)
      return false;
    queue_[(head_ + queued_) % QUEUE] = command;
    ++queued_;
  }
  poller_.wake();
  return true;
}

bool RTPReceiveGroupLoop::attach(RTPDataSourceLoopClient* client) {
  if (post(Command{ATTACH, client, nullptr}))
    return true;
  unreserve();
  return false;
}

void RTPReceiveGroupLoop::detach(RTPDataSourceLoopClient* client) {
  post(Command{DETACH, client, nullptr});
}

void RTPReceiveGroupLoop::detachAndWait(RTPDataSourceLoopClient* client) {
  bool done = false;
  if (!post(Command{DETACH, client, &done}))
    return;
  std::unique_lock<std::mutex> guard(lock_);
  doneCv_.wait(guard, [&done] { return done; });
}

int RTPReceiveGroupLoop::threadEntry(void* arg) {
  static_cast<RTPReceiveGroupLoop*>(arg)->run();
  return 0;
}

void RTPReceiveGroupLoop::run() {
  MM_LOG_TRACE("RTPReceiveGroup:loop %u started", index_);
  bool commands = true;
  for (;;) {
    if (commands) {
      commands = false;
      if (!takeCommands())
        break;
    }
    if (!runPass(&commands) || coalescingUs_ == 0 || commands)
      continue;
    // One wake-up for many receivers: what arrives meanwhile is taken by the next pass. A
    // deadline cuts the wait, a command ends it.
    const int64_t now = nowUs();
    int64_t waitUs = coalescingUs_;
    for (unsigned int i = 0; i < count_; ++i) {
      const Slot& s = slots_[active_[i]];
      const int64_t due =
          s.deadlineUs < s.lastServedUs + s.timeoutUs ? s.deadlineUs : s.lastServedUs + s.timeoutUs;
      if (due - now < waitUs)
        waitUs = due - now;
    }
    if (waitUs > 0 && poller_.waitWake(waitUs))
      commands = true;
  }
  MM_LOG_TRACE("RTPReceiveGroup:loop %u ended", index_);
  MM_Thread_Exit(thread_, 0);
}

bool RTPReceiveGroupLoop::takeCommands() {
  // Cleared before the take: a command queued after it sets the event again.
  poller_.clearWake();
  unsigned int n = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    n = queued_;
    for (unsigned int i = 0; i < n; ++i)
      taken_[i] = queue_[(head_ + i) % QUEUE];
    head_ = (head_ + n) % QUEUE;
    queued_ = 0;
  }
  for (unsigned int i = 0; i < n; ++i) {
    switch (taken_[i].op) {
      case ATTACH:
        join(taken_[i].client);
        break;
      case DETACH:
        leaveClient(taken_[i].client);
        break;
      case QUIT:
        quitting_ = true;
        break;
    }
  }
  if (quitting_) {
    // What is left ends as a stop ends it.
    while (count_ != 0)
      leave(0, false);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (unsigned int i = 0; i < n; ++i) {
      if (taken_[i].done != nullptr)
        *taken_[i].done = true;
    }
    if (quitting_)
      closed_ = true;
  }
  doneCv_.notify_all();
  return !quitting_;
}

void RTPReceiveGroupLoop::join(RTPDataSourceLoopClient* client) {
  // A place was reserved for it: a slot is free.
  const unsigned int at = free_[--freeCount_];
  Slot& s = slots_[at];
  const int64_t now = nowUs();
  s = Slot{
      client, client->sockets(), 0,   0,   0,
      0,      INT64_MAX,         now, now, static_cast<int64_t>(client->receiveTimeoutMs()) * 1000};
  active_[count_++] = at;
  for (int r = 0; r < RTPSocketSet::ROLE_COUNT; ++r) {
    const int fd = s.sockets->fd(static_cast<RTPSocketSet::Role>(r));
    if (fd < 0)
      continue;
    if (poller_.add(fd, false, (static_cast<uint64_t>(at) << kRoleBits) | r) != 0) {
      MM_LOG_ERROR("RTPReceiveGroup:loop %u cannot wait on a socket of a receiver (errno %d)",
                   index_, errno);
      leave(count_ - 1, true);
      return;
    }
    s.watched |= 1u << r;
  }
  watch(at, client->interest());
}

void RTPReceiveGroupLoop::watch(unsigned int at, unsigned int interest) {
  Slot& s = slots_[at];
  const unsigned int wanted = interest & s.watched;
  const unsigned int changed = wanted ^ s.readable;
  for (int r = 0; changed != 0 && r < RTPSocketSet::ROLE_COUNT; ++r) {
    if ((changed & (1u << r)) == 0)
      continue;
    const int fd = s.sockets->fd(static_cast<RTPSocketSet::Role>(r));
    poller_.modify(fd, (wanted & (1u << r)) != 0, (static_cast<uint64_t>(at) << kRoleBits) | r);
  }
  s.readable = wanted;
}

void RTPReceiveGroupLoop::leaveClient(RTPDataSourceLoopClient* client) {
  for (unsigned int i = 0; i < count_; ++i) {
    if (slots_[active_[i]].client == client) {
      leave(i, false);
      return;
    }
  }
}

void RTPReceiveGroupLoop::leave(unsigned int position, bool failed) {
  const unsigned int at = active_[position];
  Slot& s = slots_[at];
  // Out of the set before the receiver's end, which may close its sockets' groups.
  for (int r = 0; r < RTPSocketSet::ROLE_COUNT; ++r) {
    if ((s.watched & (1u << r)) != 0)
      poller_.remove(s.sockets->fd(static_cast<RTPSocketSet::Role>(r)));
  }
  RTPDataSourceLoopClient* client = s.client;
  s = Slot{};
  active_[position] = active_[--count_];
  free_[freeCount_++] = at;
  // Not counted from before its end is published: a host that sees the port ended finds it
  // gone from ReceiversOn too.
  assigned_.fetch_sub(1, std::memory_order_relaxed);
  client->endReception(failed);
}

int RTPReceiveGroupLoop::waitMsUntil(int64_t earliestUs, int64_t now) const {
  if (earliestUs == INT64_MAX)
    return -1;  // no receiver: a command ends the wait
  // Rounded up: a wait that ends just before the deadline would only come round again.
  return static_cast<int>((clampedUs(earliestUs - now) + 999u) / 1000u);
}

bool RTPReceiveGroupLoop::runPass(bool* commands) {
  passes_.fetch_add(1, std::memory_order_relaxed);
  // The deadlines and interest of every receiver, read afresh: nothing kept from an earlier
  // pass can leave a stale wake-up behind.
  int64_t now = nowUs();
  int64_t earliest = INT64_MAX;
  bool anyPending = false;
  for (unsigned int i = 0; i < count_; ++i) {
    const unsigned int at = active_[i];
    Slot& s = slots_[at];
    const unsigned int interest = s.client->interest();
    if ((interest & s.watched) != s.readable)
      watch(at, interest);
    s.pending = s.client->pending();
    anyPending = anyPending || s.pending != 0;
    s.deadlineUs = s.client->nextDeadlineUs(now);
    s.ready = 0;
    const int64_t idleDue = s.lastServedUs + s.timeoutUs;
    const int64_t due = s.deadlineUs < idleDue ? s.deadlineUs : idleDue;
    if (due < earliest)
      earliest = due;
  }

  MM_PollerEvent events[MM_Poller::MAX_EVENTS];
  const int found =
      poller_.wait(events, MM_Poller::MAX_EVENTS, anyPending ? 0 : waitMsUntil(earliest, now));
  if (found < 0 && errno != EINTR)
    MM_LOG_ERROR("RTPReceiveGroup:loop %u: the wait failed (errno %d)", index_, errno);
  for (int k = 0; k < found; ++k) {
    if (events[k].tag == MM_Poller::WAKE_TAG) {
      *commands = true;
    } else if (events[k].readable) {
      // An error is reported on a socket whatever its mask: only a role the receiver reads now
      // counts, or a held FEC port with an error pending would be served at every wait.
      const unsigned int at = static_cast<unsigned int>(events[k].tag >> kRoleBits);
      slots_[at].ready |= (1u << (events[k].tag & ((1u << kRoleBits) - 1))) & slots_[at].readable;
    }
  }
  // A full array may have left ready sockets unreported: the next wait comes at once, not
  // after the gathering wait.
  const bool moreReady = found == MM_Poller::MAX_EVENTS;

  // Only the receivers with work: a socket ready, a full batch, a deadline passed, or a whole
  // receive timeout without a datagram.
  now = nowUs();
  bool read = false;
  bool leftPending = false;
  for (unsigned int i = 0; i < count_;) {
    Slot& s = slots_[active_[i]];
    const unsigned int ready = s.ready | s.pending;
    const bool idleDue = now - s.lastServedUs >= s.timeoutUs;
    if (ready == 0 && s.deadlineUs > now && !idleDue) {
      ++i;
      continue;
    }
    int idleMs = 0;
    if (ready != 0) {
      read = true;
      s.lastServedUs = now;
      s.idleSinceUs = now;
    } else {
      // The time since the last pass with data, handed on in whole ms with the rest carried,
      // so the receiver's waits add up to its receive timeout however deadlines cut them.
      idleMs = static_cast<int>(clampedUs(now - s.idleSinceUs) / 1000u);
      s.idleSinceUs += static_cast<int64_t>(idleMs) * 1000;
      if (idleDue)
        s.lastServedUs = now;
    }
    if (s.client->onPass(ready, idleMs) != RTP_OK) {
      leave(i, true);  // the last receiver takes its place: i is not advanced
      continue;
    }
    s.pending = s.client->pending();
    leftPending = leftPending || s.pending != 0;
    s.deadlineUs = s.client->nextDeadlineUs(now);
    ++i;
  }
  return read && !leftPending && !moreReady;
}

}  // namespace android
