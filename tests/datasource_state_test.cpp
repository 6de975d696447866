// The receiver's life: init and its failures, start and stop, the worker's states, byte access in
// every state, the settings, the socket options, and release of everything on destruction.
#include <fcntl.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "LogCapture.h"
#include "ResourceCheck.h"
#include "datasource_test_support.h"

namespace rx_test {
namespace {

// Holds the worker inside its first idle wait, so a test can act while it has not yet taken the
// start signal.
class WorkerGate {
 public:
  // The hook takes effect for waits entered after this point, so a gate has to exist before the
  // source whose worker it should catch.
  WorkerGate() { MM_Test_SetWaitHook(&WorkerGate::hook, this); }
  // Opening comes before unhooking because removing the hook does not wake a thread that is
  // already blocked inside it.
  ~WorkerGate() {
    open();
    MM_Test_SetWaitHook(nullptr, nullptr);
  }
  // Returns true once a thread has stopped in the hook, or false if none did within 10 seconds.
  // The held flag is never cleared, so a later call returns true at once.
  bool waitHeld() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return held_; });
  }
  // Opening is permanent: the flag stays set, so a thread that reaches the hook afterwards passes
  // straight through.
  void open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Runs on the waiting thread and gets its gate through the context pointer. It ignores which
  // handle is waited on and for how long, so whichever wait reaches it first is the one held. It
  // reports the hold before it blocks, and the blocking wait gives up the mutex, which lets
  // waitHeld and open take it.
  static void hook(MM_HANDLE, int, void* context) {
    auto* self = static_cast<WorkerGate*>(context);
    std::unique_lock<std::mutex> l(self->m_);
    self->held_ = true;
    self->cv_.notify_all();
    self->cv_.wait(l, [&] { return self->open_; });
  }
  std::mutex m_;
  std::condition_variable cv_;
  // Both flags are guarded by the mutex and only ever go from false to true.
  bool held_ = false;
  bool open_ = false;
};

// The resource check is a member, so it is in place before the test body runs. Tests that end with
// its release check keep their sources in an inner scope or a loop body, so that the sources are
// destroyed by then.
class DataSourceStateTest : public ::testing::Test {
 protected:
  DebugPathsInTempDir paths;
  ResourceCheck resources;
};

// The source lives in an inner scope so that the log and the resource counts can be examined after
// its destructor has run.
TEST_F(DataSourceStateTest, ConstructAndDestroyUnstartedInOrderAndReleaseEverything) {
  LogCapture log;
  {
    SourcePtr s = makeSource();
    EXPECT_EQ(s->getState(), RTPDataSource::STATE_INITIALIZED);
    EXPECT_EQ(s->initCheck(), 0);
    EXPECT_GT(s->getLocalPort(), 0);
    // A nonzero start value shows that getSize really writes 0 and does not merely leave the
    // variable alone.
    long long size = 77;
    EXPECT_EQ(s->getSize(&size), 0);
    EXPECT_EQ(size, 0);
    unsigned char buf[16];
    EXPECT_EQ(s->readAt(0, buf, sizeof buf), 0);
    EXPECT_TRUE(log.contains("RTPDataSource:readAt invalid state 1"));
    EXPECT_EQ(s->getRTPRefereceTime(), -1);
    // This message comes from the worker's own thread, at a time the constructor does not fix, so
    // it is waited for and not checked directly.
    ASSERT_TRUE(waitUntil([&] { return log.contains("RTPDataSource:RTP worker thread started"); }));
  }
  // Copied after the scope has closed, so the list holds the destructor's messages as well as
  // those of the construction.
  const std::vector<std::string> texts = log.texts();
  EXPECT_TRUE(inOrder(texts, {"RTPDataSource:constructor", "RTPDataSource:init",
                              "RTPDataSource:Creating UDP port on 0",
                              "RTPDataSource:Setting socket receive time out 500",
                              "RTPDataSource:creating RTPParser for payload type 33"}));
  // The worker's two messages fall anywhere between the exit signal and the release.
  EXPECT_TRUE(inOrder(texts, {"RTPDataSource:Sending RTP Thread exit signal",
                              "RTPDataSource:THREAD_EXIT_SIGNAL received",
                              "RTPDataSource:Exiting RTP thread",
                              "RTPDataSource:releasing RTP thread"}));
  // This sequence holds the destroying thread's messages alone. The parser's statistics line must
  // come after the thread is released and before the signals are.
  EXPECT_TRUE(inOrder(
      texts, {"RTPDataSource:destructor", "RTPDataSource:Closing RTPDataSource",
              "RTPDataSource:Sending RTP Thread exit signal",
              "RTPDataSource:Waiting for RTP thread exit", "RTPDataSource:releasing RTP thread",
              "RTPParser:statistics:totalpackets 0, packets dropped 0, out of orderPackets 0, "
              "InvalidPackets 0",
              "RTPDataSource:releasing signals", "RTPDataSource:Closing RTPDataSource completed"}));
  for (const LogCapture::Entry& e : log.entries()) {
    // A find result of 0 from rfind with position 0 means the text starts with the prefix, so
    // messages of the parser are left out. Polling and recvfrom messages are exempt from the level
    // check.
    if (e.text.rfind("RTPDataSource:", 0) == 0 && e.text.find("Polling") == std::string::npos &&
        e.text.find("recvfrom") == std::string::npos) {
      EXPECT_EQ(e.level, MM_LOG_LEVEL_ERROR) << e.text;
    }
  }
  resources.expectAllReleased();
}

