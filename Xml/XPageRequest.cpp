/*
 * Describes the paging to the XML layer as an element without fields.
 */
#include "Xml/XPageRequest.h"

const KivXmlClassInfo& XPageRequest::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XPageRequest>(
      "XPageRequest", KivXmlSkipChildren(), KivXmlOnReset<XPageRequest>([](XPageRequest& page) {
        // A reset count is 0, not the initial -1; both mean no limit.
        page._count = 0;
        page._offset = 0;
      }));
  return info;
}
