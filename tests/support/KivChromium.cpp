/*
 * Keeps at most one chromium per Kind for the whole test binary and builds the shell commands that
 * use it. Get starts the browser through its Daemon and reads the DevTools address from the
 * output; Python and Dom then hand that address to scripts in an environment variable. The
 * instances are function-local statics, so a global test environment stops them before static
 * destruction begins.
 */
#include "tests/support/KivChromium.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/KivTestSupport.h"

namespace kivtest {

namespace {

constexpr char kListening[] = "DevTools listening on ";

std::unique_ptr<SharedChromium>& Instance(SharedChromium::Kind kind) {
  static std::unique_ptr<SharedChromium> instances[2];
  return instances[kind == SharedChromium::Kind::kDefault ? 0 : 1];
}

std::string BrowserScript() { return SourceDir() + "/tests/support/kiv_browser.py"; }

// Stops the chromium once the binary's tests are done, before the statics go.
class StopAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { SharedChromium::Stop(); }
};

}  // namespace

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens a new string: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

SharedChromium* SharedChromium::Get(Kind kind) {
  // The static's initializer runs once, so repeated calls register one environment; googletest
  // owns and deletes it.
  static const bool registered = (::testing::AddGlobalTestEnvironment(new StopAtEnd), true);
  (void)registered;
  std::unique_ptr<SharedChromium>& instance = Instance(kind);
  if (instance != nullptr && instance->_daemon.Running()) return instance.get();
  if (instance != nullptr) std::fprintf(stderr, "the shared chromium ended: started again\n");
  instance.reset(new SharedChromium(kind));
  if (!instance->Start()) {
    ADD_FAILURE() << "chromium did not start:\n" << instance->_daemon.Output();
    // The slot is emptied after a failed start, so the next Get tries again.
    instance.reset();
  }
  return instance.get();
}

void SharedChromium::Stop() {
  Instance(Kind::kDefault).reset();
  Instance(Kind::kWithoutXslt).reset();
}

bool SharedChromium::Start() {
  Daemon::Options options;
  options.portTypes = {};
  // Its first start on a loaded two-core machine takes 10 s and more.
  options.startTimeoutMs = 60000;
  std::vector<std::string> command = {"/usr/bin/python3", BrowserScript(), "chromium", "{dir}/profile"};
  if (_kind == Kind::kWithoutXslt) command.push_back("--disable-features=XSLT");
  if (!_daemon.Start(command, Daemon::OutputContains(kListening), options)) {
    return false;
  }
  const std::string output = _daemon.RunOutput();
  // sizeof counts the terminating NUL, hence the minus one: from is the first character of the
  // address.
  const size_t from = output.find(kListening) + sizeof kListening - 1;
  _devtools = output.substr(from, output.find_first_of(" \r\n", from) - from);
  return _devtools.rfind("ws://", 0) == 0;
}

std::string SharedChromium::Python() const {
  return "KIV_CHROMIUM_DEVTOOLS=" + ShellQuote(_devtools) + " /usr/bin/python3 ";
}

std::string SharedChromium::Dom(const std::string& url, const std::string& until) const {
  std::string dom;
  const int status = RunCommand(Python() + BrowserScript() + " dom " + ShellQuote(url) +
                                    (until.empty() ? "" : " " + ShellQuote(until)) + " 2>&1",
                                &dom);
  if (status != 0) {
    ADD_FAILURE() << "kiv_browser.py dom " << url << " failed (" << status << "):\n" << dom;
    return "";
  }
  return dom;
}

}  // namespace kivtest