// An unsupported payload type fails init after the socket was made but before the worker exists.
// The object stays usable enough to answer each call with a refusal, and its destructor must cope
// with the parts that were never made.
TEST_F(DataSourceStateTest, WrongPayloadTypeKeepsOnlyTheSocketAndRefusesEverything) {
  LogCapture log;
  {
    SourcePtr s = makeSource(0, 34);
    RTPDataSourceTestPeer peer(s.get());
    EXPECT_TRUE(log.contains("RTPDataSource:error in creating RTP parser for payload type 34"));
    EXPECT_EQ(s->getState(), RTPDataSource::STATE_UNINITIALIZED);
    EXPECT_EQ(s->initCheck(), -19);
    // The socket outlives the failed init and is given back when the source is destroyed, which
    // the release check at the end confirms.
    EXPECT_GE(peer.socketFd(), 0);
    EXPECT_EQ(peer.thread(), nullptr);
    EXPECT_EQ(s->start(), -1);
    EXPECT_TRUE(log.contains("RTPDataSource:Invalid component state 0 for start"));
    long long size = 1234;
    EXPECT_EQ(s->getSize(&size), -1);
    // On refusal the caller's variable is left as it was, unlike the end-of-stream answer, which
    // writes 0.
    EXPECT_EQ(size, 1234);
    EXPECT_EQ(s->setCacheSize(4096), -1);
    // Fault guarded: the reference time was asked of a parser that was never made.
    EXPECT_EQ(s->getRTPRefereceTime(), -1);
    log.clear();
    // Stop succeeds even here, but its own line is the only one logged: with no worker there is no
    // exit signal to send.
    EXPECT_EQ(s->stop(), 0);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"RTPDataSource:stop"});
  }
  // The destructor must skip the wait for a thread when none was created.
  EXPECT_FALSE(log.contains("RTPDataSource:Waiting for RTP thread exit"));
  resources.expectAllReleased();
}

TEST_F(DataSourceStateTest, PortAlreadyBoundMakesNothing) {
  UdpPeer holder(0);
  const int port = holder.localPort();
  LogCapture log;
  // Created after the holder, so its count covers the source alone. Zero acquisitions shows that
  // the bind is tried before any counted resource is taken.
  ResourceCheck acquired;
  {
    SourcePtr s = makeSource(port);
    EXPECT_EQ(s->getState(), RTPDataSource::STATE_UNINITIALIZED);
    EXPECT_EQ(s->getLocalPort(), -1);
    EXPECT_EQ(acquired.acquisitions(), 0);
  }
  EXPECT_TRUE(inOrder(log.texts(), {"RTPDataSource:Error in binding socket to port " +
                                        std::to_string(port),
                                    "RTPDataSource:Error in creating socket"}));
  resources.expectAllReleased();
}

