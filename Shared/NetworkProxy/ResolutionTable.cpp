/*
 * Maps host names to small numbers and back, with a vector for number to name and a hash map for
 * name to number. Both grow together under one mutex and entries are never removed, so an index
 * once handed out stays valid.
 */
#include "Shared/NetworkProxy/ResolutionTable.h"

#include <arpa/inet.h>

#include <cstring>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/NetworkProxy/NetworkProxyLog.h"

ResolutionTable::ResolutionTable(uint32_t maxEntries) : _maxEntries(maxEntries) {
  KivMutexLock lock(_mutex);
  _hostnames.push_back("reserved");
  _indexes.emplace("reserved", 0);
}

ResolutionTable& ResolutionTable::Instance() {
  // Initialised once under the compiler's guard, destroyed at exit.
  static ResolutionTable table;
  return table;
}

bool ResolutionTable::GetIp(const std::string& host, uint32_t& index) {
  KivMutexLock lock(_mutex);
  KIV_DEBUG("%s", "ResolutionTable::GetIp()");
  auto found = _indexes.find(host);
  if (found != _indexes.end()) {
    index = found->second;
    return true;
  }
  KIV_DEBUG("%s: Need to generate fake IP for hostname %s", "ResolutionTable::GetIp()",
            ProxyEscapedForLog(host).c_str());
  return GenerateFakeIp(host, index);
}

bool ResolutionTable::GenerateFakeIp(const std::string& host, uint32_t& index) {
  static const char kName[] = "ResolutionTable::GenerateFakeIp()";
  KIV_DEBUG("%s", kName);
  if (_hostnames.size() >= _maxEntries) {
    KIV_ERROR("%s: Internal host resulution table is full. Failed to add host %s", kName,
              ProxyEscapedForLog(host).c_str());
    return false;
  }
  // The index is the position the name is about to take, so it is read before push_back: the first
  // real host gets 1, after the reserved 0.
  index = static_cast<uint32_t>(_hostnames.size());
  _hostnames.push_back(host);
  _indexes.emplace(host, index);
  return true;
}

bool ResolutionTable::GetHostname(uint32_t address, std::string& host) {
  KivMutexLock lock(_mutex);
  KIV_DEBUG("%s", "ResolutionTable::GetHostname()");
  const int32_t index = static_cast<int32_t>(ntohl(address));
  if (index <= 0 || static_cast<size_t>(index) >= _hostnames.size()) return false;
  host = _hostnames[static_cast<size_t>(index)];
  return true;
}
