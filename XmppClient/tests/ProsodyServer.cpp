/*
 * Runs one prosody process for a test suite from a configuration written at start. The constructor
 * makes the component secret, then gives the daemon a prepare step that creates the data folder,
 * the certificates and the configuration before prosody is launched; the result is kept for Ok().
 * Register works through prosodyctl on that same configuration file, so it needs a constructor
 * that succeeded.
 */
#include "XmppClient/tests/ProsodyServer.h"

#include <sys/socket.h>

#include <random>

#include "tests/support/KivTestSupport.h"

namespace xmpptest {

namespace {

// Expand fills in {dir} and the two ports; {secret} is replaced separately and may stand here only
// once. Options below a VirtualHost or Component line apply to that host alone.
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
component_ports = { {port1} }
component_interfaces = { "127.0.0.1" }
component_stanza_size_limit = 2 * 1024 * 1024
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
Component "search.localhost"
  component_secret = "{secret}"
)";

std::string MakeCerts(const std::string& folder, const std::string& name) {
  return "/usr/bin/python3 " + kivtest::SourceDir() + "/tests/support/cs_double --make-certs " + folder +
         " --cn " + name + " >/dev/null 2>&1";
}

}  // namespace

ProsodyServer::ProsodyServer() {
  // The component's secret is made for this run.
  std::random_device random;
  for (int i = 0; i < 4; ++i) _secret += std::to_string(random());
  kivtest::Daemon::Options options;
  // The order counts: the first port becomes {port0} for clients, the second {port1} for
  // components, read back as Port() and Port(1).
  options.portTypes = {SOCK_STREAM, SOCK_STREAM};
  options.prepare = [this](kivtest::Daemon& d) {
    std::string config = d.Expand(kConfig);
    config.replace(config.find("{secret}"), 8, _secret);
    // The first step that fails stops the rest. Certificates already there are kept.
    return kivtest::RunCommand("mkdir -p " + d.Dir() + "/data") == 0 &&
           (kivtest::RunCommand("test -f " + d.Dir() + "/certs/server.pem") == 0 ||
            (kivtest::RunCommand(MakeCerts(d.Dir() + "/certs", "localhost")) == 0 &&
             kivtest::RunCommand(MakeCerts(d.Dir() + "/other", "localhost")) == 0)) &&
           kivtest::WriteFile(d.Dir() + "/prosody.cfg.lua", config);
  };
  _ok = _daemon.Start({"prosody", "-F", "--config", "{dir}/prosody.cfg.lua"}, kivtest::Daemon::PortAnswers(),
                      options);
}

bool ProsodyServer::Register(const std::string& user, const std::string& host, const std::string& password) {
  // The password is quoted for the shell and must not contain a single quote.
  return kivtest::RunCommand("prosodyctl --config " + Dir() + "/prosody.cfg.lua register " + user + " " + host +
                             " '" + password + "' >/dev/null 2>&1") == 0;
}

}  // namespace xmpptest
