// In-order latency through the stream port: from a datagram's send to its bytes being readable
// at the port, with the send time carried in the payload.
//
//   rtpts_e2e_latency [--rate 10000] [--count 50000] [--warmup 2000] [--rcvbuf BYTES] [--wait 1]
//                     [--batch N] [--coalesce US] [--paths 2 --skew MS]
//
// A sender thread sends stamped datagrams to 127.0.0.1, one at each due time; the main thread
// reads the port as a demuxer does (asks what has arrived, reads, seeks on) and polls without
// sleeping, so the figure is the receiver's, not the reader's poll interval. With --wait 1 it
// waits on the port (WaitForData) instead, as rtpts recv does: the figure then includes the
// reader's wake-up, and reader_cpu_s shows what the waiting costs. Prints one JSON object with
// percentiles in microseconds. --batch and --coalesce set the receiver's batch and coalescing
// time; worker_cpu_s is the receiver's worker thread's time on the CPU (from its schedstat), so
// the coalescing table can put the worker's cost beside the latency it adds. With --paths 2,
// every datagram also goes, identical, to a second path of the port, --skew ms later (150 by
// default): the added latency of the seamless-protection merge when the fast path is clean.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "RTPStreamPort.h"
#include "e2e_common.h"

namespace {

// The first path's send time of each datagram, for the second path's identical copy.
struct Stamps {
  explicit Stamps(long long count) : ns(static_cast<size_t>(count)) {}
  std::vector<std::atomic<int64_t>> ns;
};

// Sends datagram i to `port` at startNs + i / rate. With `stamps`, the first path records each
// send time there; the second (copyOf) sends the same bytes, stamped with the first's time.
void sendStamped(int port, double rate, long long count, int64_t startNs, Stamps* stamps,
                 bool copyOf, std::atomic<bool>* abort) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  sockaddr_in to = e2e::loopbackAddress(port);
  uint8_t d[e2e::kDatagram];
  e2e::TsSource nulls;  // null packets: the stamp sits in the first one's payload
  e2e::Pacer pacer(rate, startNs);
  for (long long i = 0; i < count && !abort->load(std::memory_order_relaxed); ++i) {
    pacer.waitFor(static_cast<uint64_t>(i));
    e2e::writeRtpHeader(d, static_cast<uint64_t>(i), rate);
    nulls.fill(d + e2e::kRtpHeader, static_cast<uint64_t>(i));
    int64_t sentNs = e2e::nowNs();
    if (copyOf) {
      while ((sentNs = stamps->ns[static_cast<size_t>(i)].load(std::memory_order_acquire)) == 0 &&
             !abort->load(std::memory_order_relaxed)) {
      }
    } else if (stamps != nullptr) {
      stamps->ns[static_cast<size_t>(i)].store(sentNs, std::memory_order_release);
    }
    e2e::writeStamp(d + e2e::kRtpHeader, static_cast<uint64_t>(i), sentNs);
    sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
}

// A UDP port free on loopback now, for the second path.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = e2e::loopbackAddress(0);
  socklen_t n = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// Time on the CPU, in seconds, of this process's thread named `name` (-1 when not found).
double threadCpuSeconds(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  double found = -1;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    char path[320], comm[32] = {};
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    FILE* f = fopen(path, "r");
    if (f == nullptr) continue;
    const bool named = fgets(comm, sizeof comm, f) != nullptr && strncmp(comm, name, strlen(name)) == 0;
    fclose(f);
    if (!named) continue;
    snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
    f = fopen(path, "r");
    unsigned long long ns = 0;
    if (f != nullptr && fscanf(f, "%llu", &ns) == 1) found = static_cast<double>(ns) / 1e9;
    if (f != nullptr) fclose(f);
  }
  closedir(tasks);
  return found;
}

