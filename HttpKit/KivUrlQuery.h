// The fields of a URL query: split at "&", each at its first "="; a field whose name or
// value is empty is dropped; names and values are percent-decoded and then every "+" becomes
// a space. The first field of a name wins (case-sensitive).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KivUrlQuery {
 public:
  explicit KivUrlQuery(std::string_view query = {});
  void Parse(std::string_view query);
  // The value of the first field named name, or nullptr.
  const std::string* GetField(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& GetFields() const { return _fields; }

 private:
  std::vector<std::pair<std::string, std::string>> _fields;
};