// A port of 40000, for example, is passed as 105536, whose low 16 bits are 40000 again.
TEST_F(DataSourceStateTest, PortNumberAbove65535UsesItsLow16Bits) {
  int port;
  {
    // The probe only finds a port the system considers free. Its scope ends before the source is
    // made, so that the source can bind the same number.
    UdpPeer probe(0);
    port = probe.localPort();
  }
  SourcePtr s = makeSource(port + 65536);
  ASSERT_EQ(s->getState(), RTPDataSource::STATE_INITIALIZED);
  EXPECT_EQ(s->getLocalPort(), port);
}

// Every resource the construction takes, failed in turn: nothing leaks, and the receiver either
// comes up whole or stays uninitialised and refuses to start.
TEST_F(DataSourceStateTest, EveryAcquisitionFailureDuringConstructionIsSurvived) {
  // A run without failures counts the acquisitions, which sets the range for the loop below.
  int64_t total;
  {
    ResourceCheck count;
    SourcePtr s = makeSource();
    total = count.acquisitions();
  }
  // The second loop fails the last five acquisitions by position, so there must be more than five
  // for its numbers to stay above zero and for the earlier ones to be covered too.
  ASSERT_GT(total, 5);
  for (int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("failing acquisition " + std::to_string(n));
    LogCapture log;
    ResourceCheck around;
    {
      MM_Test_FailAllocation(n);
      SourcePtr s = makeSource();
      // Disarmed right after construction, so that the calls below and the destructor run without
      // an injected failure.
      MM_Test_FailAllocation(0);
      // A failed acquisition need not fail the init. If the source came up anyway, the release
      // check after the scope is the one that counts for this round.
      if (s->getState() == RTPDataSource::STATE_UNINITIALIZED) {
        EXPECT_EQ(s->initCheck(), -19);
        EXPECT_EQ(s->start(), -1);
        EXPECT_TRUE(log.contains("RTPDataSource:error in creating signal queue") ||
                    log.contains("RTPDataSource:Error in allocating RTP Packet buffer") ||
                    log.contains("RTPDataSource:Error in creating thread"));
      }
    }
    around.expectAllReleased();
  }
  // The receiver's own five acquisitions come last, in this order.
  const char* const own[] = {"RTPDataSource:error in creating signal queue",
                             "RTPDataSource:error in creating signal queue",
                             "RTPDataSource:error in creating signal queue",
                             "RTPDataSource:Error in allocating RTP Packet buffer",
                             "RTPDataSource:Error in creating thread"};
  for (int i = 0; i < 5; ++i) {
    LogCapture log;
    // Counts from the end: with a total of 12, i from 0 to 4 fails acquisitions 8 to 12, matching
    // the five messages in order.
    MM_Test_FailAllocation(total - 4 + i);
    SourcePtr s = makeSource();
    MM_Test_FailAllocation(0);
    EXPECT_EQ(s->getState(), RTPDataSource::STATE_UNINITIALIZED) << i;
    EXPECT_TRUE(log.contains(own[i])) << own[i];
  }
  resources.expectAllReleased();
}