double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  e2e::Options opt(argc, argv);
  const double rate = opt.real("rate", 10000);
  const long long count = opt.num("count", 50000);
  const long long warmup = std::min(count - 1, opt.num("warmup", 2000));
  MM_PRIO_ERROR = static_cast<int>(opt.num("log", 0));
  const bool wait = opt.num("wait", 0) != 0;

  RTPStreamPortOptions options;
  options.receiveBufferSize = static_cast<int>(opt.num("rcvbuf", 0));
  options.receiveBatch = static_cast<unsigned int>(opt.num("batch", 0));
  options.receiveCoalescingUs = static_cast<unsigned int>(opt.num("coalesce", 0));
  const bool twoPaths = opt.num("paths", 1) >= 2;
  const double skewMs = opt.real("skew", 150);
  if (twoPaths) {
    options.extraPathCount = 1;
    options.extraPaths[0].port = static_cast<uint16_t>(freeLoopbackPort());
  }
  RTPStreamPort port(0, options);
  const int local = port.GetLocalPort();
  if (local <= 0 || port.Start() != 0) {
    fprintf(stderr, "cannot start a stream port\n");
    return 1;
  }

  std::atomic<bool> abort{false};
  const int64_t startNs = e2e::nowNs() + 20000000;
  Stamps stamps(twoPaths ? count : 0);
  std::thread sender(sendStamped, local, rate, count, startNs, twoPaths ? &stamps : nullptr, false,
                     &abort);
  std::thread slowPath;
  if (twoPaths)
    slowPath = std::thread(sendStamped, static_cast<int>(options.extraPaths[0].port), rate, count,
                           startNs + static_cast<int64_t>(skewMs * 1e6), &stamps, true, &abort);
  std::vector<int64_t> latencies;
  latencies.reserve(static_cast<size_t>(count));
  std::vector<unsigned char> buf(e2e::kPayload);
  long long offset = 0, got = 0, wrongIndex = 0, polls = 0;
  const int64_t deadline = e2e::nowNs() + static_cast<int64_t>((static_cast<double>(count) / rate + 5) * 1e9);
  while (got < count) {
    long long available = 0;
    bool eos = false;
    port.GetAvailableOffset(&available, &eos);
    ++polls;
    if (available < offset + static_cast<long long>(e2e::kPayload)) {
      // Nothing new: bounded by the deadline, since a lost datagram never becomes readable.
      if ((polls & 1023) == 0 && e2e::nowNs() > deadline) break;
      if (wait) {
        long long arrived = 0;
        port.WaitForData(offset + static_cast<long long>(e2e::kPayload) - 1, 50, &arrived);
        if (e2e::nowNs() > deadline) break;
      }
      continue;
    }
    const int64_t readable = e2e::nowNs();
    int n = 0;
    port.Read(buf.data(), static_cast<int>(buf.size()), &n);
    if (n != static_cast<int>(e2e::kPayload)) continue;
    long long ignored = 0;
    port.Seek(n, 1, &ignored);
    offset += n;
    if (e2e::readStampIndex(buf.data()) != static_cast<uint64_t>(got)) ++wrongIndex;
    if (got >= warmup) latencies.push_back(readable - e2e::readStampNs(buf.data()));
    ++got;
  }
  rusage reader{};
  getrusage(RUSAGE_THREAD, &reader);
  const double readerCpu = static_cast<double>(reader.ru_utime.tv_sec + reader.ru_stime.tv_sec) +
                           static_cast<double>(reader.ru_utime.tv_usec + reader.ru_stime.tv_usec) / 1e6;
  const double workerCpu = threadCpuSeconds("RTPDataSource");
  abort.store(true);
  sender.join();
  if (slowPath.joinable())
    slowPath.join();

  android::RTPStatistics stats{};
  port.GetStatistics(&stats);
  std::vector<int64_t> sorted = latencies;
  const double p50 = percentile(sorted, 50), p90 = percentile(sorted, 90),
               p99 = percentile(sorted, 99), p999 = percentile(sorted, 99.9);
  const double max = latencies.empty()
                         ? 0
                         : static_cast<double>(*std::max_element(latencies.begin(), latencies.end())) / 1e3;
  printf(
      "{\"rate\": %.1f, \"sent\": %lld, \"read\": %lld, \"measured\": %zu, \"lost\": %lld, "
      "\"wrong_index\": %lld, \"p50_us\": %.1f, \"p90_us\": %.1f, \"p99_us\": %.1f, "
      "\"p999_us\": %.1f, \"max_us\": %.1f, \"waiting\": %s, \"reader_cpu_s\": %.3f, "
      "\"worker_cpu_s\": %.3f, \"batch\": %u, \"coalesce_us\": %u, \"paths\": %d, "
      "\"skew_ms\": %.1f, \"path_duplicates\": %lld}\n",
      rate, count, got, latencies.size(), static_cast<long long>(stats.droppedPackets), wrongIndex,
      p50, p90, p99, p999, max, wait ? "true" : "false", readerCpu, workerCpu,
      options.receiveBatch, options.receiveCoalescingUs, twoPaths ? 2 : 1, twoPaths ? skewMs : 0.0,
      static_cast<long long>(twoPaths ? stats.paths[1].pathDuplicates : 0));
  return got == count && wrongIndex == 0 ? 0 : 1;
}
