/*
 * Writes an element tree piece by piece, with a stack of open levels in place of the tree. The
 * stack's size is the indentation depth of the next element, and each level remembers whether its
 * end tag needs a line of its own.
 */
#include "Xml/KivXmlElementStream.h"

#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"

KivXmlElementStream::KivXmlElementStream(std::string& out) : _writer(out, KivXmlTextMode::Utf8) {
  _writer.BeginDocument();
}

void KivXmlElementStream::BeginChild() {
  // The root has no parent line to break.
  if (_open.empty()) return;
  _writer.Raw("\n");
  _open.back().hasChildren = true;
}

void KivXmlElementStream::Open(const KivXmlElement& element) {
  BeginChild();
  // Written before the push, so the root gets depth 0 and its children 1.
  element.WriteStart(_writer, static_cast<int>(_open.size()));
  _open.push_back({element.GetName(), false});
}

void KivXmlElementStream::Add(const KivXmlElement& element) {
  if (_open.empty()) {
    // A second root would make the document unreadable.
    KIV_ERROR("KivXmlElementStream: <%s> added outside the root", element.GetName().c_str());
    return;
  }
  BeginChild();
  element.Write(_writer, static_cast<int>(_open.size()));
}

void KivXmlElementStream::Close() {
  if (_open.empty()) {
    KIV_ERROR("KivXmlElementStream: no element open to close");
    return;
  }
  const Level level = std::move(_open.back());
  _open.pop_back();
  // After the pop the size is again the depth at which Open wrote the start tag, so both tags
  // align.
  KivXmlElement::WriteEnd(_writer, level.name, static_cast<int>(_open.size()), level.hasChildren);
  if (_open.empty()) _writer.Raw("\n");
}
