/*
 * Drives a Python control point in a network namespace: commands go in as single lines of JSON
 * through a FIFO, and answers and events are picked out of the text it prints. Start must succeed
 * before a command can be sent, since it creates and opens the FIFO. Each command carries a fresh
 * tag, and the caller polls the output until a complete line with that tag appears. Device and
 * event lookups scan the whole output again each time, so something printed before the call still
 * counts.
 */
#include "UPnPKit/tests/UpnpProbe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace kivtest {

namespace {

// The lines of the output that are JSON objects, read.
std::vector<Json::Value> ReadLines(const std::string& output) {
  std::vector<Json::Value> lines;
  std::istringstream stream(output);
  std::string line;
  Json::CharReaderBuilder builder;
  while (std::getline(stream, line)) {
    // Other output, such as warnings from Python, is passed over. A line that is only half written
    // fails to parse and is dropped, and a later look reads it whole.
    if (line.empty() || line[0] != '{') continue;
    Json::Value value;
    std::string errors;
    std::istringstream text(line);
    if (Json::parseFromStream(builder, text, &value, &errors)) lines.push_back(std::move(value));
  }
  return lines;
}

}  // namespace

bool UpnpHosts::Up(bool secondNetwork) {
  if (!_hosts.Up({std::string(kA) + "/24"}, {std::string(kB) + "/24"})) return false;
  if (!secondNetwork) return true;
  // Each end of the second link is created straight inside its own namespace, so neither has to be
  // moved there afterwards.
  if (RunCommand("ip link add kA2 netns " + A() + " type veth peer name kB2 netns " + B() + " 2>&1") != 0) {
    return false;
  }
  // The chain stops at the first command that fails. Both ends have to be brought up, as a veth
  // link carries nothing while its peer is down.
  return _hosts.A().Run(std::string("ip addr add ") + kSecondA + "/24 dev kA2") == 0 &&
         _hosts.A().Run("ip link set kA2 up") == 0 &&
         _hosts.B().Run(std::string("ip addr add ") + kSecondB + "/24 dev kB2") == 0 &&
         _hosts.B().Run("ip link set kB2 up") == 0;
}

UpnpProbe::~UpnpProbe() { Stop(); }

int UpnpProbe::Stop() {
  const int status = _daemon.Stop();
  if (_commands >= 0) close(_commands);
  // The destructor calls Stop again after an explicit one. Without the reset it would close the
  // same number twice, by then perhaps another file's descriptor.
  _commands = -1;
  return status;
}

bool UpnpProbe::Start(const std::string& netns, const std::string& interface,
                      const std::vector<std::string>& extra) {
  const std::string fifo = _daemon.Dir() + "/commands";
  // An existing path makes mkfifo fail, so Start gives up rather than share a FIFO that is already
  // there.
  if (mkfifo(fifo.c_str(), 0600) != 0) return false;
  // Read and write: opening never blocks, and the probe's end never sees the file end.
  _commands = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (_commands < 0) return false;
  // The child gets the FIFO by its path and opens it itself, because the descriptor above is
  // closed on exec.
  std::vector<std::string> argv = {"ip", "netns", "exec", netns, "/usr/bin/python3",
                                   SourceDir() + "/UPnPKit/tests/upnp_probe.py", "--interface", interface,
                                   "--commands", fifo};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The text is matched literally, including the blank after the colon, so the probe has to print
  // its JSON in that form.
  return _daemon.Start(argv, Daemon::OutputContains("\"event\": \"ready\""), Daemon::Options{{}, nullptr, 20000});
}

bool UpnpProbe::WaitForDevice(const std::string& nameOrUdn, int timeoutMs,
                              const std::function<void()>& eachLook) {
  return WaitUntil(
      [&] {
        // This runs before the output is read, so whatever it sets off can already show in the
        // same look.
        if (eachLook) eachLook();
        for (const Json::Value& device : Events("device")) {
          if (device["name"].asString() == nameOrUdn || device["udn"].asString() == nameOrUdn) return true;
        }
        return false;
      },
      timeoutMs);
}

