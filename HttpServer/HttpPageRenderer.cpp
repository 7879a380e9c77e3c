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
  KIV_WARNING("Page renderer: reading <%s> refused", KivEscapedForLog(path != nullptr ? path : "", 512).c_str());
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

// element under parent (the document itself for the root) as the parser would have made it
// of element's serialized text: the same safe text, cut at a NUL as the writer cuts it, and
// the line breaks and indentation between children as text of their own (stylesheets may
// count or copy them). False when a node could not be made or the page has more elements
// than the budget.
struct TreeBudget {
  size_t elementsLeft;
  bool exceeded = false;
};
bool AddElement(xmlDocPtr doc, xmlNodePtr parent, const KivXmlElement& element, int depth,
                TreeBudget& budget) {
  if (budget.elementsLeft == 0) {
    budget.exceeded = true;
    return false;
  }
  --budget.elementsLeft;
  xmlNodePtr node = xmlNewDocNode(doc, nullptr, Chars(element.GetName()), nullptr);
  if (node == nullptr) return false;
  if (parent == nullptr) {
    xmlDocSetRootElement(doc, node);
  } else {
    if (xmlAddChild(parent, node) == nullptr) {
      xmlFreeNode(node);
      return false;
    }
  }
  for (const auto& [name, value] : element.GetAttributes()) {
    if (xmlNewProp(node, Chars(name), Chars(KivXmlElement::MakeXmlSafe(value))) == nullptr)
      return false;
  }
  // Adjacent text is merged by xmlAddChild, as the parser merges it.
  const auto addText = [&](const std::string& text) {
    if (text.empty() || text[0] == '\0') return true;
    xmlNodePtr textNode = xmlNewDocText(doc, Chars(text));
    if (textNode == nullptr) return false;
    // A merged node is freed by the call; one not added is freed here.
    if (xmlAddChild(node, textNode) != nullptr) return true;
    xmlFreeNode(textNode);
    return false;
  };
  if (!addText(KivXmlElement::MakeXmlSafe(element.GetText()))) return false;
  const auto& children = element.GetChildren();
  for (const auto& child : children) {
    if (!addText("\n" +
                 std::string(static_cast<size_t>((depth + 1) * KivXmlElement::kIndent), ' ')) ||
        !AddElement(doc, node, *child, depth + 1, budget)) {
      return false;
    }
  }
  return children.empty() ||
         addText("\n" + std::string(static_cast<size_t>(depth * KivXmlElement::kIndent), ' '));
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
  TreeBudget budget{_maxElements};
  if (doc == nullptr || !AddElement(doc.get(), nullptr, root, 0, budget)) {
    if (budget.exceeded) {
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
