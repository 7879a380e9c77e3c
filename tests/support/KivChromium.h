// One headless chromium for a test binary's browser cases, driven over DevTools by
// tests/support/kiv_browser.py. A chromium start costs seconds on a loaded machine; each
// script run instead opens a browsing context of its own in this one (no cookies, cache or
// storage shared with the other runs) and disposes of it when done.
#pragma once

#include <string>

#include "tests/support/KivDaemon.h"

namespace kivtest {

// Text single-quoted for the shell.
std::string ShellQuote(const std::string& text);

class SharedChromium {
 public:
  enum class Kind {
    kDefault,       // chromium as installed, its default flags
    kWithoutXslt,   // --disable-features=XSLT: a browser that runs no XSLT
  };

  // Started at the first call (again if it died), stopped after the binary's last test.
  // Null, with a test failure giving chromium's output, when it does not start.
  static SharedChromium* Get(Kind kind = Kind::kDefault);
  // Stops both now (the next Get starts another).
  static void Stop();

  // The start of a command line running a python script whose kiv_browser.Browser uses this
  // chromium: "KIV_CHROMIUM_DEVTOOLS=<address> /usr/bin/python3 ".
  std::string Python() const;
  // Its browser WebSocket address (kiv_browser.Browser's devtools argument).
  const std::string& Address() const { return _devtools; }
  // The page's DOM once its load event fired and, when `until` is given, once it holds that
  // text (10 s at most); empty, with a test failure, when the page cannot be read.
  std::string Dom(const std::string& url, const std::string& until = "") const;

 private:
  explicit SharedChromium(Kind kind) : _kind(kind) {}
  bool Start();

  const Kind _kind;

  Daemon _daemon{"chromium"};
  std::string _devtools;
};

}  // namespace kivtest
