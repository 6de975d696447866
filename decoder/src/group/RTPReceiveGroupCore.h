// The shared receive loops behind RTPReceiveGroup: a few threads, each waiting on the sockets
// of many receivers in one readiness set. Methods in RTPReceiveGroupCore.cpp and
// RTPReceiveGroupLoop.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "io/RTPSocketSet.h"
#include "mm_osal.h"
#include "mm_poller.h"

namespace android {

class RTPDataSourceLoopClient;

// One loop thread and what it serves. A receiver's loop-side state is touched only by this
// thread; attach and detach come through the command queue, whose lock orders them after what
// the receiver's start wrote and before what its destructor frees.
class RTPReceiveGroupLoop {
 public:
  // Receivers one loop can serve at once (a group of one loop takes them all).
  static constexpr unsigned int CAPACITY = 2048;

  RTPReceiveGroupLoop() = default;
  ~RTPReceiveGroupLoop();
  RTPReceiveGroupLoop(const RTPReceiveGroupLoop&) = delete;
  RTPReceiveGroupLoop& operator=(const RTPReceiveGroupLoop&) = delete;

  // The readiness set, the tables and the thread; false (logged) on any failure.
  bool start(unsigned int index, unsigned int coalescingUs);
  // Ends every receiver still served (as a stop would) and joins the thread.
  void quit();

  // Any thread. A place for one more receiver: false when the loop is full. unreserve gives
  // back one a receiver did not take (its start failed).
  bool reserve();
  void unreserve();
  // The receiver joins the loop (after reserve); it is served from the next pass.
  // false (the place given back) when the loop has quit.
  bool attach(RTPDataSourceLoopClient* client);
  // The receiver leaves and its reception ends, as a stop ends it. The async form returns at
  // once; the other once the loop has let go of it. Either is harmless for a receiver that
  // has ended already or never joined.
  void detach(RTPDataSourceLoopClient* client);
  void detachAndWait(RTPDataSourceLoopClient* client);

  // Receivers reserved or served and not yet ended.
  unsigned int receivers() const { return assigned_.load(std::memory_order_relaxed); }
  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  enum Op : unsigned char { ATTACH, DETACH, QUIT };
  struct Command {
    Op op;
    RTPDataSourceLoopClient* client;
    bool* done;  // set (under the lock) once done, for detachAndWait
  };
  struct Slot {
    RTPDataSourceLoopClient* client;
    RTPSocketSet* sockets;
    unsigned int watched;   // roles in the readiness set
    unsigned int readable;  // of those, the ones it reports now (the receiver's interest)
    unsigned int ready;     // found by this pass's wait
    unsigned int pending;   // readable without a wait (a full batch)
    int64_t deadlineUs;     // the receiver's earliest, read this pass
    int64_t lastServedUs;   // the last pass with data, or the last idle pass
    int64_t idleSinceUs;    // waits since then, given to the receiver as idle ms
    int64_t timeoutUs;      // the receiver's receive timeout
  };

  static int threadEntry(void* arg);
  void run();
  // Takes every queued command; false once asked to quit.
  bool takeCommands();
  // Queues a command and wakes the loop; false once the loop has quit.
  bool post(const Command& command);
  void join(RTPDataSourceLoopClient* client);
  void leave(unsigned int at, bool failed);
  void leaveClient(RTPDataSourceLoopClient* client);
  // Keeps the readiness set in step with the receiver's interest (level-triggered: a socket
  // it does not read now must not be reported, or the loop would spin).
  void watch(unsigned int slot, unsigned int interest);
  // One pass: the deadlines, one wait, then the receivers that have work. True when it read
  // datagrams and left none pending (the loop may then gather more before the next wait);
  // *commands is set when the wait saw a command come.
  bool runPass(bool* commands);
  int waitMsUntil(int64_t earliestUs, int64_t nowUs) const;

  unsigned int index_ = 0;
  unsigned int coalescingUs_ = 0;
  MM_Poller poller_;
  MM_HANDLE thread_ = 0;

  // Loop thread only.
  Slot* slots_ = nullptr;           // CAPACITY entries
  unsigned int* active_ = nullptr;  // indices of the slots in use, count_ of them
  unsigned int* free_ = nullptr;    // the others, freeCount_ of them
  unsigned int count_ = 0;
  unsigned int freeCount_ = 0;
  bool quitting_ = false;

  // The command queue: a ring of fixed size (a full one waits for the loop's next take; the
  // last place is the quit's). closed_ once the loop has quit.
  static constexpr unsigned int QUEUE = 256;
  std::mutex lock_;
  std::condition_variable doneCv_;  // a take done: detachAndWait and a full queue wait on it
  Command* queue_ = nullptr;
  unsigned int head_ = 0;
  unsigned int queued_ = 0;
  bool closed_ = false;
  Command* taken_ = nullptr;  // loop thread: the commands of one takeCommands

  std::atomic<unsigned int> assigned_{0};
  std::atomic<uint64_t> passes_{0};
};

class RTPReceiveGroupCore {
 public:
  RTPReceiveGroupCore(unsigned int workers, unsigned int coalescingUs);
  ~RTPReceiveGroupCore();
  RTPReceiveGroupCore(const RTPReceiveGroupCore&) = delete;
  RTPReceiveGroupCore& operator=(const RTPReceiveGroupCore&) = delete;

  bool ok() const { return ok_; }
  unsigned int workers() const { return workers_; }
  unsigned int receiversOn(unsigned int worker) const;
  // Inline: tests read it from outside the library, which exports only its public classes.
  uint64_t passesOn(unsigned int worker) const {
    return worker < workers_ ? loops_[worker].passes() : 0;
  }

  // The loop serving the fewest, its place taken; -1 when every loop is full (logged).
  int reserveLoop();
  RTPReceiveGroupLoop* loop(int index) { return &loops_[index]; }

  // Shared by the group and each receiver made on it, so a group destroyed before its ports
  // leaves them a core whose loops have quit (a start is refused, a stop or a destruction does
  // nothing more), not freed memory. release deletes the core with its last holder.
  void retain() { holders_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
  // The group's end: every loop ends what it serves and its thread is joined.
  void shutdown();

 private:
  RTPReceiveGroupLoop* loops_ = nullptr;
  unsigned int workers_ = 0;
  bool ok_ = false;
  std::mutex pick_;
  std::atomic<unsigned int> holders_{1};  // the group
};

}  // namespace android
