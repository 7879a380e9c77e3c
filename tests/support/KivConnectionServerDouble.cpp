/*
 * Runs the Python double as a child process and talks to it over a Unix socket, one JSON line each
 * way per connection. Start has to succeed first: it makes the certificates when TLS is on,
 * launches the double and takes both ports from the READY line. WritePeerFolder puts those ports
 * into a peer's config.xml, while SetPolicy and WaitFor build requests and send them through
 * Control. The certificates and the control socket live in the Daemon's own folder.
 */
#include "tests/support/KivConnectionServerDouble.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Shared/KivBase/KivPort.h"

namespace kivtest {

namespace {

// Writes the whole request and reads one line within the time-out.
std::string ControlExchange(const std::string& path, const std::string& request,
                            int timeoutMs) {
  sockaddr_un address{};
  // sun_path must also hold the terminating NUL. On Linux it has 108 bytes, so a path of 107
  // characters fits and one of 108 is refused.
  if (path.size() >= sizeof(address.sun_path)) return "";
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string line = request + "\n";
    size_t sent = 0;
    // send may take only part of the line, so the loop goes on from sent. MSG_NOSIGNAL makes a
    // closed peer an error instead of a SIGPIPE that would end the test binary.
    while (sent < line.size()) {
      const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    const uint32_t start = kiv_get_time_ms();
    while (sent == line.size() && answer.find('\n') == std::string::npos) {
      // The time-out covers the whole answer, not each recv: with 10000 ms given and 4000 gone,
      // poll waits 6000 at most.
      const int left = timeoutMs - static_cast<int>(kiv_get_time_ms() - start);
      pollfd ready{fd, POLLIN, 0};
      if (left <= 0 || poll(&ready, 1, left) <= 0) break;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t end = answer.find('\n');
  // Text without a line end is an incomplete answer and counts as a failure.
  return end == std::string::npos ? "" : answer.substr(0, end);
}

// Compares the exact text, including the space after the colon, so it relies on how the double
// formats its JSON.
bool IsOk(const std::string& answer) { return answer.find("\"ok\": true") != std::string::npos; }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

ConnectionServerDouble::ConnectionServerDouble() : _daemon("cs_double") {}

ConnectionServerDouble::~ConnectionServerDouble() { Stop(); }

std::string ConnectionServerDouble::ScriptPath() {
  return SourceDir() + "/tests/support/cs_double";
}

bool ConnectionServerDouble::Start(Options options) {
  _options = std::move(options);
  const std::string certs = _daemon.Dir() + "/certs";
  _caFile = certs + "/LumivastMediaRootCA.pem";
  _controlPath = _daemon.Dir() + "/control";
  std::string made;
  if (_options.useTls &&
      RunCommand("python3 -B " + Quoted(ScriptPath()) + " --make-certs " + Quoted(certs) +
                     " --cn " + Quoted(_options.commonName) + " 2>&1",
                 &made) != 0) {
    fprintf(stderr, "cs_double --make-certs failed: %s\n", made.c_str());
    return false;
  }
  std::vector<std::string> argv = {"python3", "-B", ScriptPath(), "--control", _controlPath,
                                   "--address", _options.address};
  // Put in front, ip becomes the program that the Daemon runs. The control socket is still
  // reachable from the test's namespace, because a Unix socket with a path is found through the
  // file system.
  if (!_options.netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", _options.netns});
  if (_options.useTls) {
    argv.insert(argv.end(), {"--certs", certs});
  } else {
    argv.push_back("--no-tls");
  }
  if (!_options.tls.empty()) argv.insert(argv.end(), {"--tls", _options.tls});
  if (_options.tlsTickets > 0) {
    argv.insert(argv.end(), {"--tls-tickets", std::to_string(_options.tlsTickets)});
  }
  Daemon::Options daemonOptions;
  // The double reports its own ports in the READY line, so the Daemon chooses none.
  daemonOptions.portTypes = {};
  if (!_daemon.Start(argv, Daemon::OutputContains("READY "), daemonOptions)) return false;
  const std::string output = _daemon.RunOutput();
  const size_t ready = output.find("READY ");
  if (ready == std::string::npos ||
      sscanf(output.c_str() + ready, "READY tcp=%d udp=%d", &_tcpPort, &_udpPort) != 2) {
    fprintf(stderr, "cs_double: no READY line in: %s\n", output.c_str());
    _daemon.Stop();
    return false;
  }
  return true;
}

int ConnectionServerDouble::Stop() { return _daemon.Stop(); }

bool ConnectionServerDouble::WritePeerFolder(const std::string& folder) const {
  // Zero until a Start has read the READY line, so a call before that writes nothing.
  if (_tcpPort == 0) return false;
  if (_options.useTls && !WriteFile(folder + "/LumivastMediaRootCA.pem", ReadFile(_caFile))) {
    return false;
  }
  const std::string config =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ConfigXml><CommonConfig>"
      "<StunServer><Name1>" + _options.stunName1 + "</Name1><Name2>" + _options.stunName2 +
      "</Name2><Port1>" + std::to_string(_options.stunPort1) + "</Port1><Port2>" +
      std::to_string(_options.stunPort2) + "</Port2></StunServer>"
      "<ConnectionServer><Name>" + _options.commonName + "</Name><UdpPort>" +
      std::to_string(_udpPort) + "</UdpPort><TcpPort>" + std::to_string(_tcpPort) +
      "</TcpPort></ConnectionServer></CommonConfig></ConfigXml>\n";
  return WriteFile(folder + "/config.xml", config);
}

std::string ConnectionServerDouble::Control(const std::string& request, int timeoutMs) {
  return ControlExchange(_controlPath, request, timeoutMs);
}

bool ConnectionServerDouble::SetPolicy(const std::string& members) {
  const std::string answer = Control("{\"cmd\": \"policy\", " + members + "}");
  if (!IsOk(answer)) fprintf(stderr, "cs_double policy refused: %s\n", answer.c_str());
  return IsOk(answer);
}

bool ConnectionServerDouble::WaitFor(const std::string& name, int timeoutMs, std::string* event,
                                     const std::string& match, int after) {
  const std::string request = "{\"cmd\": \"wait\", \"event\": \"" + name + "\", \"match\": {" +
                              match + "}, \"after\": " + std::to_string(after) +
                              ", \"timeout\": " + std::to_string(timeoutMs / 1000.0) + "}";
  // This side waits 5 s longer than the double, so the double's own answer to an expired wait can
  // still arrive: 2500 ms there is 7500 ms here.
  const std::string answer = Control(request, timeoutMs + 5000);
  // Filled in on failure too, so the caller can print what came back.
  if (event) *event = answer;
  return IsOk(answer);
}

}  // namespace kivtest
