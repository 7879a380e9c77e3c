/*
 * Maps the file response header to XML: one table pairs each error code with its text, the other
 * pairs each element name with a member. Reading and writing go through the same description.
 */
#include "Xml/XResponseFile.h"

KIV_XML_DEFINE_CODE_LIST(XResponseFileError,
                         {XRESPONSE_FILE_ERROR_OK, "XRESPONSE-FILE-ERROR-OK"},
                         {XRESPONSE_FILE_ERROR_INVALID_FILE_ID, "XRESPONSE-FILE-ERROR-INVALID-FILE-ID"},
                         {XRESPONSE_FILE_ERROR_INVALID_OFFSET, "XRESPONSE-FILE-ERROR-INVALID-OFFSET"},
                         {XRESPONSE_FILE_ERROR_CANNOT_OPEN, "XRESPONSE-FILE-ERROR-CANNOT-OPEN"},
                         {XRESPONSE_FILE_ERROR_UNKNOWN, "XRESPONSE-FILE-ERROR-UNKNOWN"})

const KivXmlClassInfo& XResponseFile::XmlInfo() {
  // The static is built on the first call and shared afterwards. The third argument makes a reset
  // set error to OK, while a new object starts at UNKNOWN, so a parsed header without that element
  // stays UNKNOWN.
  static const KivXmlClassInfo info = KivXmlDescribe<XResponseFile>(
      "XResponseFile",
      KivXmlField("error", &XResponseFile::error, XRESPONSE_FILE_ERROR_OK),
      KivXmlField("requestId", &XResponseFile::requestId),
      KivXmlField("fileId", &XResponseFile::fileId),
      KivXmlField("transcoded", &XResponseFile::transcoded),
      KivXmlField("fileSize", &XResponseFile::fileSize),
      KivXmlField("offsetInSeconds", &XResponseFile::offsetInSeconds),
      KivXmlField("offsetInBytes", &XResponseFile::offsetInBytes),
      KivXmlField("length", &XResponseFile::length),
      KivXmlField("isEof", &XResponseFile::isEof));
  return info;
}
