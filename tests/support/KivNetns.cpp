/*
 * Wraps the ip command, the NAT script and setns in objects whose destructors undo what was set
 * up. Names start with a prefix from UniqueNetnsPrefix, which lets NetnsLeftByThisProcess find
 * leftovers by process id. ScopedNetns moves only the calling thread, so it must be destroyed on
 * the thread that created it.
 */
#include "tests/support/KivNetns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "tests/support/KivTestSupport.h"

namespace kivtest {

namespace {

std::string Script() { return SourceDir() + "/tools/netns-nat.sh"; }

}  // namespace

bool CanCreateNetworkNamespaces() {
  static const bool can = [] {
    if (geteuid() != 0) return false;
    // Being root is not enough, since a container may lack the capability, so a probe namespace is
    // really made.
    const std::string name = UniqueNetnsPrefix() + "-probe";
    if (RunCommand("ip netns add " + name + " 2>/dev/null") != 0) return false;
    RunCommand("ip netns del " + name + " 2>/dev/null");
    return true;
  }();
  return can;
}

std::string UniqueNetnsPrefix() {
  static std::atomic<int> next{0};
  return "kiv" + std::to_string(getpid()) + "x" + std::to_string(next++);
}

std::string NetnsLeftByThisProcess() {
  std::string list;
  RunCommand("ip netns list 2>/dev/null", &list);
  // The x ends the number, so process 12 does not match kiv123x0.
  const std::string ours = "kiv" + std::to_string(getpid()) + "x";
  std::string left;
  for (size_t at = 0; (at = list.find(ours, at)) != std::string::npos;) {
    // When a name ends the text, end is npos and the next find stops the loop.
    const size_t end = list.find_first_of(" \n", at);
    left += list.substr(at, end - at) + " ";
    at = end;
  }
  return left;
}

NatTopology::NatTopology(std::string mode, std::string action)
    : _mode(std::move(mode)), _action(std::move(action)), _prefix(UniqueNetnsPrefix()) {}

NatTopology::~NatTopology() {
  if (_up) RunCommand(Script() + " down " + _prefix + " 2>&1");
}

bool NatTopology::Up() {
  _up = true;  // a half-built topology is removed too
  return RunCommand(Script() + " " + _action + " " + _prefix + " " + _mode + " 2>&1", &_output) == 0;
}

NetNamespace::NetNamespace() : _name(UniqueNetnsPrefix() + "-ns") {
  _ok = RunCommand("ip netns add " + _name + " 2>&1") == 0;
}

NetNamespace::~NetNamespace() {
  if (_ok) RunCommand("ip netns del " + _name + " 2>&1");
}

int NetNamespace::Run(const std::string& command, std::string* output) const {
  return RunCommand("ip netns exec " + _name + " " + command, output);
}

bool VethHosts::Up(const std::vector<std::string>& addressesA,
                   const std::vector<std::string>& addressesB) {
  if (!_a.Ok() || !_b.Ok()) return false;
  // Each end is created directly inside its namespace, so the fixed names kA and kB cannot clash
  // with devices of parallel tests.
  if (RunCommand("ip link add kA netns " + _a.Name() + " type veth peer name kB netns " +
                 _b.Name() + " 2>&1") != 0) {
    return false;
  }
  for (const auto& [side, device, addresses] :
       {std::tuple{&_a, "kA", &addressesA}, std::tuple{&_b, "kB", &addressesB}}) {
    if (side->Run("ip link set lo up 2>&1") != 0) return false;
    for (const std::string& address : *addresses) {
      if (side->Run("ip addr add " + address + " dev " + device + " 2>&1") != 0) return false;
    }
    if (side->Run(std::string("ip link set ") + device + " up 2>&1") != 0) return false;
  }
  return true;
}

ScopedNetns::ScopedNetns(const std::string& name) {
  const int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  // Opened before setns, because afterwards this path names the new namespace.
  _previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  _ok = target >= 0 && _previous >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
}

ScopedNetns::~ScopedNetns() {
  // A thread left in the wrong namespace would run later tests there unnoticed, so the process
  // ends instead.
  if (_ok && setns(_previous, CLONE_NEWNET) != 0) {
    std::perror("setns back to the test's namespace");
    std::abort();
  }
  if (_previous >= 0) close(_previous);
}

bool InNetns(const std::string& name, const std::function<bool()>& fn) {
  ScopedNetns inside(name);
  // fn is not called when the namespace could not be entered.
  return inside.Ok() && fn();
}

}  // namespace kivtest
