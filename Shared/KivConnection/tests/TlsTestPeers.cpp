/*
 * Generates the test certificates with the openssl command on first need and starts the TLS
 * servers that use them. Both start functions ask CertificateDir() first and return false when it
 * is empty.
 */
#include "Shared/KivConnection/tests/TlsTestPeers.h"

#include <memory>

#include "Shared/KivOpt/SocketUtils.h"
#include "tests/support/KivTestSupport.h"

namespace tlstest {

namespace {

// set -e ends the script at the first failing command, so its exit status covers every step. leaf
// takes a file name, a common name and the signing CA. foreign repeats the name cs.test under ca2,
// which clients given ca.pem do not trust.
constexpr const char* kMakeCertificates = R"(set -e
cd "$1"
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
         -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2"; }
leaf() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
           -keyout "$1.key" -out "$1.csr" -subj "/CN=$2"
         openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial \
           -out "$1.pem" -days 2; }
ca ca "Lumivast Test CA"
ca ca2 "Other Test CA"
leaf cs cs.test ca
leaf upper CS.Test ca
leaf other other.test ca
leaf foreign cs.test ca2
)";

struct Certificates {
  kivtest::TempDir dir;
  std::string path;
  Certificates() {
    const std::string script = dir.File("make.sh");
    // path is set only after the script has succeeded, so an empty path means failure.
    if (kivtest::WriteFile(script, kMakeCertificates) &&
        kivtest::RunCommand("sh '" + script + "' '" + dir.Path() + "' >/dev/null 2>&1") == 0) {
      path = dir.Path();
    }
  }
};

}  // namespace

const std::string& CertificateDir() {
  // Made once per process, even when threads ask together; a failed attempt is not repeated.
  static Certificates certificates;
  return certificates.path;
}

std::string CaFile() { return CertificateDir() + "/ca.pem"; }
std::string CertFile(const std::string& name) { return CertificateDir() + "/" + name + ".pem"; }
std::string KeyFile(const std::string& name) { return CertificateDir() + "/" + name + ".key"; }

bool StartSServer(kivtest::Daemon& server, const std::string& certificate,
                  const std::vector<std::string>& extra) {
  if (CertificateDir().empty()) return false;
  // With -www the server answers HTTP requests and sends no application data unasked, so a client
  // that only reads runs into its time-out.
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port0}",
                                   "-cert", CertFile(certificate), "-key", KeyFile(certificate),
                                   "-www"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return server.Start(argv, kivtest::Daemon::OutputContains("ACCEPT"));
}

bool StartTlsEcho(kivtest::Daemon& echo, const std::string& certificate,
                  const std::string& address) {
  if (CertificateDir().empty()) return false;
  // fork gives each client a process of its own, so several can be connected at once, and cat
  // sends back what it gets. The doubled -d makes socat print the notice that Start waits for.
  return echo.Start({"socat", "-d", "-d",
                     "OPENSSL-LISTEN:{port0},bind=" + address + ",reuseaddr,fork,cert=" +
                         CertFile(certificate) + ",key=" + KeyFile(certificate) + ",verify=0",
                     "EXEC:cat"},
                    kivtest::Daemon::OutputContains("listening on"));
}

int NewSocket() { return SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

}  // namespace tlstest
