// Checks of the local interface's documents with an independent parser.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Xml/KivXmlDocument.h"
#include "Xml/XmlMessageBuffer.h"

namespace xmllocaltest {

inline const std::string kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The message through its buffer and back; null when it did not parse.
template <class T>
std::unique_ptr<T> RoundTrip(const T& message) {
  XmlMessageBuffer buffer;
  SerializeXmlMessage(message, buffer);
  std::unique_ptr<T> back;
  EXPECT_TRUE(ParseXmlMessage(buffer.data, buffer.length, &back));
  return back;
}

// Checks that the message is written as the prolog and root (the expected text), and
// that what is parsed back from its buffer is written the same; gives that copy.
template <class T>
std::unique_ptr<T> ExpectWrittenAndParsed(const T& message, const std::string& root) {
  EXPECT_EQ(kProlog + root, KivXmlToString(message));
  std::unique_ptr<T> back = RoundTrip(message);
  if (back) {
    EXPECT_EQ(kProlog + root, KivXmlToString(*back));
  }
  return back;
}

// Parses the document with Python's expat (no namespace processing) and lists every
// element on its own line: its depth, its tag, its attributes in written order as
// name=hex (the value's characters taken as latin-1 bytes) and, for an element without
// children, "text=" and its text in hex the same way. A parse error gives a line
// beginning with "error".
std::string ExpatList(const std::string& document);

// The bytes in lower-case hexadecimal, as ExpatList writes them.
std::string Hex(const std::string& bytes);

}  // namespace xmllocaltest
