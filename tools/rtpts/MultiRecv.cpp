// `rtpts recv --streams LIST`: every stream of the list on one receive group, written by a few
// writer threads that each take what their streams' rings hold every few milliseconds.
#include "MultiRecv.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Command.h"
#include "Counted.h"
#include "MultiSummary.h"
#include "NetworkSettings.h"
#include "RTPReceiveGroup.h"
#include "RecvDiagnostics.h"
#include "Report.h"
#include "StatsLines.h"
#include "StreamCopy.h"
#include "StreamList.h"

namespace rtpts {

namespace {

using Clock = std::chrono::steady_clock;

// A writer's one buffer, shared by its streams: a stream that fell behind catches up in a few
// large writes, while hundreds of streams do not cost a megabyte each.
constexpr size_t READ_CHUNK = 256 * 1024;
// How often a writer looks at its streams: the rings hold seconds of a stream, so a pass every
// few ms costs no loss and saves a wake-up per packet per stream.
constexpr auto WRITER_PASS = std::chrono::milliseconds(5);
// A stream is written once this much has gathered, or its oldest unwritten byte is this old:
// writes of a few packets each would cost more than the receive (a system call per 5 KB).
constexpr long long GATHER_BYTES = 64 * 1024;
constexpr auto GATHER_TIME = std::chrono::milliseconds(100);
// How often the run looks at the figures, the limits and the signals.
constexpr auto CONTROL_PASS = std::chrono::milliseconds(50);
constexpr double TICK_S = 0.25;
// Once the end is decided, how long the receivers have to stop and give up what they hold.
constexpr double STOP_WAIT_S = 2.0;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct Stream {
  StreamEntry entry;
  std::unique_ptr<RTPStreamPort> port;
  int bound = 0;
  int fd = -1;
  std::unique_ptr<CopySink> sink;
  long long offset = 0;  // the next stream byte to write
  Clock::time_point lastWrite{};
  CopyResult copy;
  bool stopAsked = false;
  bool done = false;  // its writer's until the writers have been joined
};

// What the writers share with the thread that decides the end.
struct RunControl {
  std::atomic<int> stop{0};  // non-zero: stop every port and write what each still holds
  std::atomic<int> end{static_cast<int>(CopyEnd::Signal)};  // set before `stop`
  std::atomic<unsigned int> open{0};                        // streams not yet written out
  Clock::time_point begin;
  std::mutex mutex;
  std::condition_variable wake;
  CopyLimits sinkLimits;  // the sinks' drain: `stop` is their signal
};

void finishStream(Stream* s, CopyEnd end, RunControl* run) {
  s->copy.end = end;
  s->sink->finish();
  if (::close(s->fd) != 0 && s->copy.error.empty()) {
    s->copy.end = CopyEnd::WriteFailed;
    s->copy.error = std::strerror(errno);
  }
  s->copy.bytes = s->offset - s->copy.skippedBytes;
  s->copy.durationS = secondsBetween(run->begin, Clock::now());
  s->done = true;
  run->open.fetch_sub(1, std::memory_order_acq_rel);
}

// An output that cannot be written ends its stream only; the others go on.
void failStream(Stream* s, CopyEnd end, const std::string& error, RunControl* run) {
  s->copy.error = error;
  std::fprintf(stderr, "rtpts recv: %s: %s failed: %s; this stream stops\n",
               s->entry.output.c_str(), end == CopyEnd::ReadFailed ? "read" : "write",
               error.c_str());
  s->port->Stop();
  s->stopAsked = true;
  finishStream(s, end, run);
}

// One read of what has arrived and its write, once enough has gathered (everything once the
// end is decided); true when more than one read's worth was waiting.
bool copyOnce(Stream* s, unsigned char* buffer, RunControl* run, bool stopping,
              Clock::time_point now) {
  long long available = -1;
  // A failure that still gives a size is the end: the receiver stopped, its final length stays.
  const bool ended = s->port->GetNumBytesAvailable(&available) != 0;
  if (ended && available <= s->offset) {
    finishStream(s, s->stopAsked ? static_cast<CopyEnd>(run->end.load()) : CopyEnd::EndOfStream,
                 run);
    return false;
  }
  if (available <= s->offset)
    return false;
  if (!ended && !stopping && available - s->offset < GATHER_BYTES &&
      now - s->lastWrite < GATHER_TIME)
    return false;
  s->lastWrite = now;
  const int want = static_cast<int>(
      std::min<long long>(available - s->offset, static_cast<long long>(READ_CHUNK)));
  long long at = -1;
  if (s->port->Seek(s->offset, 0, &at) != 0 || at != s->offset) {
    failStream(s, CopyEnd::ReadFailed, "seek to offset " + std::to_string(s->offset) + " failed",
               run);
    return false;
  }
  int got = 0;
  if (s->port->Read(buffer, want, &got) != 0 || got <= 0) {
    // Everything asked for had arrived: nothing read means the ring moved past the offset.
    long long oldest = -1;
    if (s->port->GetOldestOffset(&oldest) == 0 && oldest > s->offset) {
      s->copy.skippedBytes += oldest - s->offset;
      s->offset = oldest;
      s->sink->discontinuity();
    }
    return false;
  }
  switch (s->sink->write(buffer, static_cast<size_t>(got), &s->offset)) {
    case WriteOutcome::Written:
      return available - s->offset > 0 && got == want && want == static_cast<int>(READ_CHUNK);
    case WriteOutcome::Interrupted:
      s->copy.outputBlocked = !s->sink->drainTimedOut();
      s->copy.drainTimedOut = s->sink->drainTimedOut();
      finishStream(s, static_cast<CopyEnd>(run->end.load()), run);
      return false;
    case WriteOutcome::Closed:
      s->port->Stop();
      s->stopAsked = true;
      finishStream(s, CopyEnd::OutputClosed, run);
      return false;
    case WriteOutcome::Failed:
      failStream(s, CopyEnd::WriteFailed, std::strerror(errno), run);
      return false;
  }
  return false;
}

// One writer: its slice of the streams, until each is written out.
void serveStreams(std::vector<Stream*> slice, RunControl* run) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_CHUNK]);
  bool stopping = false;
  Clock::time_point stopDeadline{};
  for (;;) {
    if (!stopping && run->stop.load(std::memory_order_acquire) != 0) {
      stopping = true;
      stopDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(STOP_WAIT_S));
      // Stopped, a receiver releases what waits in its reorder queue into the ring before its
      // port reports the final length; the copy goes on to that length.
      for (Stream* s : slice) {
        if (!s->done && !s->stopAsked) {
          s->port->Stop();
          s->stopAsked = true;
        }
      }
    }
    bool copied = false;
    bool open = false;
    const Clock::time_point now = Clock::now();
    for (Stream* s : slice) {
      if (s->done)
        continue;
      open = true;
      copied |= copyOnce(s, buffer.get(), run, stopping, now);
    }
    if (!open)
      return;
    if (stopping && Clock::now() >= stopDeadline) {
      for (Stream* s : slice) {
        if (s->done)
          continue;
        s->copy.stopTimedOut = true;
        finishStream(s, static_cast<CopyEnd>(run->end.load()), run);
      }
      return;
    }
    if (copied)
      continue;
    std::unique_lock<std::mutex> lock(run->mutex);
    run->wake.wait_for(lock, WRITER_PASS,
                       [&] { return !stopping && run->stop.load(std::memory_order_acquire) != 0; });
  }
}