// Each case starts a fresh source, since the size is accepted only before the start has taken
// effect and the ring is made by start.
TEST_F(DataSourceStateTest, StartAllocatesTheRingOnceWithTheCapacityAsked) {
  struct Case {
    const char* name;
    // Wider than the setter's unsigned parameter, so that -2 can mark the case without a call
    // while 0x80000000 still fits as a positive value.
    long long setTo;  // -2: no setCacheSize
    int64_t capacity;
  } const cases[] = {
      {"default", -2, 10485760},
      {"zero", 0, 10485760},
      {"exact", 4096, 4096},
      {"one datagram", 1316, 1316},
      {"top bit set counts as negative", 0x80000000LL, 10485760},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourcePtr s = makeSource();
    RTPDataSourceTestPeer peer(s.get());
    if (c.setTo != -2) {
      // The cast keeps 0x80000000 as it is, with the top bit set. The setter still returns 0, and
      // the expected capacity shows start falling back to the default of 10485760 bytes, as it
      // does for zero.
      ASSERT_EQ(s->setCacheSize(static_cast<unsigned>(c.setTo)), 0);
    }
    ASSERT_EQ(s->start(), 0);
    EXPECT_EQ(peer.cacheSize(), c.capacity);
    EXPECT_EQ(statsOf(*s).ringCapacity, c.capacity);
    ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
    LogCapture log;
    // State 2 in the message is the fetching state just waited for. A running source refuses both
    // another start and a new cache size.
    EXPECT_EQ(s->start(), -1);
    EXPECT_TRUE(log.contains("RTPDataSource:Invalid component state 2 for start"));
    EXPECT_EQ(s->setCacheSize(8192), -1);
  }
  resources.expectAllReleased();
}

TEST_F(DataSourceStateTest, CacheSizeBelowOneDatagramIsRefused) {
  SourcePtr s = makeSource();
  RTPDataSourceTestPeer peer(s.get());
  LogCapture log;
  // 1315 is one byte under the smallest size accepted; the capacity cases above cover 1316 itself.
  EXPECT_EQ(s->setCacheSize(1315), -1);
  EXPECT_TRUE(log.contains(
      "RTPDataSource:setCacheSize refused: 1315 bytes are fewer than one datagram's 1316 payload "
      "bytes"));
  EXPECT_EQ(s->setCacheSize(1), -1);
  // Refused sizes must leave the field untouched, so it still holds its initial 0.
  EXPECT_EQ(peer.cacheSize(), 0);
  // Fault guarded: a ring smaller than one payload would wrap a datagram over itself.
  peer.setCacheSizeField(100);
  // Start checks the size on its own account. The field was written directly through the test peer
  // because the setter would have turned 100 away.
  EXPECT_EQ(s->start(), -1);
  EXPECT_TRUE(log.contains(
      "RTPDataSource:start refused: cache size 100 is smaller than one datagram's 1316 payload "
      "bytes"));
  // The refusal comes before any change of state and before the ring is allocated, which is why a
  // corrected size is enough for the next start to work.
  EXPECT_EQ(s->getState(), RTPDataSource::STATE_INITIALIZED);
  EXPECT_EQ(statsOf(*s).ringCapacity, 0);
  // A refused start leaves the receiver startable.
  ASSERT_EQ(s->setCacheSize(2000), 0);
  EXPECT_EQ(s->start(), 0);
  EXPECT_EQ(statsOf(*s).ringCapacity, 2000);
}

