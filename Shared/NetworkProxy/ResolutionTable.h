// Deferred name resolution: with a proxy that resolves names itself, a host name is handed
// out as a fake IPv4 address 0.x.y.z whose value indexes this table, and the connect turns
// it back into the name for the proxy. One table per process; it only grows, so a name
// keeps its address for the life of the process. Index 0 is reserved.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class ResolutionTable {
 public:
  // Indices 0 to 16777215: the fake addresses lie in 0.0.0.1 to 0.255.255.255.
  static constexpr uint32_t kMaxEntries = 16777216;

  // A table of another size serves the tests of a full table.
  explicit ResolutionTable(uint32_t maxEntries = kMaxEntries);
  ResolutionTable(const ResolutionTable&) = delete;
  ResolutionTable& operator=(const ResolutionTable&) = delete;

  // The process's table, created on first use.
  static ResolutionTable& Instance();

  // The index of host (its fake address in host byte order), added when new; false when
  // the table is full.
  bool GetIp(const std::string& host, uint32_t& index) KIV_EXCLUDES(_mutex);
  // The host name of a fake address (network byte order); false when the address names
  // no entry.
  bool GetHostname(uint32_t address, std::string& host) KIV_EXCLUDES(_mutex);

 private:
  bool GenerateFakeIp(const std::string& host, uint32_t& index) KIV_REQUIRES(_mutex);

  const uint32_t _maxEntries;
  KivMutex _mutex;
  std::vector<std::string> _hostnames KIV_GUARDED_BY(_mutex);
  std::unordered_map<std::string, uint32_t> _indexes KIV_GUARDED_BY(_mutex);
};
