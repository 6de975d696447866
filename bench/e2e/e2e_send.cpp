// Paced RTP sender for the end-to-end benchmark: sendmmsg to 127.0.0.1, each datagram at its
// own due time, a bounded count and a bounded run time.
//
//   rtpts_e2e_send --port P --rate PKTS_PER_S --count N [--first INDEX] [--ts FILE]
//                  [--burst N] [--gso] [--source-port Q] [--max-seconds S]
//
// --source-port binds the sending socket, so that runs that continue one another come from the
// same address (a receiver keeps to the first sender it sees).
// --burst N sends the datagrams in bursts of N (at most 64), each burst when its last datagram
// is due; 1 (the default) sends every datagram at its own due time. --gso hands each burst to
// the kernel as one UDP_SEGMENT send (at most 49 datagrams), which costs the sender far less
// per datagram; the receiver still gets separate datagrams.
//
// Datagram number k of the stream carries RTP sequence k mod 2^16 and the TS bytes of that
// place in the looped file, so a second run with --first continues the first one seamlessly.
// Prints one JSON object: what was sent and how late the pacing ran.
#include <netinet/udp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <vector>

#include "e2e_common.h"

int main(int argc, char** argv) {
  e2e::Options opt(argc, argv);
  const int port = static_cast<int>(opt.num("port", 0));
  const double rate = opt.real("rate", 0);
  const long long count = opt.num("count", 0);
  const long long first = opt.num("first", 0);
  const bool gso = opt.num("gso", 0) != 0;
  const long long maxBurst = gso ? 49 : 64;  // a GSO send carries at most 64 KiB
  const unsigned burst =
      static_cast<unsigned>(std::min(maxBurst, std::max<long long>(1, opt.num("burst", 1))));
  // Late datagrams are sent together, up to a full batch.
  const unsigned batch = static_cast<unsigned>(maxBurst);
  if (port <= 0 || port > 65535 || rate <= 0 || count <= 0) {
    fprintf(stderr, "usage: %s --port P --rate R --count N [--first K] [--ts FILE] [--burst B] [--gso]\n",
            argv[0]);
    return 2;
  }
  // Never run on: at most twice the planned time plus a few seconds.
  const double maxSeconds = opt.real("max-seconds", 2.0 * static_cast<double>(count) / rate + 5.0);

  e2e::TsSource source;
  const std::string ts = opt.str("ts", "");
  if (!source.load(ts)) {
    fprintf(stderr, "cannot use transport stream file '%s'\n", ts.c_str());
    return 2;
  }

  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("socket");
    return 1;
  }
  const int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in to = e2e::loopbackAddress(port);
  const int sourcePort = static_cast<int>(opt.num("source-port", 0));
  if (sourcePort > 0) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in from = e2e::loopbackAddress(sourcePort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      perror("bind source port");
      return 1;
    }
  }
  if (gso) {
    const int segment = static_cast<int>(e2e::kDatagram);
    if (setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0) {
      perror("UDP_SEGMENT");
      return 1;
    }
  }

  e2e::MessageBatch messages(batch, &to);
  std::vector<iovec>& iov = messages.iov;
  std::vector<mmsghdr>& msgs = messages.msgs;

  const int64_t start = e2e::nowNs() + 1000000;
  const int64_t deadline = start + static_cast<int64_t>(maxSeconds * 1e9);
  e2e::Pacer pacer(rate, start);
  long long sent = 0;
  long long errors = 0;
  long long calls = 0;
  int64_t maxLateNs = 0;
  while (sent < count) {
    pacer.waitFor(static_cast<uint64_t>(std::min(sent + burst, count) - 1));
    const int64_t now = e2e::nowNs();
    if (now > deadline) break;
    maxLateNs = std::max(maxLateNs, now - pacer.dueNs(static_cast<uint64_t>(sent)));
    unsigned n = 0;
    while (n < batch && sent + n < count && pacer.dueNs(static_cast<uint64_t>(sent + n)) <= now) {
      uint8_t* d = messages.datagram(n);
      const uint64_t index = static_cast<uint64_t>(first + sent + n);
      e2e::writeRtpHeader(d, index, rate);
      source.fill(d + e2e::kRtpHeader, index);
      ++n;
    }
    if (gso) {
      // One send: the kernel cuts the buffer into datagrams of kDatagram bytes.
      iov[0].iov_len = n * e2e::kDatagram;
      if (sendmsg(fd, &msgs[0].msg_hdr, 0) < 0) errors += n;
      ++calls;
      sent += n;
      continue;
    }
    unsigned done = 0;
    while (done < n) {
      const int r = sendmmsg(fd, &msgs[done], n - done, 0);
      ++calls;
      if (r < 0) {
        // A datagram refused by the stack is lost to the receiver like one dropped later.
        ++errors;
        ++done;
      } else {
        done += static_cast<unsigned>(r);
      }
    }
    sent += n;
  }
  const double seconds = static_cast<double>(e2e::nowNs() - start) / 1e9;
  close(fd);
  printf(
      "{\"sent\": %lld, \"first\": %lld, \"rate\": %.1f, \"seconds\": %.6f, "
      "\"achieved_rate\": %.1f, \"send_errors\": %lld, \"send_calls\": %lld, "
      "\"burst\": %u, \"gso\": %s, \"max_late_us\": %.1f, \"ts_packets_in_loop\": %zu, \"complete\": %s}\n",
      sent, first, rate, seconds, seconds > 0 ? static_cast<double>(sent) / seconds : 0.0, errors,
      calls, burst, gso ? "true" : "false", static_cast<double>(maxLateNs) / 1e3, source.packets(),
      sent == count ? "true" : "false");
  return sent == count ? 0 : 1;
}
