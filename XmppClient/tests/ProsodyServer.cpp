#include "XmppClient/tests/ProsodyServer.h"

#include "tests/support/KivTestSupport.h"

namespace xmpptest {

namespace {

constexpr char kConfig[] = R"(-- written by the test
run_as_root = true
daemonize = false
pidfile = "{dir}/prosody.pid"
data_path = "{dir}/data"
log = { { levels = { min = "info" }, to = "console" } }
modules_enabled = { "roster"; "saslauth"; "tls"; "register"; "vcard"; "disco" }
modules_disabled = { "s2s"; "http"; "posix" }
c2s_ports = { {port0} }
c2s_interfaces = { "127.0.0.1" }
c2s_direct_tls_ports = {}
legacy_ssl_ports = {}
s2s_ports = {}
component_ports = {}
http_ports = {}
https_ports = {}
authentication = "internal_hashed"
allow_registration = true
c2s_require_encryption = true
ssl = { key = "{dir}/certs/server.key"; certificate = "{dir}/certs/server.pem" }
VirtualHost "localhost"
VirtualHost "blocked.localhost"
  registration_blocklist = { "127.0.0.1" }
VirtualHost "throttled.localhost"
  min_seconds_between_registrations = 3600
  registration_allowlist = {}
)";

std::string MakeCerts(const std::string& folder, const std::string& name) {
  return "/usr/bin/python3 " + kivtest::SourceDir() + "/tests/support/cs_double --make-certs " + folder +
         " --cn " + name + " >/dev/null 2>&1";
}

}  // namespace

ProsodyServer::ProsodyServer() {
  kivtest::Daemon::Options options;
  options.prepare = [](kivtest::Daemon& d) {
    return kivtest::RunCommand("mkdir -p " + d.Dir() + "/data") == 0 &&
           (kivtest::RunCommand("test -f " + d.Dir() + "/certs/server.pem") == 0 ||
            (kivtest::RunCommand(MakeCerts(d.Dir() + "/certs", "localhost")) == 0 &&
             kivtest::RunCommand(MakeCerts(d.Dir() + "/other", "localhost")) == 0)) &&
           kivtest::WriteFile(d.Dir() + "/prosody.cfg.lua", d.Expand(kConfig));
  };
  _ok = _daemon.Start({"prosody", "-F", "--config", "{dir}/prosody.cfg.lua"}, kivtest::Daemon::PortAnswers(),
                      options);
}

bool ProsodyServer::Register(const std::string& user, const std::string& host, const std::string& password) {
  return kivtest::RunCommand("prosodyctl --config " + Dir() + "/prosody.cfg.lua register " + user + " " + host +
                             " '" + password + "' >/dev/null 2>&1") == 0;
}

}  // namespace xmpptest
