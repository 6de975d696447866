// Paced RTP sender for many streams at once: N ports (BASE, BASE+4, ...), each at the same rate,
// from a few threads, each thread pacing its share of the streams as one interleaved sequence.
//
//   rtpts_e2e_manysend --port BASE --ports N --rate PKTS_PER_S_EACH --count N_EACH [--ts FILE]
//                      [--threads T] [--max-seconds S]
//
// Datagram k of every stream carries what rtpts_e2e_send puts in its datagram k (sequence
// k mod 2^16, the TS bytes of that place in the looped file), so one recording of a single
// stream is the reference for all. Prints one JSON object: what was sent, how late it ran.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "e2e_common.h"

namespace {

struct Share {
  std::vector<sockaddr_in> to;  // this thread's streams
  long long sent = 0, errors = 0, calls = 0;
  int64_t maxLateNs = 0;
};

void sendShare(Share* share, const e2e::TsSource* source, double rate, long long count,
               int64_t start, int64_t deadline) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("socket");
    return;
  }
  const int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const unsigned batch = 64;
  e2e::MessageBatch messages(batch);
  const long long streams = static_cast<long long>(share->to.size());
  const long long total = streams * count;
  // The share as one stream: datagram j is stream j % streams, number j / streams.
  e2e::Pacer pacer(rate * static_cast<double>(streams), start);
  long long j = 0;
  while (j < total) {
    pacer.waitFor(static_cast<uint64_t>(j));
    const int64_t now = e2e::nowNs();
    if (now > deadline)
      break;
    share->maxLateNs = std::max(share->maxLateNs, now - pacer.dueNs(static_cast<uint64_t>(j)));
    unsigned n = 0;
    while (n < batch && j + n < total && pacer.dueNs(static_cast<uint64_t>(j + n)) <= now) {
      const long long at = j + n;
      uint8_t* d = messages.datagram(n);
      const uint64_t index = static_cast<uint64_t>(at / streams);
      e2e::writeRtpHeader(d, index, rate);
      source->fill(d + e2e::kRtpHeader, index);
      messages.msgs[n].msg_hdr.msg_name = &share->to[static_cast<size_t>(at % streams)];
      messages.msgs[n].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      ++n;
    }
    unsigned done = 0;
    while (done < n) {
      const int r = sendmmsg(fd, &messages.msgs[done], n - done, 0);
      ++share->calls;
      if (r < 0) {
        ++share->errors;
        ++done;
      } else {
        done += static_cast<unsigned>(r);
      }
    }
    j += n;
  }
  share->sent = j;
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  e2e::Options opt(argc, argv);
  const int base = static_cast<int>(opt.num("port", 0));
  const long long ports = opt.num("ports", 0);
  const double rate = opt.real("rate", 0);
  const long long count = opt.num("count", 0);
  const long long threads = std::max(1LL, std::min(opt.num("threads", 4), ports));
  if (base <= 0 || ports <= 0 || base + 4 * (ports - 1) > 65535 || rate <= 0 || count <= 0) {
    fprintf(stderr, "usage: %s --port BASE --ports N --rate R --count C [--ts FILE] [--threads T]\n",
            argv[0]);
    return 2;
  }
  const double maxSeconds = opt.real("max-seconds", 2.0 * static_cast<double>(count) / rate + 5.0);
  e2e::TsSource source;
  const std::string ts = opt.str("ts", "");
  if (!source.load(ts)) {
    fprintf(stderr, "cannot use transport stream file '%s'\n", ts.c_str());
    return 2;
  }
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<Share> shares(static_cast<size_t>(threads));
  for (long long i = 0; i < ports; ++i)
    shares[static_cast<size_t>(i % threads)].to.push_back(
        e2e::loopbackAddress(static_cast<int>(base + 4 * i)));
  const int64_t start = e2e::nowNs() + 1000000;
  const int64_t deadline = start + static_cast<int64_t>(maxSeconds * 1e9);
  std::vector<std::thread> running;
  for (Share& s : shares)
    running.emplace_back(sendShare, &s, &source, rate, count, start, deadline);
  for (std::thread& t : running)
    t.join();
  long long sent = 0, errors = 0, calls = 0;
  int64_t late = 0;
  for (const Share& s : shares) {
    sent += s.sent;
    errors += s.errors;
    calls += s.calls;
    late = std::max(late, s.maxLateNs);
  }
  const double seconds = static_cast<double>(e2e::nowNs() - start) / 1e9;
  const bool complete = sent == ports * count;
  printf("{\"sent\": %lld, \"streams\": %lld, \"rate_each\": %.1f, \"seconds\": %.6f, "
         "\"send_errors\": %lld, \"send_calls\": %lld, \"max_late_us\": %.1f, \"complete\": %s}\n",
         sent, ports, rate, seconds, errors, calls, static_cast<double>(late) / 1e3,
         complete ? "true" : "false");
  return complete ? 0 : 1;
}
