// The attributes of an account kept in its vCard: both what is stored and what is read back.
#pragma once

#include <string>

struct AccountAttributes {
  std::string email;          // the first e-mail address
  std::string formattedName;  // the formatted name
};
