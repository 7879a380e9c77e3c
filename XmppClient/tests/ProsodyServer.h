// prosody (Debian's XMPP server) for a test suite: certificates for "localhost" from the
// connection-server double's maker, a second CA that signed nothing of it, and three hosts:
// "localhost", "blocked.localhost" (registration refused from 127.0.0.1) and
// "throttled.localhost" (one registration an hour from an address, none exempt); and a
// component port for "search.localhost", whose secret is made at start.
#pragma once

#include <memory>
#include <string>

#include "tests/support/KivDaemon.h"

namespace xmpptest {

class ProsodyServer {
 public:
  // Starts it; Ok() tells whether it runs (the output is in Output()).
  ProsodyServer();
  bool Ok() const { return _ok; }
  int Port() const { return _daemon.Port(); }
  int ComponentPort() const { return _daemon.Port(1); }
  const std::string& ComponentSecret() const { return _secret; }
  std::string Output() const { return _daemon.Output(); }
  // The CA of the server's certificate, and one that signed nothing of it.
  std::string CaFile() const { return _daemon.Dir() + "/certs/LumivastMediaRootCA.pem"; }
  std::string OtherCaFile() const { return _daemon.Dir() + "/other/LumivastMediaRootCA.pem"; }
  // prosodyctl on this server's configuration: true when the account was made.
  bool Register(const std::string& user, const std::string& host, const std::string& password);
  const std::string& Dir() const { return _daemon.Dir(); }

 private:
  kivtest::Daemon _daemon{"prosody"};
  bool _ok = false;
  std::string _secret;
};

}  // namespace xmpptest