// The gate is declared before the source, so the hook is in place when the worker first waits, and
// the gate outlives the source.
TEST_F(DataSourceStateTest, SecondStartBeforeTheWorkerTookTheFirstIsRefused) {
  WorkerGate gate;
  SourcePtr s = makeSource();
  // From here until the gate opens, the worker cannot take the start signal. The state therefore
  // stays initialised although start has already succeeded, which is the window this test needs.
  ASSERT_TRUE(gate.waitHeld());
  ResourceCheck afterInit;
  ASSERT_EQ(s->start(), 0);
  const MM_ResourceCounts afterFirst = MM_Test_GetResourceCounts();
  LogCapture log;
  // Fault guarded: the second start allocated a second ring, leaking the first under readers.
  EXPECT_EQ(s->start(), -1);
  EXPECT_TRUE(log.contains("RTPDataSource:start refused: the receiver is already starting"));
  // An equal count of live blocks shows that the refused start allocated nothing that stayed
  // behind.
  EXPECT_EQ(MM_Test_GetResourceCounts().liveBlocks, afterFirst.liveBlocks);
  // Still initialised: setCacheSize answers 0 but the ring is already made; new settings refuse.
  EXPECT_EQ(s->getState(), RTPDataSource::STATE_INITIALIZED);
  EXPECT_EQ(s->setCacheSize(4096), 0);
  EXPECT_EQ(statsOf(*s).ringCapacity, 10485760);
  // This setting is refused although the state is still 1, so it depends on more than the state
  // number, while setCacheSize above still answers 0.
  EXPECT_EQ(s->setReorderTimeout(50), -1);
  EXPECT_TRUE(log.contains(
      "RTPDataSource:setReorderTimeout refused in state 1: settings are taken before start"));
  unsigned char buf[8];
  EXPECT_EQ(s->readAt(0, buf, sizeof buf), 0);
  EXPECT_TRUE(log.contains("RTPDataSource:readAt invalid state 1"));
  long long size = 5;
  EXPECT_EQ(s->getSize(&size), 0);
  EXPECT_EQ(size, 0);
  // The start signal was left pending, so the worker picks it up once released and moves on to
  // fetching without another call.
  gate.open();
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  EXPECT_TRUE(log.contains("RTPDataSource:FETCH_DATA_SIGNAL received"));
}

// Stopping an idle source ends its worker, and the stopped state is final: no later start brings
// it back.
TEST_F(DataSourceStateTest, StopBeforeStartEndsTheWorkerForGood) {
  SourcePtr s = makeSource();
  LogCapture log;
  EXPECT_EQ(s->stop(), 0);
  EXPECT_TRUE(inOrder(log.texts(), {"RTPDataSource:stop",
                                    "RTPDataSource:Sending RTP Thread exit signal"}));
  // The exit signal is only sent by stop; the worker changes the state on its own thread, so the
  // change has to be waited for.
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
  EXPECT_TRUE(log.contains("RTPDataSource:Exiting RTP thread"));
  log.clear();
  EXPECT_EQ(s->stop(), 0);
  // The second stop logs only its own line, so no further exit signal goes to a worker that has
  // ended.
  EXPECT_EQ(log.texts(), std::vector<std::string>{"RTPDataSource:stop"});
  EXPECT_EQ(s->start(), -1);
  EXPECT_TRUE(log.contains("RTPDataSource:Invalid component state 3 for start"));
  // The result of init is kept separately from the state, so it still reports success after the
  // stop.
  EXPECT_EQ(s->initCheck(), 0);
  EXPECT_EQ(s->setCacheSize(4096), -1);
}

