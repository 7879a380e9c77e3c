/*
 * Decides from the host names a request carries whether it was meant for this machine. The request
 * check takes the absolute target's host or else each non-empty Host field, and has the name check
 * judge it. The caller supplies the machine name; when that is empty, only IP literals and
 * localhost pass.
 */
#include "HttpKit/KivHttpHostCheck.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include "HttpKit/KivUrl.h"

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsIpLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
  }
  // inet_pton needs a null-terminated string, which a view does not promise.
  const std::string text(host);
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

bool KivHttpIsLocalHostName(std::string_view host, std::string_view machineName) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  if (IsIpLiteral(host) || EqualsNoCase(host, "localhost")) return true;
  if (machineName.empty()) return false;
  if (EqualsNoCase(host, machineName)) return true;
  constexpr std::string_view kLocalSuffix = ".local";
  // For the machine name "box" the size must be 3 + 6 = 9, so "box.local" passes and "a.box.local"
  // does not.
  return host.size() == machineName.size() + kLocalSuffix.size() &&
         EqualsNoCase(host.substr(0, machineName.size()), machineName) &&
         EqualsNoCase(host.substr(machineName.size()), kLocalSuffix);
}

bool KivHttpRequestNamesThisMachine(bool absoluteTarget, std::string_view absoluteUrlHost,
                                    const KivHttpHeaders& headers, std::string_view machineName) {
  if (absoluteTarget) return KivHttpIsLocalHostName(absoluteUrlHost, machineName);
  for (const auto& field : headers.GetFields()) {
    if (!KivHttpHeaders::NamesEqual(field.first, "Host") || field.second.empty()) continue;
    std::string host;
    uint16_t port = 0;
    if (!KivParseHostPort(field.second, 80, host, port) ||
        !KivHttpIsLocalHostName(host, machineName)) {
      // One bad Host field fails the request, even when another names this machine.
      return false;
    }
  }
  return true;
}

std::string KivHttpMachineName() {
  char name[HOST_NAME_MAX + 1] = "";
  if (gethostname(name, sizeof name) != 0) return std::string();
  // gethostname may leave a cut name without its null byte.
  name[HOST_NAME_MAX] = '\0';
  return name;
}
