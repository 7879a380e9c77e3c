// Network namespaces for tests that need more than loopback: a NAT in front of a private
// host (tools/netns-nat.sh), veth pairs with real Ethernet and ARP, bare namespaces to
// shape. Creating them needs root; tests skip without it:
//
//   if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "needs root";
//   kivtest::NatTopology nat("masquerade");
//   ASSERT_TRUE(nat.Up());
//   kivtest::ScopedNetns inside(nat.Private());   // this thread's sockets live there now
//
// Names carry the process id, so parallel test binaries never meet; everything is removed
// at scope end.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kivtest {

// True when this process can create and remove a network namespace (asked once).
bool CanCreateNetworkNamespaces();

// A name no other live process uses: "kiv<pid>x<n>".
std::string UniqueNetnsPrefix();
// The namespaces this process made that "ip netns list" still shows, or "".
std::string NetnsLeftByThisProcess();

// The topology of tools/netns-nat.sh: a private host 10.0.0.2 (MAC 02:00:00:ab:cd:02)
// behind a router 10.0.0.1 (02:00:00:ab:cd:01) / 203.0.113.1 that NATs with "masquerade"
// or "random", and a public host holding 203.0.113.10 and 203.0.113.11.
//
// With the action "up-public" it is the script's other topology: hosts PREFIX-a (10.0.1.2)
// and PREFIX-b (10.0.2.2), each behind its own NAT router, and PREFIX-net (203.0.113.10 and
// .11) between the routers; Name("a"), Name("net") name them.
class NatTopology {
 public:
  explicit NatTopology(std::string mode, std::string action = "up");
  ~NatTopology();
  NatTopology(const NatTopology&) = delete;
  NatTopology& operator=(const NatTopology&) = delete;

  // Builds it; false (with the script's output in Output()) when it could not.
  bool Up();
  const std::string& Output() const { return _output; }
  std::string Private() const { return _prefix + "-priv"; }
  std::string Router() const { return _prefix + "-rtr"; }
  std::string Public() const { return _prefix + "-pub"; }
  std::string Name(const std::string& suffix) const { return _prefix + "-" + suffix; }

 private:
  std::string _mode;
  std::string _action;
  std::string _prefix;
  std::string _output;
  bool _up = false;
};

// A namespace with only its loopback (down), removed at scope end.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  bool Ok() const { return _ok; }
  const std::string& Name() const { return _name; }
  // Runs "ip netns exec NAME <command>": its exit status.
  int Run(const std::string& command, std::string* output = nullptr) const;

 private:
  std::string _name;
  bool _ok = false;
};

// Two hosts on one Ethernet link: namespaces A and B joined by a veth pair, "kA" in A and
// "kB" in B, loopbacks up; each side gets the addresses given ("10.77.0.1/24"). Removed at
// scope end.
class VethHosts {
 public:
  VethHosts() = default;
  VethHosts(const VethHosts&) = delete;
  VethHosts& operator=(const VethHosts&) = delete;
  bool Up(const std::vector<std::string>& addressesA, const std::vector<std::string>& addressesB);
  const NetNamespace& A() const { return _a; }
  const NetNamespace& B() const { return _b; }

 private:
  NetNamespace _a;
  NetNamespace _b;
};

// The calling thread in the named namespace for the scope: sockets it creates live there.
// Whatever reads /proc/net sees the namespace of the process's main thread, so tests that
// read it enter from the main thread.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& name);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;
  bool Ok() const { return _ok; }

 private:
  int _previous = -1;
  bool _ok = false;
};

// Runs fn on the calling thread inside the namespace and comes back: its result, or false
// when the namespace could not be entered.
bool InNetns(const std::string& name, const std::function<bool()>& fn);

}  // namespace kivtest