TEST_F(DataSourceStateTest, StopWhileFetchingThenByteAccessReportsTheEnd) {
  SourcePtr s = makeSource();
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  LogCapture log;
  EXPECT_EQ(s->stop(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
  long long size = 99;
  // After a stop with nothing received, getSize reports the end of the stream through its return
  // value and also sets the size to 0.
  EXPECT_EQ(s->getSize(&size), android::ERROR_END_OF_STREAM);
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(log.contains("RTPDataSource:getSize returning ERROR_END_OF_STREAM"));
  unsigned char buf[4];
  EXPECT_EQ(s->readAt(0, buf, 4), 0);
  EXPECT_TRUE(log.contains(
      "RTPDataSource:readAt data is not available,requested offset 0, size 4, Downloaded bytes 0"));
  // A stopped source still goes through the normal read path, which finds no bytes, and does not
  // turn the read away because of its state. Reading is refused by state only before fetching
  // begins.
  EXPECT_FALSE(log.contains("RTPDataSource:readAt invalid state 3"));
}

TEST_F(DataSourceStateTest, ReceiveErrorEndsTheWorkerAndCloseSendsNoExitSignal) {
  LogCapture log;
  {
    SourcePtr s = makeSource();
    RTPDataSourceTestPeer peer(s.get());
    // The socket's descriptor now names a file: every receive fails with ENOTSOCK.
    const int devNull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devNull, 0);
    // dup2 closes the socket and puts the file under the same descriptor number, so the source
    // goes on using that number unaware. The extra descriptor from open is then no longer needed.
    ASSERT_EQ(dup2(devNull, peer.socketFd()), peer.socketFd());
    close(devNull);
    ASSERT_EQ(s->start(), 0);
    ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
    EXPECT_TRUE(inOrder(log.texts(),
                        {"RTPDataSource:Error " + std::to_string(ENOTSOCK) + " in receiving data",
                         "RTPDataSource:Error in fetchData. Stopping RTP thread",
                         "RTPDataSource:Exiting RTP thread"}));
    long long size = -5;
    EXPECT_EQ(s->getSize(&size), android::ERROR_END_OF_STREAM);
    EXPECT_EQ(size, 0);
    // Cleared just before the scope ends, so that the checks below see only what the destructor
    // logs.
    log.clear();
  }
  // The worker has already ended by itself, so no exit signal is sent. The destructor must still
  // wait for the thread and release it.
  EXPECT_FALSE(log.contains("RTPDataSource:Sending RTP Thread exit signal"));
  EXPECT_TRUE(inOrder(log.texts(), {"RTPDataSource:Waiting for RTP thread exit",
                                    "RTPDataSource:releasing RTP thread",
                                    "RTPDataSource:Closing RTPDataSource completed"}));
  resources.expectAllReleased();
}

TEST_F(DataSourceStateTest, DestroyInEveryStateReleasesEverything) {
  // The order matters: the comparison with FETCHING below also covers STOPPED, because a source
  // passes through fetching before it is stopped here.
  enum Reach { INITIALIZED, STARTING, FETCHING, STOPPED };
  for (int reach : {INITIALIZED, STARTING, FETCHING, STOPPED}) {
    SCOPED_TRACE(reach);
    ResourceCheck around;
    {
      // Declared before the source so that it is destroyed after it; the worker may use the gate
      // for as long as the source lives.
      std::unique_ptr<WorkerGate> gate;
      if (reach == STARTING) gate.reset(new WorkerGate);
      SourcePtr s = makeSource();
      if (gate) {
        ASSERT_TRUE(gate->waitHeld());
      }
      if (reach != INITIALIZED) {
        ASSERT_EQ(s->start(), 0);
      }
      if (reach == STARTING) {
        // Opened just before the source is destroyed, so the destructor may meet a start signal
        // the worker has not yet handled. Left closed, the gate would hold the very thread the
        // destructor waits for.
        gate->open();
      } else if (reach >= FETCHING) {
        ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
      }
      if (reach == STOPPED) {
        s->stop();
        ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_STOPPED));
      }
    }
    around.expectAllReleased();
  }
}

// The source is built directly, without makeSource, and the options are applied to a socket the
// test owns, so their effect can be read back with getsockopt.
TEST_F(DataSourceStateTest, DefaultSocketOptionsRaiseASmallReceiveBuffer) {
  SourcePtr s(new RTPDataSource(0, 33, 0));
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  LogCapture log;
  EXPECT_EQ(s->setSocketOptions(fd), 0);
  EXPECT_TRUE(inOrder(log.texts(), {"RTPDataSource:Setting socket receive time out 500",
                                    "RTPDataSource:Setting socket receive buffer size 262144"}));
  timeval tv{};
  socklen_t l = sizeof tv;
  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &l);
  // The 500 milliseconds of the log message appear as 0 seconds and 500000 microseconds.
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 500000);
  // A buffer that already reads 524288 or more is left alone, silently.
  const int big = 1 << 20;
  // SO_RCVBUFFORCE passes the system's limit but needs CAP_NET_ADMIN. Without that right the call
  // fails and this part is skipped, not failed.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) == 0) {
    log.clear();
    EXPECT_EQ(s->setSocketOptions(fd), 0);
    EXPECT_EQ(log.count("RTPDataSource:Setting socket receive time out 500"), 1u);
    EXPECT_EQ(log.countPrefix("RTPDataSource:Setting socket receive buffer size"), 0u);
    int now = 0;
    // getsockopt takes the size of the variable through this argument and overwrites it, so it
    // must be set again for an int after the timeval.
    l = sizeof now;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &now, &l);
    // Linux stores twice the requested value: 1048576 reads back as 2097152. That is above 524288,
    // the doubled form of the 262144 bytes the source would otherwise ask for.
    EXPECT_EQ(now, 2 * big);
  }
  log.clear();
  EXPECT_EQ(s->setSocketOptions(-1), -1);
  EXPECT_TRUE(log.contains("RTPDataSource:Error " + std::to_string(EBADF) +
                           " in setting socket receive time out "));
  close(fd);
}

