// Checks of the local interface's documents with an independent parser.
#pragma once

#include <string>

namespace xmllocaltest {

// Parses the document with Python's expat (no namespace processing) and lists every
// element on its own line: its depth, its tag, its attributes in written order as
// name=hex (the value's characters taken as latin-1 bytes) and, for an element without
// children, "text=" and its text in hex the same way. A parse error gives a line
// beginning with "error".
std::string ExpatList(const std::string& document);

// The bytes in lower-case hexadecimal, as ExpatList writes them.
std::string Hex(const std::string& bytes);

}  // namespace xmllocaltest
