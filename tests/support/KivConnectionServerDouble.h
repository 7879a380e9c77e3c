// The connection-server double (tests/support/cs_double, Python) as a test fixture: started
// with a fresh test CA and server name on free loopback ports, driven through its control
// socket (policies, event waits), stopped with its process group at scope end, also when the
// test fails.
//
//   kivtest::ConnectionServerDouble cs;
//   ASSERT_TRUE(cs.Start());
//   ASSERT_TRUE(cs.WritePeerFolder(peer.Path()));
//   ASSERT_TRUE(cs.SetPolicy(R"("transport": 2)"));
//   ... the peer registers ...
//   ASSERT_TRUE(cs.WaitFor("registration", 10000));
#pragma once

#include <string>

#include "tests/support/KivDaemon.h"

namespace kivtest {

class ConnectionServerDouble {
 public:
  struct Options {
    std::string commonName = "cs.test";  // the peers' ConnectionServer/Name
    std::string tls;                     // "", "1.2" or "1.3"
    int tlsTickets = 0;                  // TLS 1.3 tickets after each handshake
    bool useTls = true;
    // Written into config.xml by WritePeerFolder; the STUN servers are not started here.
    std::string stunName1 = "127.0.0.1";
    std::string stunName2 = "127.0.0.2";
    int stunPort1 = 3478;
    int stunPort2 = 3478;
    // Where the double listens, and the network namespace it runs in ("" for the test's).
    std::string address = "127.0.0.1";
    std::string netns;
  };

  ConnectionServerDouble();
  ~ConnectionServerDouble();
  ConnectionServerDouble(const ConnectionServerDouble&) = delete;
  ConnectionServerDouble& operator=(const ConnectionServerDouble&) = delete;

  // Makes the CA and the server certificate, starts the double and reads its READY line.
  bool Start(Options options);
  bool Start() { return Start(Options()); }
  // SIGTERM, SIGKILL after a bound; the exit status as Daemon::Stop.
  int Stop();

  // Writes "LumivastMediaRootCA.pem" and a config.xml naming the double (ConnectionServer
  // Name, TcpPort, UdpPort) and the STUN servers of the options into the folder.
  bool WritePeerFolder(const std::string& folder) const;

  // One JSON request line to the control socket; the answer line ("" on failure).
  std::string Control(const std::string& request, int timeoutMs = 10000);
  // Policy members as JSON object members, e.g. "\"transport\": 2, \"keySize\": 16".
  bool SetPolicy(const std::string& members);
  // Waits for an event of that name whose fields equal those of match (JSON object members,
  // may be empty) and whose seq is above after; the event's JSON line into *event.
  bool WaitFor(const std::string& name, int timeoutMs, std::string* event = nullptr,
               const std::string& match = "", int after = 0);

  int TcpPort() const { return _tcpPort; }
  int UdpPort() const { return _udpPort; }
  const std::string& CaFile() const { return _caFile; }
  const std::string& CommonName() const { return _options.commonName; }
  const std::string& ControlPath() const { return _controlPath; }
  std::string Output() const { return _daemon.Output(); }
  pid_t Pid() const { return _daemon.Pid(); }

  // The script's folder (python3 runs it as a package).
  static std::string ScriptPath();

 private:
  Daemon _daemon;
  Options _options;
  std::string _caFile;
  std::string _controlPath;
  int _tcpPort = 0;
  int _udpPort = 0;
};

}  // namespace kivtest