// The status line cut to the terminal's width: a wrapped line would no longer be rewritten.
void printStatus(const std::string& text) {
  winsize size{};
  size_t width = 80;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20)
    width = size.ws_col;
  std::fprintf(stderr, "\r\033[K%s", text.substr(0, width - 1).c_str());
  std::fflush(stderr);
}

// Every stream holds a socket and a file, its receiver a few more descriptors: the usual soft
// limit of 1024 open files would cap a run at a few hundred streams.
void raiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

android::RTPFraming framingOf(const std::string& format, const NetworkUrl& url) {
  const std::string name = format.empty() ? (url.rawTs ? "raw" : "rtp") : format;
  if (name == "raw")
    return android::RTP_FRAMING_RAW_TS;
  return name == "auto" ? android::RTP_FRAMING_AUTO : android::RTP_FRAMING_RTP;
}

// A single recv's end-of-run lines for one stream, each naming it; true when they make a single
// recv fail.
bool printStreamLosses(const StreamFigures& f, bool multicast, int port) {
  char* text = nullptr;
  size_t size = 0;
  FILE* mem = ::open_memstream(&text, &size);
  if (mem == nullptr)
    return false;
  printReceiveSummary(mem, "recv", f.copy, f.stats, GapWait::REORDER, true);
  const bool failed =
      printRecvLosses(mem, f.copy, f.stats, RecvPlace{false, multicast, port}, false);
  std::fclose(mem);
  const std::string prefix = "rtpts recv: ";
  std::string lines(text, size);
  std::free(text);
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos)
      end = lines.size();
    std::string line = lines.substr(at, end - at);
    if (line.compare(0, prefix.size(), prefix) == 0)
      line = prefix + f.output + ": " + line.substr(prefix.size());
    std::fprintf(stderr, "%s\n", line.c_str());
    at = end + 1;
  }
  return failed || f.copy.end == CopyEnd::WriteFailed || f.copy.end == CopyEnd::ReadFailed;
}

