#include "Xml/XPageRequest.h"

#include <cstdio>
#include <limits>

const KivXmlClassInfo& XPageRequest::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XPageRequest>(
      "XPageRequest", KivXmlSkipChildren(), KivXmlOnReset<XPageRequest>([](XPageRequest& page) {
        page._count = 0;
        page._offset = 0;
      }));
  return info;
}

void XPageRequest::AppendSqlLimit(std::string& sql) const {
  // Only values checked positive are formatted, as plain numbers.
  char clause[64];
  int length = 0;
  if (_count > 0 && _offset > 0) {
    length = std::snprintf(clause, sizeof clause, " LIMIT %d OFFSET %d", _count, _offset);
  } else if (_count > 0) {
    length = std::snprintf(clause, sizeof clause, " LIMIT %d", _count);
  } else if (_offset > 0) {
    length = std::snprintf(clause, sizeof clause, " LIMIT %d,%d", _offset,
                           std::numeric_limits<int32_t>::max());
  }
  if (length > 0) sql.append(clause, static_cast<std::size_t>(length));
}

void XPageRequest::AppendSqlLimit(const XPageRequest* paging, std::string& sql) {
  if (paging) paging->AppendSqlLimit(sql);
}