TEST_F(DataSourceStateTest, ReceiveBufferSettingReportsWhatTheKernelGranted) {
  SourcePtr s = makeSource();
  LogCapture log;
  EXPECT_GT(statsOf(*s).socketReceiveBuffer, 0);
  ASSERT_EQ(s->setReceiveBufferSize(65536), 0);
  // Linux books twice the size asked for.
  EXPECT_GE(statsOf(*s).socketReceiveBuffer, 65536);
  EXPECT_EQ(log.countPrefix("RTPDataSource:Asked for a socket receive buffer"), 0u);
  // More than any kernel grants: the shortfall is reported at error level.
  ASSERT_EQ(s->setReceiveBufferSize(INT_MAX), 0);
  // If 425984 is read back, for instance, the message must name 212992, so that it can be compared
  // directly with the size requested.
  const int64_t granted = statsOf(*s).socketReceiveBuffer;
  EXPECT_LT(granted, INT_MAX);
  // The grant in the request's terms: half of what Linux reports.
  EXPECT_TRUE(log.contains(
      "RTPDataSource:Asked for a socket receive buffer of 2147483647 bytes "
      "but the kernel granted " +
      std::to_string(granted / 2) + " bytes; raise net.core.rmem_max or run with CAP_NET_ADMIN"));
  EXPECT_EQ(s->setReceiveBufferSize(-1), -1);
  EXPECT_TRUE(log.contains("RTPDataSource:setReceiveBufferSize refused: -1 bytes is negative"));
  ASSERT_EQ(s->start(), 0);
  // Once started, the source refuses a new buffer size and a valid framing alike.
  EXPECT_EQ(s->setReceiveBufferSize(65536), -1);
  EXPECT_EQ(s->setTCPFraming(android::RTP_TCP_FRAMING_RFC4571), -1);
  // An unknown framing value is reported as such even after the start, so the message names the
  // value and not the state.
  EXPECT_EQ(s->setTCPFraming(static_cast<android::RTPTcpFraming>(7)), -1);
  EXPECT_TRUE(log.contains("RTPDataSource:setTCPFraming refused: unknown framing 7"));
}