// Reads and checks everything that can be before a socket is opened; the exit status on failure.
int prepareStreams(const MultiRecvSettings& settings, std::vector<StreamEntry>* entries) {
  std::ifstream in(settings.listPath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rtpts recv: cannot read %s: %s\n", settings.listPath.c_str(),
                 std::strerror(errno));
    return EXIT_USAGE;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string problem = parseStreamList(settings.listPath, text, entries);
  if (!problem.empty()) {
    std::fprintf(stderr, "rtpts recv: %s\n", problem.c_str());
    return EXIT_USAGE;
  }
  for (const StreamEntry& e : *entries) {
    if (!settings.overwrite && isRegularFile(e.output)) {
      std::fprintf(stderr, "rtpts recv: %s already exists; give -y to overwrite it\n",
                   e.output.c_str());
      return EXIT_RUNTIME;
    }
  }
  return statsJsonWritable(settings.statsJson, "recv") ? EXIT_OK : EXIT_RUNTIME;
}

}  // namespace

int runMultiRecv(const MultiRecvSettings& settings) {
  setVerbosity(settings.verbose, settings.quiet);
  std::vector<StreamEntry> entries;
  int status = prepareStreams(settings, &entries);
  if (status != EXIT_OK)
    return status;
  StatsLines statsLines;
  if (settings.statsIntervalS > 0 &&
      !statsLines.open(settings.statsJson, settings.statsIntervalS, "recv"))
    return EXIT_RUNTIME;

  raiseOpenFileLimit();
  SetupLog setupLog(settings.verbose);  // outlives the receivers (see RecvDiagnostics.h)
  RTPReceiveGroupOptions groupOptions;
  groupOptions.workers =
      settings.workers != 0
          ? settings.workers
          : RTPReceiveGroup::DefaultWorkers(static_cast<unsigned int>(entries.size()));
  groupOptions.coalescingUs = settings.coalesceUs;
  RTPReceiveGroup group(groupOptions);
  if (group.InitCheck() != 0) {
    std::fprintf(stderr, "rtpts recv: the receive loops could not be started (-v says why)\n");
    return EXIT_RUNTIME;
  }
  RunControl run;
  run.sinkLimits.signal = &run.stop;
  std::vector<std::unique_ptr<Stream>> streams;
  for (const StreamEntry& e : entries) {
    auto s = std::make_unique<Stream>();
    s->entry = e;
    RTPStreamPortOptions options = settings.receiver;
    const std::string& iface = !e.iface.empty() ? e.iface : e.url.multicast ? settings.iface : "";
    options.network = receiverNetwork(e.url, iface);
    options.framing = framingOf(settings.format, e.url);
    s->port = group.CreatePort(e.url.port, options);
    s->bound = s->port ? s->port->GetLocalPort() : -1;
    if (s->bound <= 0 || s->port->Start() != 0) {
      const std::string why = setupLog.failure();
      std::fprintf(stderr, "rtpts recv: %s:%d: cannot listen on %s: %s\n",
                   settings.listPath.c_str(), e.line, e.urlText.c_str(),
                   why.empty() ? "the bind or join failed (-v says why)" : why.c_str());
      return EXIT_RUNTIME;
    }
    streams.push_back(std::move(s));
  }
  setupLog.setupDone();
  for (auto& s : streams) {
    s->fd = ::open(s->entry.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (s->fd < 0) {
      std::fprintf(stderr, "rtpts recv: cannot create %s: %s\n", s->entry.output.c_str(),
                   std::strerror(errno));
      for (auto& opened : streams)
        if (opened->fd >= 0)
          ::close(opened->fd);
      return EXIT_RUNTIME;
    }
    s->sink = makeFileSink(s->fd, run.sinkLimits);
    // Printed even with -q: scripts that give port 0 read each stream's port from it.
    std::fprintf(stderr, "rtpts recv: listening on udp port %d for %s (%s)\n", s->bound,
                 s->entry.output.c_str(), s->entry.urlText.c_str());
  }
  const unsigned int writers = std::max(1u, group.Workers());
  if (!settings.quiet)
    std::fprintf(stderr, "rtpts recv: %s on %s\n",
                 counted(static_cast<long long>(streams.size()), "stream", "streams").c_str(),
                 counted(writers, "receive loop", "receive loops").c_str());

  run.begin = Clock::now();
  run.open.store(static_cast<unsigned int>(streams.size()));
  std::vector<std::thread> threads;
  for (unsigned int w = 0; w < writers && w < streams.size(); ++w) {
    std::vector<Stream*> slice;
    for (size_t i = w; i < streams.size(); i += writers)
      slice.push_back(streams[i].get());
    threads.emplace_back(serveStreams, std::move(slice), &run);
  }

  // The run's view of every stream while it goes: the receivers' figures and when data came.
  std::vector<StreamFigures> figures(streams.size());
  std::vector<long long> seenBytes(streams.size(), 0);
  for (size_t i = 0; i < streams.size(); ++i) {
    figures[i].url = streams[i]->entry.urlText;
    figures[i].output = streams[i]->entry.output;
  }
  const bool statusLine = !settings.quiet && ::isatty(STDERR_FILENO);
  long long datagramsSeen = 0;
  Clock::time_point lastActivity = run.begin;
  double nextTickS = TICK_S;
  bool stopping = false;
  for (;;) {
    const bool allDone = run.open.load(std::memory_order_acquire) == 0;
    const Clock::time_point now = Clock::now();
    const double elapsedS = secondsBetween(run.begin, now);
    long long datagrams = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
      streams[i]->port->GetStatistics(&figures[i].stats);
      const android::RTPStatistics& s = figures[i].stats;
      datagrams += s.datagramsReceived + s.emptyDatagrams;
      // What a stop releases from the reorder queue did not arrive then.
      if (!stopping && s.bytesReceived > seenBytes[i]) {
        seenBytes[i] = s.bytesReceived;
        figures[i].copy.lastDataS = elapsedS;
        if (figures[i].copy.firstDataS < 0)
          figures[i].copy.firstDataS = elapsedS;
      }
      figures[i].copy.bytes = s.bytesReceived;
      figures[i].copy.durationS = elapsedS;
    }
    if (datagrams != datagramsSeen) {
      datagramsSeen = datagrams;
      lastActivity = now;
    }
    if (allDone)
      break;
    if (!stopping) {
      CopyEnd end = CopyEnd::Done;
      if (gSignal.load() != 0)
        end = CopyEnd::Signal;
      else if (statsLines.closedByReader())
        end = CopyEnd::FiguresClosed;
      else if (settings.durationS > 0 && elapsedS >= settings.durationS)
        end = CopyEnd::Duration;
      else if (settings.idleTimeoutS > 0 && datagramsSeen > 0 &&
               secondsBetween(lastActivity, now) >= settings.idleTimeoutS)
        end = CopyEnd::IdleTimeout;
      if (end != CopyEnd::Done) {
        stopping = true;
        run.end.store(static_cast<int>(end));
        {
          std::lock_guard<std::mutex> lock(run.mutex);
          run.stop.store(1, std::memory_order_release);
        }
        run.wake.notify_all();
      }
    }
    if (elapsedS >= nextTickS) {
      nextTickS = elapsedS + TICK_S;
      if (statusLine)
        printStatus(statusText(elapsedS, figures));
    }
    if (statsLines.active()) {
      CopyResult total = addedCopies(figures);
      CopyProgress progress{elapsedS, total.bytes, 0, addedStatistics(figures)};
      const int worst = worstStream(figures);
      statsLines.add(progress, {{"streams", figures.size()},
                                {"worst", worst < 0 ? nlohmann::json(nullptr)
                                                    : nlohmann::json(figures[worst].output)}});
    }
    std::this_thread::sleep_for(CONTROL_PASS);
  }
  for (std::thread& t : threads)
    t.join();
  if (statusLine)
    std::fputc('\n', stderr);

  for (size_t i = 0; i < streams.size(); ++i) {
    CopyResult copy = streams[i]->copy;
    copy.firstDataS = figures[i].copy.firstDataS;
    copy.lastDataS = figures[i].copy.lastDataS;
    figures[i].copy = copy;
    streams[i]->port->GetStatistics(&figures[i].stats);
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    if (!settings.quiet)
      printStreamLine(stderr, figures[i]);
    if (printStreamLosses(figures[i], streams[i]->entry.url.multicast, streams[i]->bound))
      status = EXIT_RUNTIME;
  }
  if (!settings.quiet)
    printTotalsLine(stderr, figures);
  if (!settings.statsJson.empty()) {
    const nlohmann::json json = streamsJson(figures);
    const bool written =
        statsLines.active() ? statsLines.finish(json) : writeJson(settings.statsJson, json, "recv");
    if (!written && !(settings.statsJson == "-" && (errno == EPIPE || statsLines.closedByReader())))
      status = EXIT_RUNTIME;
  }
  return status;
}

}  // namespace rtpts
