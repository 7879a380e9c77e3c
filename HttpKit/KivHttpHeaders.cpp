/*
 * Keeps header fields as an ordered list of name and value pairs in which a name may repeat. Get,
 * Set and Remove walk the list and match through NamesEqual, while Add appends without looking.
 * Names keep the spelling they came with; only the comparison ignores case.
 */
#include "HttpKit/KivHttpHeaders.h"

#include <strings.h>

#include <algorithm>

std::string_view KivHttpHeaders::TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool KivHttpHeaders::NamesEqual(std::string_view a, std::string_view b) {
  // Equal sizes keep strncasecmp inside both views, which need not end in a null byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const std::string* KivHttpHeaders::Get(std::string_view name) const {
  for (const auto& field : _fields) {
    // Points into _fields, so a later Add, Set or Remove can leave it dangling.
    if (NamesEqual(field.first, name)) return &field.second;
  }
  return nullptr;
}

void KivHttpHeaders::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(_fields.begin(), _fields.end(),
                            [&](const auto& field) { return NamesEqual(field.first, name); });
  if (first == _fields.end()) {
    Add(name, value);
    return;
  }
  first->second.assign(value);
  // Starts one past the kept field: with fields A, B, A, setting A leaves A, B.
  _fields.erase(std::remove_if(first + 1, _fields.end(),
                               [&](const auto& field) { return NamesEqual(field.first, name); }),
                _fields.end());
}

void KivHttpHeaders::Add(std::string_view name, std::string_view value) {
  _fields.emplace_back(std::string(name), std::string(value));
}

void KivHttpHeaders::Remove(std::string_view name) {
  _fields.erase(std::remove_if(_fields.begin(), _fields.end(),
                               [&](const auto& field) { return NamesEqual(field.first, name); }),
                _fields.end());
}
