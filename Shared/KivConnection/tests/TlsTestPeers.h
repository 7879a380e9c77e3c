// Real TLS peers for the connection tests: a test CA and server certificates made once per
// test binary by the openssl command, openssl s_server and a socat TLS echo on free ports.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "tests/support/KivDaemon.h"

namespace tlstest {

// Certificates: "cs" (CN cs.test), "upper" (CN CS.Test), "other" (CN other.test), all of
// the test CA; "foreign" (CN cs.test) of a second CA.
const std::string& CertificateDir();  // empty when they could not be made
std::string CaFile();
std::string CertFile(const std::string& name);
std::string KeyFile(const std::string& name);

// openssl s_server with the named certificate, answering HTTP-style (-www) so it never
// reads its standard input; ready at "ACCEPT".
bool StartSServer(kivtest::Daemon& server, const std::string& certificate,
                  const std::vector<std::string>& extra = {});
// socat on address:Port(): each TLS connection echoes what it receives.
bool StartTlsEcho(kivtest::Daemon& echo, const std::string& certificate = "cs",
                  const std::string& address = "127.0.0.1");

// A new TCP socket.
int NewSocket();

}  // namespace tlstest
