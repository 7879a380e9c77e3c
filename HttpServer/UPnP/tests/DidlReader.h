// A DIDL-Lite Result read by expat (namespaces kept as written): the objects in order
// with their attributes and child elements, and whether the whole text parsed.
#pragma once

#include <expat.h>

#include <map>
#include <string>
#include <vector>

namespace kivtest {

// Collects a DIDL-Lite text into plain maps that tests can query. ReadDidl runs expat over the
// text and uses the element depth to sort what it meets: depth 1 is the root, depth 2 starts an
// object, depth 3 is a child of the latest object. Attr and Child return an empty string for a
// missing name, so only Has tells an absent child from an empty one.
struct DidlObject {
  std::string element;                        // "item" or "container"
  std::map<std::string, std::string> attributes;  // id, parentID, childCount...
  std::map<std::string, std::string> children;    // "dc:title", "upnp:class", "res"...
  std::map<std::string, std::string> resAttributes;
  int resCount = 0;

  std::string Attr(const std::string& name) const {
    const auto it = attributes.find(name);
    return it == attributes.end() ? "" : it->second;
  }
  std::string Child(const std::string& name) const {
    const auto it = children.find(name);
    return it == children.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return children.count(name) != 0; }
};

struct DidlDocument {
  // Objects gathered before a syntax error stay in the list, so check this before relying on them.
  bool parsed = false;
  std::string root;
  std::vector<DidlObject> objects;
};

inline DidlDocument ReadDidl(const std::string& text) {
  struct State {
    DidlDocument document;
    int depth = 0;
    std::string element;
    std::string text;
  } state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& s = *static_cast<State*>(data);
        ++s.depth;
        if (s.depth == 1) s.document.root = name;
        if (s.depth == 2) {
          DidlObject& object = s.document.objects.emplace_back();
          object.element = name;
          for (int i = 0; attributes[i]; i += 2) object.attributes[attributes[i]] = attributes[i + 1];
        }
        if (s.depth == 3) {
          s.element = name;
          // Cleared per child, so whitespace or text of an earlier child cannot leak into this
          // one.
          s.text.clear();
          if (s.element == "res") {
            DidlObject& object = s.document.objects.back();
            ++object.resCount;
            // Several res elements share this map: a later one overwrites equal names, and
            // resCount tells how many there were.
            for (int i = 0; attributes[i]; i += 2) object.resAttributes[attributes[i]] = attributes[i + 1];
          }
        }
      },
      [](void* data, const XML_Char*) {
        auto& s = *static_cast<State*>(data);
        // Runs before the depth drops, while it still names the closing element. A repeated child
        // keeps only its last text.
        if (s.depth == 3 && !s.document.objects.empty()) s.document.objects.back().children[s.element] = s.text;
        --s.depth;
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto& s = *static_cast<State*>(data);
    // Expat may deliver one text in several pieces, for instance around an entity, so they are
    // appended.
    if (s.depth == 3) s.text.append(text, static_cast<size_t>(length));
  });
  state.document.parsed =
      XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return state.document;
}

}  // namespace kivtest
