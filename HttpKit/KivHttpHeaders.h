// The header fields of a request or reply, in order; names compare case-insensitively.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KivHttpHeaders {
 public:
  // The value of the first field of that name, or nullptr.
  const std::string* Get(std::string_view name) const;
  // Replaces every field of that name with one (in the place of the first).
  void Set(std::string_view name, std::string_view value);
  // Appends one field.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& GetFields() const { return _fields; }

  static bool NamesEqual(std::string_view a, std::string_view b);
  // The text without the spaces and tabs around it (the blanks a field value may carry).
  static std::string_view TrimBlanks(std::string_view text);

 private:
  std::vector<std::pair<std::string, std::string>> _fields;
};
