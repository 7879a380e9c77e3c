// Code lists of the enumerations: each value travels as the text of the first entry that
// holds it, or as its decimal number when no entry does. Two entries may share a value;
// both texts are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <vector>

struct KivXmlCode {
  int32_t value;
  const char* text;
};

class KivXmlCodeList {
 public:
  KivXmlCodeList(const char* typeName, std::initializer_list<KivXmlCode> codes);

  const char* TypeName() const { return _typeName; }
  // Text of the first entry holding the value, or null.
  const char* TextOf(int32_t value) const;
  // Value of the entry whose text matches exactly (case-sensitive).
  bool ValueOf(std::string_view text, int32_t& value) const;
  const std::vector<KivXmlCode>& Codes() const { return _codes; }

 private:
  const char* _typeName;
  std::vector<KivXmlCode> _codes;
};

// Declares the code list of an enumeration; define it in the source file with
// KIV_XML_DEFINE_CODE_LIST. The enumeration must have the underlying type int, so that
// values outside the list (read as numbers) are held unchanged.
#define KIV_XML_DECLARE_CODE_LIST(E) const KivXmlCodeList& KivXmlCodesOf(E)

#define KIV_XML_DEFINE_CODE_LIST(E, ...)                                              \
  static_assert(std::is_same_v<std::underlying_type_t<E>, int>,                       \
                #E " must be declared with the underlying type int");                 \
  const KivXmlCodeList& KivXmlCodesOf(E) {                                            \
    static const KivXmlCodeList codes(#E, {__VA_ARGS__});                             \
    return codes;                                                                     \
  }
