// One account of the user directory: a search's criteria and each of its results.
#pragma once

#include <string>

struct AccountInfo {
  std::string userName;
  std::string email;
  std::string name;
};
