// Shared check of the XML fuzz targets: a record read from arbitrary bytes must write back
// to a fixed point (writing what was read, reading that and writing again gives the same
// bytes). Any other outcome aborts, which libFuzzer reports.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "Xml/KivXmlDocument.h"

template <class T>
void KivXmlCheckRecordFixedPoint(std::string_view input, const char* tag,
                                 KivXmlTextMode mode = KivXmlTextMode::Default) {
  KivXmlReadOptions options;
  options.mode = mode;
  options.maxInflatedSize = 1 << 20;
  T first;
  if (!KivXmlFromString(input, first, tag, options)) return;
  const std::string once = KivXmlToString(first, tag, mode);
  T second;
  if (!KivXmlFromString(once, second, tag, options)) std::abort();
  if (KivXmlToString(second, tag, mode) != once) std::abort();
}
