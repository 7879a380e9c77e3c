// A parsed URL: scheme (lower-cased) and its id, host, port, percent-decoded path, raw query
// and fragment. Request handlers route on the path, whatever the scheme.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "HttpKit/KivHttp.h"

class KivUrl {
 public:
  KivUrl() = default;

  // Parses an absolute URL "scheme://host[:port][/path][?query][#fragment]". With an
  // expected id other than kKivUrlSchemeAny, the rest is parsed only when the scheme has that
  // id. kKivHttpSuccess or kKivHttpInvalidSyntax (the URL is then left empty).
  int Parse(std::string_view text, int expectedSchemeId = kKivUrlSchemeAny,
            uint16_t defaultPort = 80);
  // An origin-form target ("/path?query") on the given host and port, scheme "http".
  int SetFromTarget(std::string_view target, std::string_view host, uint16_t port);

  // The scheme of text up to its ":", lower-cased, and its id; kKivHttpInvalidSyntax when
  // there is no ":" or a character other than a letter, digit, "+", "-" or "." precedes it.
  static int ParseScheme(std::string_view text, std::string& scheme, int& schemeId,
                         size_t& afterColon);
  static int SchemeIdOf(std::string_view lowerScheme);

  // "%XY" to its byte; a "%" without two hex digits stays as it is.
  static std::string PercentDecode(std::string_view text);
  // Bytes outside 0x20..0x7E, "%" and " !\"#<>?[\\]^`{|}" as "%xy" (lower-case hex). With
  // forQuery, "?" stays; with keepPercent, a "%" already present stays.
  static std::string PercentEncode(std::string_view text, bool forQuery, bool keepPercent);

  bool IsValid() const { return _valid; }
  const std::string& GetScheme() const { return _scheme; }
  int GetSchemeId() const { return _schemeId; }
  const std::string& GetHost() const { return _host; }
  uint16_t GetPort() const { return _port; }
  const std::string& GetPath() const { return _path; }
  const std::string& GetQuery() const { return _query; }
  bool HasQuery() const { return _hasQuery; }
  const std::string& GetFragment() const { return _fragment; }

 private:
  void Clear();
  // Path, query and fragment of text from its first "/", "?" or "#".
  void SetPathQueryFragment(std::string_view rest);

  bool _valid = false;
  std::string _scheme;
  int _schemeId = kKivUrlSchemeAny;
  std::string _host;
  uint16_t _port = 0;
  std::string _path;
  std::string _query;
  bool _hasQuery = false;
  std::string _fragment;
};

// "host[:port]" of an authority or Host header: false when the host is empty or holds a byte
// other than a letter, digit, ".", "-", "_" (or a bracketed IPv6 form), or the port is not
// 1..65535. Without a port, defaultPort.
bool KivParseHostPort(std::string_view text, uint16_t defaultPort, std::string& host,
                      uint16_t& port);
