#include "HttpServer/HttpPageRenderer.h"

#include <libxml/parser.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"
#include "Xml/KivXmlSafeText.h"

struct HttpPageRenderer::Stylesheet {
  xsltStylesheetPtr parsed = nullptr;
  std::string folder;  // its folder, resolved: what its transforms may read
};

namespace {

// The folder a stylesheet being parsed on this thread may import from.
thread_local const std::string* t_loadingFolder = nullptr;
// libxslt's and libxml2's messages of this thread's current call.
thread_local std::string* t_messages = nullptr;

void CollectMessage(void*, const char* format, ...) {
  if (t_messages == nullptr || t_messages->size() > 2048) return;
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  t_messages->append(line);
}

// Inside folder (a resolved path) after resolving links and "..".
bool IsInside(const std::string& folder, const char* path) {
  char resolved[PATH_MAX];
  if (path == nullptr || realpath(path, resolved) == nullptr) return false;
  const std::string file(resolved);
  return file.size() > folder.size() + 1 && file.compare(0, folder.size(), folder) == 0 && file[folder.size()] == '/';
}

int CheckRead(xsltSecurityPrefsPtr, xsltTransformContextPtr context, const char* path) {
  const std::string* folder =
      context != nullptr ? static_cast<const std::string*>(context->_private) : t_loadingFolder;
  if (folder != nullptr && IsInside(*folder, path)) return 1;
  KIV_WARNING_LIMITED("Page renderer: reading <%s> refused",
                      KivEscapedForLog(path != nullptr ? path : "", 512).c_str());
  return 0;
}

// Network reads and every write are refused; files are read only inside the stylesheet's
// folder. Stylesheet imports are checked by the default preferences, transforms by the
// same object set on their context.
xsltSecurityPrefsPtr SecurityPrefs() {
  static xsltSecurityPrefsPtr prefs = [] {
    xmlInitParser();
    xsltInit();
    xsltSetGenericErrorFunc(nullptr, &CollectMessage);
    xsltSecurityPrefsPtr made = xsltNewSecurityPrefs();
    xsltSetSecurityPrefs(made, XSLT_SECPREF_READ_FILE, &CheckRead);
    xsltSetSecurityPrefs(made, XSLT_SECPREF_WRITE_FILE, &xsltSecurityForbid);
    xsltSetSecurityPrefs(made, XSLT_SECPREF_CREATE_DIRECTORY, &xsltSecurityForbid);
    xsltSetSecurityPrefs(made, XSLT_SECPREF_READ_NETWORK, &xsltSecurityForbid);
    xsltSetSecurityPrefs(made, XSLT_SECPREF_WRITE_NETWORK, &xsltSecurityForbid);
    xsltSetDefaultSecurityPrefs(made);
    return made;
  }();
  return prefs;
}

// This thread's libxml2 and libxslt messages go to messages while it lives.
class MessageScope {
 public:
  explicit MessageScope(std::string& messages) : _previous(t_messages) {
    t_messages = &messages;
    xmlSetGenericErrorFunc(nullptr, &CollectMessage);
  }
  ~MessageScope() {
    t_messages = _previous;
    xmlSetGenericErrorFunc(nullptr, nullptr);
  }
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;

 private:
  std::string* _previous;
};

struct DocFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};

