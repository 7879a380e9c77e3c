// A KivXmlElement document written a piece at a time, for documents too large to hold as
// a tree: open an element, add whole children under the innermost open one, close. The
// bytes equal what Serialize gives for the same tree; they are appended to a string the
// caller may drain (clear) between calls.
#pragma once

#include <string>
#include <vector>

#include "Xml/KivXmlWriter.h"

class KivXmlElement;

class KivXmlElementStream {
 public:
  // Writes the XML declaration.
  explicit KivXmlElementStream(std::string& out);
  KivXmlElementStream(const KivXmlElementStream&) = delete;
  KivXmlElementStream& operator=(const KivXmlElementStream&) = delete;

  // The start tag of element (its attributes and text; its children are not written) as
  // the next child of the innermost open element, or as the root.
  void Open(const KivXmlElement& element);
  // element with all its children as the next child of the innermost open element.
  void Add(const KivXmlElement& element);
  // The end tag of the innermost open element; after the root's, the final line feed.
  void Close();
  // Elements open, the root included.
  size_t Depth() const { return _open.size(); }

 private:
  struct Level {
    std::string name;
    bool hasChildren = false;
  };
  // The line break before a child of the innermost open element.
  void BeginChild();

  KivXmlWriter _writer;
  std::vector<Level> _open;
};
