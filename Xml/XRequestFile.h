// A request for the stored bytes of one file, without a delivery profile.
#pragma once

#include <cstdint>

#include "Xml/KivXml.h"
#include "Xml/KivXmlCodeList.h"
#include "Xml/KivXmlField.h"

// One value per request; apart from RAW each is a single bit, but a combination travels
// as its number. The server serves all but ITUNES, WINAMP and EDGE64K as stored bytes;
// the TEST-BUDDY values pick the demo buddy's pre-encoded stream.
enum XRequestType : int {
  XREQUEST_TYPE_RAW = 0,
  XREQUEST_TYPE_ITUNES = 16,
  XREQUEST_TYPE_WINAMP = 32,
  XREQUEST_TYPE_EDGE64K = 64,
  XREQUEST_TYPE_TRANSCODED = 128,
  XREQUEST_TYPE_TEST_BUDDY_32K = 256,
  XREQUEST_TYPE_TEST_BUDDY_64K = 512,
  XREQUEST_TYPE_TEST_BUDDY_128K = 1024,
};
KIV_XML_DECLARE_CODE_LIST(XRequestType);

class XRequestFile : public KivXmlMessage<XRequestFile> {
  KIV_XML_CLASS(XRequestFile)

 public:
  static constexpr const char* kXmlElementName = "XRequestFile";

  // Without offsets both are 0.
  XRequestFile(uint32_t requestId, uint32_t fileId, XRequestType requestType,
               uint32_t offsetInSeconds = 0, uint32_t offsetInBytes = 0);
  virtual ~XRequestFile() = default;

  uint32_t requestId = 0;
  uint32_t fileId = 0;
  XRequestType requestType = XREQUEST_TYPE_RAW;
  uint32_t offsetInSeconds = 0;  // must be 0: the server ignores it
  uint32_t offsetInBytes = 0;    // first byte to send
};