const xmlChar* Chars(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

// The page's tree under doc as the parser would have made it of the tree's serialized text:
// the same safe text, cut at a NUL as the writer cuts it, and the line breaks and
// indentation between children as text of their own (stylesheets may count or copy them),
// each run between two elements one text node. As the parser does, names and runs of
// indentation are kept once in the document's dictionary rather than copied per node.
class TreeBuilder {
 public:
  TreeBuilder(xmlDocPtr doc, size_t maxElements) : _doc(doc), _elementsLeft(maxElements) {}

  // False when a node could not be made or the page has more elements than the budget.
  bool Add(xmlNodePtr parent, const KivXmlElement& element, int depth);
  bool Exceeded() const { return _exceeded; }

 private:
  // _run as the next child of parent (none when empty).
  bool AddRun(xmlNodePtr parent, bool blank);
  // A line break and the indentation of depth after _run.
  void AppendIndent(int depth) {
    _run.push_back('\n');
    _run.append(static_cast<size_t>(depth * KivXmlElement::kIndent), ' ');
  }

  xmlDocPtr _doc;
  size_t _elementsLeft;
  bool _exceeded = false;
  std::string _run;  // the text between two elements, reused
};

bool TreeBuilder::AddRun(xmlNodePtr parent, bool blank) {
  const size_t length = _run.size();
  if (length == 0) return true;
  xmlNodePtr node = nullptr;
  if (blank && _doc->dict != nullptr) {
    // Indentation only: the dictionary's copy, which freeing the node leaves alone.
    const xmlChar* shared = xmlDictLookup(_doc->dict, Chars(_run), static_cast<int>(length));
    if (shared == nullptr) return false;
    node = xmlNewDocText(_doc, nullptr);
    if (node != nullptr) node->content = const_cast<xmlChar*>(shared);
  } else {
    node = xmlNewDocTextLen(_doc, Chars(_run), static_cast<int>(length));
  }
  if (node == nullptr) return false;
  // Runs are separated by elements: nothing to merge with.
  if (xmlAddChild(parent, node) != nullptr) return true;
  xmlFreeNode(node);
  return false;
}

bool TreeBuilder::Add(xmlNodePtr parent, const KivXmlElement& element, int depth) {
  if (_elementsLeft == 0) {
    _exceeded = true;
    return false;
  }
  --_elementsLeft;
  xmlNodePtr node = xmlNewDocNode(_doc, nullptr, Chars(element.GetName()), nullptr);
  if (node == nullptr) return false;
  if (parent == nullptr) {
    xmlDocSetRootElement(_doc, node);
  } else if (xmlAddChild(parent, node) == nullptr) {
    xmlFreeNode(node);
    return false;
  }
  for (const auto& [name, value] : element.GetAttributes()) {
    _run.clear();
    KivXmlSafeText::Append(value, KivXmlSafeText::kNone, _run);
    if (xmlNewProp(node, Chars(name), Chars(_run)) == nullptr) return false;
  }
  _run.clear();
  KivXmlSafeText::Append(element.GetText(), KivXmlSafeText::kNone, _run);
  _run.resize(std::min(_run.size(), _run.find('\0')));
  const auto& children = element.GetChildren();
  if (children.empty()) return AddRun(node, false);
  bool blank = _run.empty();
  for (const auto& child : children) {
    AppendIndent(depth + 1);
    if (!AddRun(node, blank) || !Add(node, *child, depth + 1)) return false;
    _run.clear();
    blank = true;
  }
  AppendIndent(depth);
  return AddRun(node, true);
}

struct ContextFree {
  void operator()(xsltTransformContextPtr context) const { xsltFreeTransformContext(context); }
};

}  // namespace

HttpPageRenderer::HttpPageRenderer(size_t maxElements) : _maxElements(maxElements) {
  SecurityPrefs();
}

HttpPageRenderer::~HttpPageRenderer() {
  KivMutexLock lock(_mutex);
  for (auto& [path, stylesheet] : _stylesheets) {
    if (stylesheet != nullptr) xsltFreeStylesheet(stylesheet->parsed);
    delete stylesheet;
  }
}

