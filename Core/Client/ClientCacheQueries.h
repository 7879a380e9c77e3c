// The pieces catalogue queries are assembled from: an SQL text that carries the values
// bound to its parameters, in order, and the text of the typed listing descriptions
// (CatalogueQuery.h). Values that players send only ever enter a statement as bound
// parameters; column names and orders come only from the fields' own table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/Client/CatalogueQuery.h"

class DatabaseHandle;
class DatabaseStatement;
class XFile;
class XPageRequest;

class CatalogueSql {
 public:
  explicit CatalogueSql(const char* text = "") : _text(text) {}

  void Append(const char* text) { _text += text; }
  void Append(const std::string& text) { _text += text; }
  // printf-style; only for numbers and fixed texts of this layer.
  void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends "?" and binds value to it.
  void AppendValue(const std::string& value);
  // Appends a parameter that takes the last value again ("?N").
  void AppendLastValueAgain() { _text += "?" + std::to_string(_values.size()); }
  // Marks the statement as not to be run (the reason has been logged).
  void Fail() { _failed = true; }

  bool Failed() const { return _failed; }
  const std::string& Text() const { return _text; }
  const std::vector<std::string>& Values() const { return _values; }
  // Binds the values to parameters 1..n; they must outlive the statement's run.
  bool Bind(DatabaseStatement& statement) const;
  // The text with the values appended, each escaped, for a debug line.
  std::string ForLog() const;
  // Text and values, unambiguously, after the operation's name: a statement's identity.
  std::string Key(const char* operation) const;

 private:
  std::string _text;
  std::vector<std::string> _values;
  bool _failed = false;
};

// Appends the condition that column (a fixed name) contains value, every letter's case
// ignored: "SEARCHLIKE(column, '%' || ? || '%')". value null: the last value bound, again.
// "%" and "_" in the value keep their LIKE meaning.
void AppendFoldedContains(CatalogueSql& sql, const char* column, const std::string* value);

// The column (or expression) of a field; null for a value that names no field.
const char* CatalogueColumn(CatalogueField field);
// The ORDER BY text of an order: "random()", or the keys' columns joined by ", ", each
// descending one followed by " DESC"; empty for none. False (logged) for a key that names
// no field or direction.
bool CatalogueOrderText(const CatalogueOrder& order, std::string& text);
// Appends the paging clause (" LIMIT ..."), or nothing without a paging record or when
// neither its count nor its offset asks for one. The clause holds positive decimal numbers
// only.
void AppendCatalogueLimit(CatalogueSql& sql, const XPageRequest* page);
// Appends " and <column> <op> <value>" per filter, every value bound; a field or operator
// outside the tables fails sql (logged).
void AppendCatalogueFilters(CatalogueSql& sql, const FieldFilters& filters);
// Appends " ORDER BY <keys>"; nothing for no order; an order outside the table fails sql.
void AppendCatalogueOrderBy(CatalogueSql& sql, const CatalogueOrder& order);
// Fills file from the current row of handle's query (the base columns and the media part
// its marking column names); a column the row lacks is an error unless allColumns is false
// (a row of chosen columns).
void ReadCatalogueFileRow(DatabaseHandle& handle, XFile& file, bool allColumns = true);

// A media table joined with XFILES so that SQLite walks one of the media table's browse
// indexes (ClientCache.cpp) and checks each file row in the narrow XFILES_WINDOW_INDEX:
// a page comes from the first rows of the walk instead of a sort of every row. The walk
// keeps equal keys in row id order, as the sort does.
#define KIV_MUSIC_INDEX_JOIN \
  " from XFILESMUSIC cross join XFILES indexed by XFILES_WINDOW_INDEX on XFILES.Id = XFILESMUSIC.Id "
// Whether a file query of that media type, order and filters walks an index so.
bool IsIndexedCatalogueWalk(int32_t mediaType, const CatalogueOrder& order, const FieldFilters& filters);
// Whether it is an unordered listing of one artist, genre or composer (no album): found
// through that tag's LUMIVAST index, ordered as the peer's revision walk gives it.
bool IsTagIndexWalk(int32_t mediaType, const CatalogueOrder& order, const FieldFilters& filters);
// Names joined with "|", as the catalogue stores display paths.
std::string JoinCataloguePath(const std::vector<std::string>& names);
// A stored display path as names: one leading "|" skipped, "||" an empty name, a trailing
// "|" no name, "" no names.
std::vector<std::string> SplitCataloguePath(const char* text);

// Runs sql on handle's current query, calling onRow on every row until it returns false;
// false when the statement was not run or failed (logged with the operation's name).
bool RunCatalogueQuery(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql,
                       const std::function<bool()>& onRow);
// Readers over RunCatalogueQuery that log the result size: the column's values as ids
// (appended), the first column of the one row as a count (-1 on a failure, never read as
// 0 rows), every row as an XFile appended to files. The first and last say whether the
// query ran.
bool ReadCatalogueIds(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql, const char* column,
                      std::vector<uint32_t>& ids);
int32_t ReadCatalogueCount(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql);
bool ReadCatalogueFiles(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql,
                        std::vector<XFile>& files);
