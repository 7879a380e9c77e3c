// The paging of a catalogue query: how many rows, from which row. Its XML form is an
// empty element; reading it changes nothing.
#pragma once

#include <cstdint>

#include "Xml/KivXmlField.h"

class XPageRequest {
  KIV_XML_CLASS(XPageRequest)

 public:
  XPageRequest(int32_t count, int32_t offset) : _count(count), _offset(offset) {}
  virtual ~XPageRequest() = default;

  int32_t GetCount() const { return _count; }    // 0 or less: no limit
  int32_t GetOffset() const { return _offset; }  // 0 or less: no rows skipped

 private:
  int32_t _count = -1;
  int32_t _offset = 0;
};
