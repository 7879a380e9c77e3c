// Value forms: how numbers, booleans, doubles and code-list values are read from the
// stripped text of an element, and the element readers and writers built on them.
#pragma once

#include <cstdint>
#include <string_view>

#include "Xml/KivXmlCodeList.h"
#include "Xml/KivXmlReader.h"
#include "Xml/KivXmlWriter.h"

// Parsers of a stripped value text; false when the text is not of the form.
bool KivXmlParseInt32(std::string_view text, int32_t& value);    // empty reads as 0
bool KivXmlParseUInt32(std::string_view text, uint32_t& value);  // "-1" is 4294967295
bool KivXmlParseUInt16(std::string_view text, uint16_t& value);  // empty fails
bool KivXmlParseUInt8(std::string_view text, uint8_t& value);    // empty fails
bool KivXmlParseBool(std::string_view text, bool& value);        // "true", "false", numbers
bool KivXmlParseDouble(std::string_view text, double& value);    // INF, -INF, NaN; empty fails
bool KivXmlParseEnum(std::string_view text, const KivXmlCodeList& codes, int32_t& value);

// Element readers: the reader is after the element's start tag; they read its content
// and end tag and record a failure in the reader when the value is not of the form.
bool KivXmlReadInt32(KivXmlReader& reader, const KivXmlTag& tag, int32_t& value);
bool KivXmlReadUInt32(KivXmlReader& reader, const KivXmlTag& tag, uint32_t& value);
bool KivXmlReadUInt16(KivXmlReader& reader, const KivXmlTag& tag, uint16_t& value);
bool KivXmlReadUInt8(KivXmlReader& reader, const KivXmlTag& tag, uint8_t& value);
bool KivXmlReadBool(KivXmlReader& reader, const KivXmlTag& tag, bool& value);
bool KivXmlReadDouble(KivXmlReader& reader, const KivXmlTag& tag, double& value);
bool KivXmlReadEnum(KivXmlReader& reader, const KivXmlTag& tag, const KivXmlCodeList& codes,
                    int32_t& value);
// A text element: one closed in its start tag leaves the text as it was.
bool KivXmlReadString(KivXmlReader& reader, const KivXmlTag& tag, std::string& value);

// Writes the text of the first code-list entry holding the value, else its number.
void KivXmlWriteEnum(KivXmlWriter& writer, const char* tag, const KivXmlCodeList& codes,
                     int32_t value);
