// A chat message, received or to send.
#pragma once

#include <string>

struct XmppMessage {
  std::string userName;
  std::string body;
  std::string subject;
  std::string resource;
};