// The file must exist before the source is made, because init is what looks for it.
TEST_F(DataSourceStateTest, LocalPlaybackFileIsProbedAtInit) {
  {
    FILE* f = fopen(paths.localFile().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);
    fclose(f);
  }
  SourcePtr s = makeSource();
  RTPDataSourceTestPeer peer(s.get());
  EXPECT_NE(peer.localFile(), nullptr);
  long long size = 0;
  EXPECT_EQ(s->getSize(&size), 0);
  // With a playback file the call succeeds but gives -1 as the size, although the file has 10
  // bytes.
  EXPECT_EQ(size, -1);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  char buf[8] = {};
  EXPECT_EQ(s->readAt(3, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // Only two of the ten bytes lie at or after offset 8, so a request for 8 returns the short count
  // 2. At offset 10 and beyond the answer is 0.
  EXPECT_EQ(s->readAt(8, buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(s->readAt(10, buf, 8), 0);
  EXPECT_EQ(s->readAt(1000, buf, 8), 0);
  // Fault guarded: a failed seek to a negative offset served the bytes after the last read.
  EXPECT_EQ(s->readAt(2, buf, 1), 1);
  EXPECT_EQ(s->readAt(-1, buf, 4), 0);
}

// Fault guarded: with a 32-bit off_t (32-bit ARM) the playback file stopped at 2 GiB: a larger
// file would not open, and no offset past 2 GiB could be sought.
TEST_F(DataSourceStateTest, LocalPlaybackFileIsReadPast3GiB) {
  constexpr long long kFileSize = (4LL << 30) + 4096;  // sparse: ftruncate takes no disk space
  // The first mark lies beyond the signed 32-bit range. The second starts 5 bytes below 4 GiB and
  // is 22 bytes long, so its other 17 bytes have offsets that need more than 32 bits.
  const struct {
    const char* name;
    long long offset;
    std::string bytes;
  } marks[] = {
      {"past 3 GiB", (3LL << 30) + 12345, "beyond three gigabytes"},
      {"across 4 GiB", (4LL << 30) - 5, "across the 32-bit wrap"},
  };
  {
    // The 64-bit calls, so that the file is made whatever off_t the build has.
    const int fd =
        open(paths.localFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length first; the marks are then written in place, and the rest of the file reads
    // as zeros.
    ASSERT_EQ(ftruncate64(fd, kFileSize), 0);
    for (const auto& m : marks) {
      ASSERT_EQ(pwrite64(fd, m.bytes.data(), m.bytes.size(), m.offset),
                static_cast<ssize_t>(m.bytes.size()))
          << m.name;
    }
    close(fd);
  }
  SourcePtr s = makeSource();
  ASSERT_NE(RTPDataSourceTestPeer(s.get()).localFile(), nullptr);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  for (const auto& m : marks) {
    // Filled with question marks so that any byte the read does not deliver shows up in the
    // comparison.
    std::string got(m.bytes.size(), '?');
    EXPECT_EQ(s->readAt(m.offset, &got[0], static_cast<unsigned>(got.size())),
              static_cast<int>(got.size()))
        << m.name;
    EXPECT_EQ(got, m.bytes) << m.name;
  }
  char tail[16];
  // Sixteen bytes are asked for with four left, so the read must stop at a file end that itself
  // lies past 4 GiB.
  EXPECT_EQ(s->readAt(kFileSize - 4, tail, sizeof tail), 4);
  EXPECT_EQ(s->readAt(kFileSize, tail, sizeof tail), 0);
}

TEST_F(DataSourceStateTest, OldestOffsetBeforeAnyByteAndWithTheLocalFile) {
  LogCapture log;
  long long oldest = 7;
  // The out value is set to -1 even when the call fails. The temporary source is gone at the end
  // of this statement.
  EXPECT_EQ(makeSource(0, 34)->getOldestOffset(&oldest), -1);  // init failed
  EXPECT_EQ(oldest, -1);
  SourcePtr s = makeSource();
  EXPECT_EQ(s->getOldestOffset(nullptr), -1);
  EXPECT_TRUE(log.contains("RTPDataSource:getOldestOffset refused: the out-pointer is null"));
  oldest = 7;
  // Success together with -1 means that there is no byte to read yet. Starting alone does not
  // change that, as the second query below shows.
  EXPECT_EQ(s->getOldestOffset(&oldest), 0);
  EXPECT_EQ(oldest, -1);
  ASSERT_EQ(s->start(), 0);
  ASSERT_TRUE(waitForState(*s, RTPDataSource::STATE_FETCHING));
  EXPECT_EQ(s->getOldestOffset(&oldest), 0);
  EXPECT_EQ(oldest, -1);
  // The local playback file is served from its first byte, whatever the ring holds.
  {
    FILE* f = fopen(paths.localFile().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);
    fclose(f);
  }
  // A new source is needed because the first one was made before the file existed. This one is
  // never started, yet it already reports offset 0.
  SourcePtr local = makeSource();
  EXPECT_EQ(local->getOldestOffset(&oldest), 0);
  EXPECT_EQ(oldest, 0);
}

}  // namespace
}  // namespace rx_test
