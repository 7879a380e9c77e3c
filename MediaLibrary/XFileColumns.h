// The XFILES columns that hold an XFile's fields: one table per media part, in the
// table's column order, that the file database's insert statements are built and bound
// from and its rows read back into XFile entries. The media kind of a row is which part's
// columns are filled (the others stay NULL).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Xml/XFile.h"

class DatabaseQuery;
class DatabaseStatement;

// The media kind of an XFILES row (music 1, photo 2, video 4, none 0) from the part
// whose columns it fills, as an SQL expression.
#define KIV_ROW_MEDIA_KIND                                                                           \
  "(case when MusicName is not null then 1 else (case when PhotoTitle is not null then 2 else (case " \
  "when VideoTitle is not null then 4 else 0 end)  end)  end)"

enum class XFileColumnType { kInteger, kText, kReal };

struct XFileColumn {
  const char* name;
  XFileColumnType type;
  // The one reader of its type; integers as the 32-bit signed values the file stores.
  int32_t (*integer)(const XFile& file);
  void (*text)(const XFile& file, std::string& out);
  double (*real)(const XFile& file);
  // The one writer of its type, the reader's inverse: a stored value goes back into the
  // field with the field's own width (the part is present).
  void (*storeInteger)(XFile& file, int32_t value);
  void (*storeText)(XFile& file, std::string_view value);
  void (*storeReal)(XFile& file, double value);
};

// Columns of the given part: 0 the base columns every row fills (after RootId,
// FileHandle and RevisionAdded, which are not the XFile's), 1 music, 2 photo, 4 video;
// any other kind has none.
std::span<const XFileColumn> XFileColumnsOf(int mediaType);

// "insert into XFILES(RootId, FileHandle, RevisionAdded, <base>,<part>) values(?,...)"
// for an XFile of that media type (XFile::GetMediaType; anything but 1, 2 and 4 stores
// the base columns only).
std::string XFileInsertStatement(int mediaType);

// Binds the values of the statement above (same media type): the three leading ones,
// then the file's columns. Texts are copied into texts (one string per column, which the caller keeps
// until the statement has run and may reuse from call to call) and bound whole, NULs
// included.
bool BindXFileInsert(DatabaseStatement& statement, int mediaType, const XFile& file, int32_t rootId,
                     const std::string& fileHandle, int32_t revision, std::vector<std::string>& texts);

// The row a query over every XFILES column stands on, as an XFile: the id, the base
// columns, then the one media part the row fills, chosen by the first of MusicName,
// PhotoColors and VideoTitle that is not NULL (none for folders). NULL texts read as "",
// NULL numbers as 0; texts are read whole, NULs included. Any part the file held goes.
void ReadXFileRow(DatabaseQuery& row, XFile& file);
