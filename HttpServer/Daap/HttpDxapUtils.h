// Readers of the DMAP query parameters: the "meta" field list and the item-id query.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

struct DmapMetaName {
  const char* name;
  int bit;  // bit 0 is the least significant
};

// Every field name a client may ask for, with its bit of the field mask.
std::span<const DmapMetaName> DmapMetaNames();

constexpr uint64_t DmapMetaBit(int bit) { return uint64_t{1} << bit; }

// ORs into mask the bit of every known name of a comma-separated list (exact letter
// case; unknown and empty names ignored) and returns it.
uint64_t ParseDmapMetaQuery(uint64_t mask, std::string_view text);

// Appends the ids of "('dmap.itemid:5','dmap.itemid:7')" or "'dmap.itemid:12'" to ids.
// 0, or -1 for a null or malformed text or an id past 32 bits; ids read before a bad term
// stay appended.
int ParseDmapIdsQuery(std::vector<uint32_t>& ids, const char* text);

// The leading decimal digits of text as a 32-bit number; false for no digit or a number
// past 32 bits (it must never wrap onto a real id).
bool ReadDmapId(std::string_view text, uint32_t& id);
