// The browse pages as HTML for browsers that ask for it: the page's element tree, made into
// a libxml2 document node for node (never written out as text and parsed again), through
// the same XSLT stylesheet a browser would apply to its XML (libxslt), on the server; the
// HTML is the same a browser or xsltproc makes of the page's text. Each stylesheet
// is parsed once and kept; a parsed stylesheet is read-only, so any number of connection
// threads apply it at once, each with a transform context of its own. A stylesheet and what
// it imports or reads with document() must lie in its own folder; nothing is written and
// nothing is fetched from the network.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class KivXmlElement;

class HttpPageRenderer {
 public:
  // Pages of more elements are sent as XML, not transformed.
  static constexpr size_t kMaxElements = 1u << 20;

  // Stylesheet parameters, each passed as a string (never evaluated as XPath).
  using Parameters = std::vector<std::pair<std::string, std::string>>;

  explicit HttpPageRenderer(size_t maxElements = kMaxElements);
  ~HttpPageRenderer();
  HttpPageRenderer(const HttpPageRenderer&) = delete;
  HttpPageRenderer& operator=(const HttpPageRenderer&) = delete;

  // The page under root through folder/stylesheet into html. False (logged) when the page
  // is too large, the stylesheet cannot be loaded or the transform fails: the caller then
  // sends the XML.
  bool Render(const KivXmlElement& root, const std::string& folder, const std::string& stylesheet,
              const Parameters& parameters, std::string& html);

 private:
  struct Stylesheet;
  // The parsed stylesheet of that path (loaded at the first call); null when it failed.
  Stylesheet* Load(const std::string& folder, const std::string& stylesheet);

  const size_t _maxElements;
  KivMutex _mutex;
  // By path; a stylesheet that failed stays null so its error is logged once.
  std::map<std::string, Stylesheet*> _stylesheets KIV_GUARDED_BY(_mutex);
};
