// Whether a request names this machine. A page of another site can point its own name at a
// local address (DNS rebinding) and then read the local servers as that site; the names such
// a request carries are not ours, so the server refuses it.
#pragma once

#include <string>
#include <string_view>

#include "HttpKit/KivHttpHeaders.h"

// True for an IP literal (dotted IPv4 as inet_pton reads it, or bracketed IPv6),
// "localhost", the machine's name or that name + ".local" (DNS-SD players), in any case.
// host carries no port.
bool KivHttpIsLocalHostName(std::string_view host, std::string_view machineName);

// The check of one request: the host of an absolute target (absoluteUrlHost, when
// absoluteTarget), else that of every Host field ("host[:port]"). A request without Host
// passes; an empty Host names nothing and passes too; an unparsable one fails.
bool KivHttpRequestNamesThisMachine(bool absoluteTarget, std::string_view absoluteUrlHost,
                                    const KivHttpHeaders& headers, std::string_view machineName);

// The machine's host name (gethostname); empty when it cannot be read.
std::string KivHttpMachineName();
