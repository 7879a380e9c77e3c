/*
 * Maps the request types to their XML texts, builds a request for a stored file and describes it
 * to the XML layer.
 */
#include "Xml/XRequestFile.h"

// Only single values have a text; a combination such as 128 + 256 = 384 matches no entry. The
// texts use hyphens where the enumerators have underscores, so a new type needs its text written
// out here.
KIV_XML_DEFINE_CODE_LIST(XRequestType,
                         {XREQUEST_TYPE_RAW, "XREQUEST-TYPE-RAW"},
                         {XREQUEST_TYPE_ITUNES, "XREQUEST-TYPE-ITUNES"},
                         {XREQUEST_TYPE_WINAMP, "XREQUEST-TYPE-WINAMP"},
                         {XREQUEST_TYPE_EDGE64K, "XREQUEST-TYPE-EDGE64K"},
                         {XREQUEST_TYPE_TRANSCODED, "XREQUEST-TYPE-TRANSCODED"},
                         {XREQUEST_TYPE_TEST_BUDDY_32K, "XREQUEST-TYPE-TEST-BUDDY-32K"},
                         {XREQUEST_TYPE_TEST_BUDDY_64K, "XREQUEST-TYPE-TEST-BUDDY-64K"},
                         {XREQUEST_TYPE_TEST_BUDDY_128K, "XREQUEST-TYPE-TEST-BUDDY-128K"})

XRequestFile::XRequestFile(uint32_t requestId_, uint32_t fileId_, XRequestType requestType_,
                           uint32_t offsetInSeconds_, uint32_t offsetInBytes_)
    : requestId(requestId_),
      fileId(fileId_),
      requestType(requestType_),
      offsetInSeconds(offsetInSeconds_),
      offsetInBytes(offsetInBytes_) {}

const KivXmlClassInfo& XRequestFile::XmlInfo() {
  // requestType names RAW as its reset value and the offsets go to 0, so a reset request asks for
  // stored bytes from the start of the file.
  static const KivXmlClassInfo info = KivXmlDescribe<XRequestFile>(
      "XRequestFile",
      KivXmlField("requestId", &XRequestFile::requestId),
      KivXmlField("fileId", &XRequestFile::fileId),
      KivXmlField("requestType", &XRequestFile::requestType, XREQUEST_TYPE_RAW),
      KivXmlField("offsetInSeconds", &XRequestFile::offsetInSeconds),
      KivXmlField("offsetInBytes", &XRequestFile::offsetInBytes));
  return info;
}
