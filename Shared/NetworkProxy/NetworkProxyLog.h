// Text from outside (host names, user names, proxy answers) as it may appear in a log line.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivOpt/SocketUtils.h"

inline std::string ProxyEscapedForLog(const char* text, size_t length) {
  if (text == nullptr) return "(null)";
  return KivEscapedForLog(std::string_view(text, length), 1024);
}

inline std::string ProxyEscapedForLog(const std::string& text) {
  return ProxyEscapedForLog(text.data(), text.size());
}

inline std::string ProxyEscapedForLog(const char* text) {
  return ProxyEscapedForLog(text, text ? std::strlen(text) : 0);
}

// "a.b.c.d" of an address in host order.
inline std::string DottedHostOrder(uint32_t address) {
  std::string text;
  SocketUtilities::AddrToString(text, htonl(address));
  return text;
}
