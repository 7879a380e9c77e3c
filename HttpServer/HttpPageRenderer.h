// The browse pages as HTML for browsers that ask for it: the page's XML document through
// the same XSLT stylesheet a browser would apply (libxslt), on the server. Each stylesheet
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

class HttpPageRenderer {
 public:
  // Documents above this are sent as XML, not transformed.
  static constexpr size_t kMaxDocumentBytes = 16u << 20;

  // Stylesheet parameters, each passed as a string (never evaluated as XPath).
  using Parameters = std::vector<std::pair<std::string, std::string>>;

  HttpPageRenderer();
  ~HttpPageRenderer();
  HttpPageRenderer(const HttpPageRenderer&) = delete;
  HttpPageRenderer& operator=(const HttpPageRenderer&) = delete;

  // document through folder/stylesheet into html. False (logged) when the document is too
  // large, the stylesheet cannot be loaded or the transform fails: the caller then sends
  // the XML.
  bool Render(const std::string& document, const std::string& folder, const std::string& stylesheet,
              const Parameters& parameters, std::string& html);

 private:
  struct Stylesheet;
  // The parsed stylesheet of that path (loaded at the first call); null when it failed.
  Stylesheet* Load(const std::string& folder, const std::string& stylesheet);

  KivMutex _mutex;
  // By path; a stylesheet that failed stays null so its error is logged once.
  std::map<std::string, Stylesheet*> _stylesheets KIV_GUARDED_BY(_mutex);
};
