// The 85 DMAP content codes the servers speak, with their dotted names and value types, and
// the "/content-codes" reply built from them once for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// Value types of the table.
enum DmapType : uint16_t {
  kDmapByte = 1,
  kDmapShort = 3,
  kDmapInt = 5,
  kDmapLong = 7,
  kDmapString = 9,
  kDmapDate = 10,
  kDmapVersion = 11,
  kDmapContainer = 12,
};

struct ContentCode {
  uint32_t code;  // the four letters, big-endian
  const char* name;
  uint16_t type;
};

// The table in the order of the reply.
const std::vector<ContentCode>& DmapContentCodes();
// The row of a code, or nullptr.
const ContentCode* FindContentCodeByCode(uint32_t code);

// The "mccr" document: built on first use (before any server starts), then only read.
const std::string& DmapContentCodesReply();

// When a row's dotted name equals name, appends its code to codes and returns true.
bool findContentCode(std::string_view name, std::deque<uint32_t>& codes);
// Removes and returns the front code; 0 when codes is empty.
uint32_t popContentCode(std::deque<uint32_t>& codes);