bool UpnpProbe::SubscribeTaken(const std::string& nameOrUdn, const std::function<uint64_t()>& delivered,
                               const std::function<void()>& eachLook) {
  // The count is taken before subscribing. If it stood at 3, the initial event makes it 4 and the
  // wait ends; read afterwards it might already be 4, and the wait would be for a fifth that need
  // not come.
  const uint64_t before = delivered();
  // A failed Call returns null, whose "ok" is not true either, so both kinds of failure end here.
  if (Call({{"do", "subscribe"}, {"device", nameOrUdn}})["ok"] != true) return false;
  // The initial event has left once GUPnP answered it; whether it took it shows once the
  // probe has run what GUPnP queued.
  if (!WaitUntil([&] {
        if (eachLook) eachLook();
        return delivered() > before;
      })) {
    ADD_FAILURE() << "no initial event delivered to the probe";
    return false;
  }
  // Delivery alone does not prove that the callbacks ran. The settle answer reports how many
  // notifications got through, and zero means the event was dropped.
  const Json::Value settled = Call({{"do", "settle"}, {"device", nameOrUdn}});
  if (settled["ok"] != true) return false;
  if (settled["notified"].asInt() > 0) return true;
  ADD_FAILURE() << "GUPnP dropped the initial event";
  return false;
}

std::vector<Json::Value> UpnpProbe::Events(const std::string& event) const {
  std::vector<Json::Value> found;
  for (Json::Value& line : ReadLines(_daemon.RunOutput())) {
    if (line["event"].asString() == event) found.push_back(std::move(line));
  }
  return found;
}

Json::Value UpnpProbe::Call(Fields fields, int timeoutMs) {
  Json::Value command(Json::objectValue);
  for (const auto& [name, value] : fields) command[name] = value;
  return Call(command, timeoutMs);
}

Json::Value UpnpProbe::Call(const Json::Value& command, int timeoutMs) {
  // The caller's value is const, so the tag goes into a copy, replacing a tag that the caller may
  // have set.
  Json::Value tagged = command;
  const std::string tag = "c" + std::to_string(++_nextTag);
  tagged["tag"] = tag;
  Json::StreamWriterBuilder writer;
  // An empty indentation keeps the JSON on one line, so the newline added below is the only one
  // and marks the end of the command.
  writer["indentation"] = "";
  const std::string line = Json::writeString(writer, tagged) + "\n";
  if (_commands < 0 || write(_commands, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "the probe takes no command: " << line;
    return Json::Value();
  }
  // The closing quote belongs to the match: without it, looking for c1 would also find c12.
  const std::string marker = "\"tag\": \"" + tag + "\"";
  Json::Value answer;
  const bool answered = WaitUntil(
      [&] {
        const std::string output = _daemon.RunOutput();
        const size_t at = output.find(marker);
        if (at == std::string::npos) return false;
        const size_t start = output.rfind('\n', at) + 1;  // npos + 1 is 0
        const size_t end = output.find('\n', at);
        if (end == std::string::npos) return false;  // still being written
        const std::vector<Json::Value> read = ReadLines(output.substr(start, end - start));
        // An unreadable line leaves the answer null but still ends the wait, so the failure is
        // reported at once and not after the full time-out.
        if (!read.empty()) answer = read[0];
        return true;
      },
      timeoutMs);
  if (!answered || answer.isNull()) {
    // Only the last 2000 characters are shown. The comparison guards the unsigned subtraction: for
    // 500 characters it would wrap to a huge offset and substr would throw.
    ADD_FAILURE() << "no answer to " << line << Output().substr(Output().size() > 2000 ? Output().size() - 2000 : 0);
    return Json::Value();
  }
  return answer;
}

}  // namespace kivtest
