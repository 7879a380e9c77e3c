#include "MediaLibrary/XFileColumns.h"

#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/DatabaseStatement.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFileRowSource.h"

namespace {

// The base columns, which every row fills.
std::span<const XFileColumn> BaseColumns() { return XFileColumnsOf(0); }

// The columns every insert starts with, which do not come from the file.
const char kLeadingColumns[] = "RootId, FileHandle, RevisionAdded";
constexpr int kLeadingCount = 3;

// The columns of a media part (none for 0 and unknown kinds).
std::span<const XFileColumn> PartColumns(int mediaType) {
  return mediaType == 0 ? std::span<const XFileColumn>() : XFileColumnsOf(mediaType);
}

bool BindColumns(DatabaseStatement& statement, std::span<const XFileColumn> columns, const XFile& file,
                 int& index, std::vector<std::string>& texts) {
  for (const XFileColumn& column : columns) {
    bool bound = false;
    switch (column.type) {
      case XFileColumnType::kInteger:
        // The file stores 32-bit values: an unsigned field above 2^31 reads back the same.
        bound = statement.BindInt(index, static_cast<int32_t>(column.integer(file)));
        break;
      case XFileColumnType::kReal:
        bound = statement.BindDouble(index, column.real(file));
        break;
      case XFileColumnType::kText: {
        std::string& text = texts[static_cast<size_t>(index)];
        column.text(file, text);
        bound = statement.BindText(index, text.data(), static_cast<int32_t>(text.size()));
        break;
      }
    }
    if (!bound) return false;
    ++index;
  }
  return true;
}

}  // namespace

std::string XFileInsertStatement(int mediaType) {
  std::string columns = kLeadingColumns;
  for (const XFileColumn& column : BaseColumns()) columns.append(", ").append(column.name);
  for (const XFileColumn& column : PartColumns(mediaType)) columns.append(",").append(column.name);
  const size_t count = kLeadingCount + BaseColumns().size() + PartColumns(mediaType).size();
  std::string values;
  for (size_t i = 0; i < count; ++i) values += i ? ",?" : "?";
  return "insert into XFILES(" + columns + ") values(" + values + ")";
}

bool BindXFileInsert(DatabaseStatement& statement, int mediaType, const XFile& file, int32_t rootId,
                     const std::string& fileHandle, int32_t revision, std::vector<std::string>& texts) {
  const std::span<const XFileColumn> part = PartColumns(mediaType);
  // Indexed by parameter number (1-based); grown once, then reused.
  const size_t needed = kLeadingCount + BaseColumns().size() + part.size() + 1;
  if (texts.size() < needed) texts.resize(needed);
  if (!statement.BindInt(1, rootId) ||
      !statement.BindText(2, fileHandle.data(), static_cast<int32_t>(fileHandle.size())) ||
      !statement.BindInt(3, revision))
    return false;
  int index = kLeadingCount + 1;
  return BindColumns(statement, BaseColumns(), file, index, texts) && BindColumns(statement, part, file, index, texts);
}

void ReadXFileRow(DatabaseQuery& row, XFile& file) {
  file.ClearMedia();
  if (!row.HasRow()) {
    KIV_ERROR("ReadXFileRow(): no row");
    return;
  }
  static constexpr const char* kId[] = {"Id"};
  const int32_t idPlace = row.ColumnPlaces(kId)[0];
  if (idPlace < 0) KIV_ERROR("ReadXFileRow(): no column <Id> in the row");
  file.id = idPlace < 0 ? 0 : static_cast<uint32_t>(row.GetColumnInt(idPlace));
  // The server stores 32-bit numbers; its texts are read whole.
  XFileRowSource<DatabaseQuery> source(row, "ReadXFileRow", XFileRowSource<DatabaseQuery>::Texts::kWhole, true);
  ReadXFileColumns(source, file, false);
}