HttpPageRenderer::Stylesheet* HttpPageRenderer::Load(const std::string& folder, const std::string& stylesheet) {
  const std::string path = folder + "/" + stylesheet;
  KivMutexLock lock(_mutex);
  const auto found = _stylesheets.find(path);
  if (found != _stylesheets.end()) return found->second;
  Stylesheet*& entry = _stylesheets[path];
  char resolved[PATH_MAX];
  if (stylesheet.find('/') != std::string::npos || realpath(folder.c_str(), resolved) == nullptr) {
    KIV_ERROR("Page renderer: no stylesheet <%s>", KivEscapedForLog(path, 512).c_str());
    // Looked for again next time: the web files may be put in place while the server runs.
    _stylesheets.erase(path);
    return nullptr;
  }
  auto loaded = std::make_unique<Stylesheet>();
  loaded->folder = resolved;
  std::string messages;
  {
    MessageScope scope(messages);
    t_loadingFolder = &loaded->folder;
    loaded->parsed = xsltParseStylesheetFile(reinterpret_cast<const xmlChar*>(path.c_str()));
    t_loadingFolder = nullptr;
  }
  if (loaded->parsed == nullptr) {
    KIV_ERROR("Page renderer: stylesheet <%s> not loaded: %s", KivEscapedForLog(path, 512).c_str(),
              KivEscapedForLog(messages, 1024).c_str());
    // A broken stylesheet stays refused; a missing one is looked for again.
    if (access(path.c_str(), F_OK) != 0) _stylesheets.erase(path);
    return nullptr;
  }
  entry = loaded.release();
  return entry;
}

bool HttpPageRenderer::Render(const KivXmlElement& root, const std::string& folder,
                              const std::string& stylesheet, const Parameters& parameters,
                              std::string& html) {
  html.clear();
  Stylesheet* style = Load(folder, stylesheet);
  if (style == nullptr) return false;

  std::string messages;
  MessageScope scope(messages);
  std::unique_ptr<xmlDoc, DocFree> doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  // Freed with the document.
  if (doc != nullptr) doc->dict = xmlDictCreate();
  TreeBuilder builder(doc.get(), _maxElements);
  if (doc == nullptr || !builder.Add(nullptr, root, 0)) {
    if (builder.Exceeded()) {
      KIV_WARNING("Page renderer: a page of more than %zu elements is sent as XML", _maxElements);
    } else {
      KIV_ERROR("Page renderer: page not built: %s", KivEscapedForLog(messages, 1024).c_str());
    }
    return false;
  }
  // What the parser of the page's text set: its encoding and the base of relative reads.
  doc->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
  doc->URL = xmlStrdup(reinterpret_cast<const xmlChar*>("page.xml"));
  std::unique_ptr<xsltTransformContext, ContextFree> context(xsltNewTransformContext(style->parsed, doc.get()));
  if (context == nullptr) {
    KIV_ERROR("Page renderer: no transform context");
    return false;
  }
  context->_private = &style->folder;
  xsltSetCtxtSecurityPrefs(SecurityPrefs(), context.get());
  xsltSetCtxtParseOptions(context.get(), XML_PARSE_NONET | XML_PARSE_NOCDATA);
  xsltSetTransformErrorFunc(context.get(), nullptr, &CollectMessage);
  for (const auto& [name, value] : parameters) {
    // Outside text (a search term) made fit for the tree: invalid UTF-8 and control bytes.
    std::string safe;
    KivXmlSafeText::Append(value, KivXmlSafeText::kNone, safe);
    if (xsltQuoteOneUserParam(context.get(), reinterpret_cast<const xmlChar*>(name.c_str()),
                              reinterpret_cast<const xmlChar*>(safe.c_str())) != 0) {
      KIV_ERROR("Page renderer: parameter <%s> not set", KivEscapedForLog(name, 64).c_str());
      return false;
    }
  }
  std::unique_ptr<xmlDoc, DocFree> result(
      xsltApplyStylesheetUser(style->parsed, doc.get(), nullptr, nullptr, nullptr, context.get()));
  if (result == nullptr || context->state != XSLT_STATE_OK) {
    KIV_ERROR("Page renderer: <%s> failed: %s", KivEscapedForLog(stylesheet, 128).c_str(),
              KivEscapedForLog(messages, 1024).c_str());
    return false;
  }
  xmlChar* text = nullptr;
  int length = 0;
  if (xsltSaveResultToString(&text, &length, result.get(), style->parsed) != 0 || text == nullptr) {
    KIV_ERROR("Page renderer: <%s> result not written", KivEscapedForLog(stylesheet, 128).c_str());
    if (text != nullptr) xmlFree(text);
    return false;
  }
  html.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  xmlFree(text);
  return true;
}
