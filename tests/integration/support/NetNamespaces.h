// Network namespaces for tests: hosts on one private link (a bridge in a namespace of its
// own), each with veth0, an IPv4 and an IPv6 address and multicast routes; removed in every
// exit path. Only root can make them: skip the test when available() says why not.
#pragma once

#include <string>
#include <vector>

class NetNamespaces {
 public:
  // Hosts 0..hosts-1; host i has 10.231.0.(i+1)/24 and fd7e:231::(i+1)/64 on veth0.
  explicit NetNamespaces(int hosts);
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Empty when namespaces can be made here (root, with ip(8), whose path goes to *ip);
  // otherwise why not.
  static std::string prerequisites(std::string* ip);
  // Empty when the namespaces are up; otherwise why they could not be made.
  const std::string& unavailable() const { return unavailable_; }
  const std::string& name(int host) const { return names_[static_cast<size_t>(host)]; }
  static std::string ipv4(int host) { return "10.231.0." + std::to_string(host + 1); }
  static std::string ipv6(int host) { return "fd7e:231::" + std::to_string(host + 1); }
  // The argv that runs `command` inside the host's namespace.
  std::vector<std::string> inHost(int host, const std::vector<std::string>& command) const;
  // `ip -n NAME maddr show dev veth0` of the host.
  std::string multicastAddresses(int host) const;

 private:
  bool run(const std::vector<std::string>& argv, std::string* output = nullptr) const;
  void removeAll() const;

  std::string ip_;
  std::string hub_;
  std::vector<std::string> names_;
  std::string unavailable_;
};

// Enters a host's network namespace on the calling thread while alive: sockets made meanwhile
// belong to it for good. Back in the thread's first namespace on destruction.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;
  bool entered() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};
