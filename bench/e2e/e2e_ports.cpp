// Many stream ports in one process, each read by its own thread as rtpts recv reads one (the
// tool's copy loop), each writing its stream to a file: the many-streams benchmark's
// in-process row.
//
//   rtpts_e2e_ports --port BASE --ports N --out PREFIX [--rcvbuf BYTES] [--coalesce US]
//                   [--max-seconds S] [--group LOOPS [--group-coalesce US]]
//
// With --group, the ports run on LOOPS shared receive loops (RTPReceiveGroup) that gather for
// --group-coalesce us (default 500) instead of a loop each.
// Ports BASE, BASE+4, ... (the spacing the benchmark gives every receiver); stream i goes to
// PREFIX.i. Runs until SIGINT/SIGTERM or the time limit, then stops every port, lets each copy
// finish and prints one JSON object with the ports' counters.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RTPReceiveGroup.h"
#include "RTPStreamPort.h"
#include "StreamCopy.h"
#include "e2e_common.h"

namespace {

std::atomic<int> gStop{0};
void onSignal(int) {
  gStop.store(1);
}

}  // namespace

int main(int argc, char** argv) {
  e2e::Options opt(argc, argv);
  const int base = static_cast<int>(opt.num("port", 0));
  const int count = static_cast<int>(opt.num("ports", 0));
  const std::string prefix = opt.str("out", "");
  if (base <= 0 || count <= 0 || count > 256 || prefix.empty()) {
    fprintf(stderr, "usage: %s --port BASE --ports N --out PREFIX [--rcvbuf B] [--coalesce US]\n",
            argv[0]);
    return 2;
  }
  MM_PRIO_ERROR = 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  RTPStreamPortOptions options;
  options.receiveBufferSize = static_cast<int>(opt.num("rcvbuf", 0));
  options.receiveCoalescingUs = static_cast<unsigned>(opt.num("coalesce", 0));
  std::unique_ptr<RTPReceiveGroup> group;
  if (opt.num("group", 0) > 0) {
    RTPReceiveGroupOptions loops;
    loops.workers = static_cast<unsigned>(opt.num("group", 1));
    loops.coalescingUs = static_cast<unsigned>(opt.num("group-coalesce", 500));
    group.reset(new RTPReceiveGroup(loops));
    if (group->InitCheck() != 0)
      return 1;
  }
  // Declared after the group: the ports go first.
  std::vector<std::unique_ptr<RTPStreamPort>> ports;
  std::vector<FILE*> files;
  for (int i = 0; i < count; ++i) {
    if (group != nullptr) {
      ports.push_back(group->CreatePort(base + 4 * i, options));
    } else {
      ports.emplace_back(new RTPStreamPort(base + 4 * i, options));
    }
    files.push_back(fopen((prefix + "." + std::to_string(i)).c_str(), "wb"));
    if (files.back() == nullptr || ports.back()->Start() != 0) {
      fprintf(stderr, "cannot start port %d\n", base + 4 * i);
      return 1;
    }
  }
  const double maxSeconds = opt.real("max-seconds", 120);
  std::vector<rtpts::CopyResult> results(static_cast<size_t>(count));
  std::vector<std::thread> readers;
  for (int i = 0; i < count; ++i) {
    readers.emplace_back([&, i] {
      rtpts::CopyLimits limits;
      limits.signal = &gStop;
      limits.durationS = maxSeconds;
      results[static_cast<size_t>(i)] =
          rtpts::copyStream(*ports[static_cast<size_t>(i)], files[static_cast<size_t>(i)], limits);
    });
  }
  for (std::thread& t : readers)
    t.join();
  long long bytes = 0, lost = 0, packets = 0;
  for (int i = 0; i < count; ++i) {
    android::RTPStatistics s{};
    ports[static_cast<size_t>(i)]->GetStatistics(&s);
    bytes += results[static_cast<size_t>(i)].bytes;
    lost += s.lost + s.overwriteDiscards;
    packets += s.totalPackets;
    fclose(files[static_cast<size_t>(i)]);
  }
  printf("{\"ports\": %d, \"bytes\": %lld, \"packets\": %lld, \"lost\": %lld}\n", count, bytes,
         packets, lost);
  return 0;
}
