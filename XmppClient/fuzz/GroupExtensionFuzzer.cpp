// Bytes through the library's parser as a presence's payload, each element read as our
// media-groups extension, written back and read again. No crash, no leak; what is read
// stays within the reading bounds, and writing what was read is stable: the second reading
// of a written extension equals the first (text the writer drops once is dropped for good).
#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/GroupExtension.h"

namespace {

void CheckBounds(const GroupExtension& extension) {
  if (extension.Entries().size() > GroupExtension::kMaxEntries) abort();
  for (const GroupExtension::Entry& entry : extension.Entries()) {
    if (entry.first.size() > GroupExtension::kMaxText || entry.second.size() > GroupExtension::kMaxGroups) abort();
    for (const std::string& group : entry.second) {
      if (group.size() > GroupExtension::kMaxText) abort();
    }
  }
}

std::unique_ptr<GroupExtension> Reread(const GroupExtension& extension) {
  std::unique_ptr<gloox::Tag> tag(extension.tag());
  if (!tag) abort();
  return std::make_unique<GroupExtension>(tag.get());
}

class Reader : public gloox::TagHandler {
 public:
  void handleTag(gloox::Tag* tag) override {
    // As the client hands a presence's extension over: through newInstance of a prototype.
    const GroupExtension prototype;
    for (const gloox::Tag* child : tag->children()) {
      std::unique_ptr<gloox::StanzaExtension> made(prototype.newInstance(child));
      const auto* first = static_cast<const GroupExtension*>(made.get());
      CheckBounds(*first);
      const std::unique_ptr<GroupExtension> second = Reread(*first);
      CheckBounds(*second);
      const std::unique_ptr<GroupExtension> third = Reread(*second);
      if (third->Entries() != second->Entries()) abort();
      if (!_outer) continue;
      // The written form goes through the parser again (once).
      std::unique_ptr<gloox::Tag> written(second->tag());
      std::string xml = "<presence>" + written->xml() + "</presence>";
      Reader inner(false);
      gloox::Parser parser(&inner);
      parser.feed(xml);
    }
  }
  explicit Reader(bool outer) : _outer(outer) {}

 private:
  bool _outer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (KivSetTraceLevel(KIV_TRACE_ERROR), true);
  (void)quiet;
  if (size > 200000) return 0;
  Reader reader(true);
  gloox::Parser parser(&reader);
  std::string text = "<presence>" + std::string(reinterpret_cast<const char*>(data), size) + "</presence>";
  parser.feed(text);
  return 0;
}
