// The server's XFILES rows of XFile entries: insert statements built and bound from the
// column table (Xml/XFileColumnTable.h), rows read back through it. The media kind of a
// row is which part's columns are filled (the others stay NULL).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Xml/XFile.h"
#include "Xml/XFileColumnTable.h"

class DatabaseQuery;
class DatabaseStatement;

// The media kind of an XFILES row (music 1, photo 2, video 4, none 0) from the part
// whose columns it fills, as an SQL expression.
#define KIV_ROW_MEDIA_KIND                                                                           \
  "(case when MusicName is not null then 1 else (case when PhotoTitle is not null then 2 else (case " \
  "when VideoTitle is not null then 4 else 0 end)  end)  end)"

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
