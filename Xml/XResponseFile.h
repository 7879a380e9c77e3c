// The header a server sends before the data of a requested file.
#pragma once

#include <cstdint>

#include "Xml/KivXml.h"
#include "Xml/KivXmlCodeList.h"
#include "Xml/KivXmlField.h"

enum XResponseFileError : int {
  XRESPONSE_FILE_ERROR_OK = 0,
  XRESPONSE_FILE_ERROR_INVALID_FILE_ID = 10,
  XRESPONSE_FILE_ERROR_INVALID_OFFSET = 20,
  XRESPONSE_FILE_ERROR_CANNOT_OPEN = 30,
  XRESPONSE_FILE_ERROR_UNKNOWN = 1000,  // nothing decided yet
};
KIV_XML_DECLARE_CODE_LIST(XResponseFileError);

class XResponseFile : public KivXmlMessage<XResponseFile> {
  KIV_XML_CLASS(XResponseFile)

 public:
  static constexpr const char* kXmlElementName = "XResponseFile";

  virtual ~XResponseFile() = default;

  XResponseFileError error = XRESPONSE_FILE_ERROR_UNKNOWN;  // OK after a reset
  uint32_t requestId = 0;
  uint32_t fileId = 0;
  bool transcoded = false;   // from the pipeline of a profile request
  uint32_t fileSize = 0;     // 0 for pipeline data
  uint32_t offsetInSeconds = 0;
  uint32_t offsetInBytes = 0;
  uint32_t length = 0;       // bytes that follow; 0 for pipeline data
  bool isEof = false;
};
