// A player's content-directory text: the input is cut at line feeds into search criteria,
// sort criteria, an object id and a media path, fed to the criteria readers, the sort
// reader, the id map and the media-path reader. Whatever the bytes, every filter names a
// catalogue field, every order is one the catalogue writes (at most one key a property)
// and no term goes past the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Client/ClientCacheQueries.h"
#include "HttpServer/UPnP/HttpUPnPExtension.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string fields[4];
  for (std::string& field : fields) {
    const size_t end = rest.find('\n');
    field.assign(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  FieldFilters filters;
  bool refId = false;
  const int result = HttpUPnPExtension::BuildSearchFilter(fields[0], filters, refId);
  if (result != 0 && result != -1) abort();
  for (const auto& [field, filter] : filters) {
    if (CatalogueColumn(field) == nullptr) abort();
    if (filter.op != FILTER_EQUALS && filter.op != FILTER_CONTAINS && filter.op != FILTER_NOT_EMPTY &&
        filter.op != FILTER_EMPTY) {
      abort();
    }
  }
  std::vector<UPnPCriteriaTerm> terms;
  const bool whole = ScanUPnPCriteria(fields[0], terms);
  if (terms.size() > kUPnPMaxCriteriaTerms) abort();
  if (whole != (result == 0)) abort();
  std::string classText;
  bool partial = false;
  if (HttpUPnPServer::ParseSearchCriteria(fields[0], classText, partial) &&
      classText.size() > fields[0].size()) {
    abort();
  }

  const CatalogueOrder order = HttpUPnPExtension::ParseSortCriteria(fields[1]);
  std::string orderText;
  if (order.random || order.keys.size() > 3 || !CatalogueOrderText(order, orderText)) abort();

  const std::string mapped = HttpUPnPServer::MapContainerId(fields[2]);
  if (mapped != fields[2] && fields[2].size() > 3) abort();

  uint32_t fileId = 0;
  const UPnPMediaPathStatus status = ReadUPnPMediaPath(fields[3], fileId);
  if (status != UPnPMediaPathStatus::kOk && fileId != 0) abort();
  return 0;
}
