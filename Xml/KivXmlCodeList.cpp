/*
 * Translates enumeration values to texts and back by scanning the entries in the order given, so
 * the first match wins.
 */
#include "Xml/KivXmlCodeList.h"

#include <cstring>

KivXmlCodeList::KivXmlCodeList(const char* typeName, std::initializer_list<KivXmlCode> codes)
    : _typeName(typeName), _codes(codes) {}

const char* KivXmlCodeList::TextOf(int32_t value) const {
  for (const KivXmlCode& code : _codes) {
    if (code.value == value) return code.text;
  }
  return nullptr;
}

bool KivXmlCodeList::ValueOf(std::string_view text, int32_t& value) const {
  for (const KivXmlCode& code : _codes) {
    if (text.size() == std::strlen(code.text) && text.compare(code.text) == 0) {
      value = code.value;
      return true;
    }
  }
  // Without a match, value keeps what the caller put there.
  return false;
}
