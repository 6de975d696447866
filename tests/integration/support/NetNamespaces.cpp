// Namespaces joined by a bridge, made with ip(8) and removed by name however the test ends.
#include "NetNamespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "ChildProcess.h"

namespace {

// Builds a private test network by running ip(8) as child processes, and lets a thread step into
// one of its hosts. The constructor checks the prerequisites, then fixes all names before it
// creates anything, so that removeAll can also clean up a partial setup. Its setup commands go
// through run, and a failure ends the setup and leaves a message in unavailable_. NetnsScope needs
// only a namespace name and works per thread.
std::string findIp() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (isExecutable(path)) return path;
  }
  return "";
}

std::atomic<int> namespaceCounter{0};

}  // namespace

std::string NetNamespaces::prerequisites(std::string* ip) {
  *ip = findIp();
  if (geteuid() != 0)
    return "network namespaces need root";
  if (ip->empty())
    return "ip(8) is not installed";
  return "";
}

NetNamespaces::NetNamespaces(int hosts) {
  unavailable_ = prerequisites(&ip_);
  if (!unavailable_.empty())
    return;
  // Unique per process and fixture, so parallel tests never share a name.
  const std::string base =
      "rtpts" + std::to_string(getpid()) + "n" + std::to_string(namespaceCounter++);
  hub_ = base + "hub";
  for (int i = 0; i < hosts; ++i) names_.push_back(base + "h" + std::to_string(i));
  removeAll();  // leftovers of a crashed run with the same pid
  // With snooping off, the bridge floods multicast to its ports instead of choosing them by
  // learned group membership.
  bool ok = run({ip_, "netns", "add", hub_}) &&
            run({ip_, "-n", hub_, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) &&
            run({ip_, "-n", hub_, "link", "set", "br0", "up"});
  for (int i = 0; ok && i < hosts; ++i) {
    const std::string& n = names_[static_cast<size_t>(i)];
    const std::string port = "p" + std::to_string(i);
    ok = run({ip_, "netns", "add", n}) &&
         run({ip_, "-n", n, "link", "add", "veth0", "type", "veth", "peer", "name", port, "netns",
              hub_}) &&
         run({ip_, "-n", hub_, "link", "set", port, "master", "br0", "up"}) &&
         run({ip_, "-n", n, "link", "set", "lo", "up"}) &&
         run({ip_, "-n", n, "addr", "add", ipv4(i) + "/24", "dev", "veth0"}) &&
         run({ip_, "-n", n, "-6", "addr", "add", ipv6(i) + "/64", "dev", "veth0", "nodad"}) &&
         run({ip_, "-n", n, "link", "set", "veth0", "up"}) &&
         run({ip_, "-n", n, "route", "add", "224.0.0.0/4", "dev", "veth0"});
    // The kernel may have made the IPv6 multicast route itself; only its absence matters.
    if (ok && !run({ip_, "-n", n, "-6", "route", "add", "ff00::/8", "dev", "veth0", "table",
                    "main"})) {
      std::string routes;
      ok = run({ip_, "-n", n, "-6", "route", "show", "table", "all"}, &routes) &&
           routes.find("ff00::/8 dev veth0") != std::string::npos;
    }
  }
  if (!ok) {
    unavailable_ = "could not make the network namespaces with " + ip_;
    removeAll();
  }
}

NetNamespaces::~NetNamespaces() {
  // hub_ is still empty when the prerequisites failed: nothing was made, and ip_ may be empty too.
  if (!hub_.empty()) removeAll();
}

// Results are ignored, since some or all of the names may not exist: before setup, or after one
// that stopped halfway.
void NetNamespaces::removeAll() const {
  // Deleting a namespace deletes its ends of the veth pairs, and with them the other ends.
  for (const std::string& n : names_) run({ip_, "netns", "del", n});
  run({ip_, "netns", "del", hub_});
}

// True only when the command exits with 0 within 10 seconds. Its stdout goes through a temporary
// file, and once that exists *output is filled even if the command fails.
bool NetNamespaces::run(const std::vector<std::string>& argv, std::string* output) const {
  char outPath[] = "/tmp/rtpts-netns-XXXXXX";
  const int fd = mkstemp(outPath);
  if (fd < 0) return false;
  close(fd);
  ChildProcess child;
  bool ok = child.start(argv, outPath, "/dev/null") &&
            child.waitFor(std::chrono::seconds(10)) && child.exitCode() == 0;
  if (output != nullptr) *output = readTextFile(outPath);
  unlink(outPath);
  return ok;
}

std::vector<std::string> NetNamespaces::inHost(int host,
                                               const std::vector<std::string>& command) const {
  std::vector<std::string> argv = {ip_, "netns", "exec", name(host)};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::string NetNamespaces::multicastAddresses(int host) const {
  std::string out;
  run({ip_, "-n", name(host), "maddr", "show", "dev", "veth0"}, &out);
  return out;
}

NetnsScope::NetnsScope(const std::string& name) {
  // A network namespace is held per thread, so this opens the calling thread's own; the descriptor
  // is the way back.
  original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  entered_ = original_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
}

NetnsScope::~NetnsScope() {
  // setns moves only the calling thread, so the scope must end on the thread that created it.
  if (entered_) setns(original_, CLONE_NEWNET);
  if (original_ >= 0) close(original_);
}
