// The catalogue columns that hold an XFile's fields: one table per media part, in the
// tables' column order, from which the server's file database and the buddies' catalogue
// copies build, bind and read their rows. Names and access only: the statements belong to
// the databases.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Xml/XFile.h"

enum class XFileColumnType { kInteger, kText, kReal };

struct XFileColumn {
  const char* name;
  XFileColumnType type;
  // The one reader of its type; integers as the field's own value (unsigned ones
  // zero-extended), which a database of 32-bit values cuts to their low 32 bits.
  int64_t (*integer)(const XFile& file);
  void (*text)(const XFile& file, std::string& out);
  double (*real)(const XFile& file);
  // The one writer of its type, the reader's inverse: a stored value goes back into the
  // field with the field's own width (the part is present).
  void (*storeInteger)(XFile& file, int64_t value);
  void (*storeText)(XFile& file, std::string_view value);
  void (*storeReal)(XFile& file, double value);
  // False for the album art, which stays on the server: the buddies' copies have no column
  // for it (players fetch the art from the song's owner).
  bool inCopies;
};

// Columns of the given part: 0 the base columns every row fills (after the columns that
// name the row, which are not the XFile's), 1 music, 2 photo, 4 video; any other kind has
// none.
std::span<const XFileColumn> XFileColumnsOf(int mediaType);

// Every column of the four tables in one list (the base columns, then music, photo and
// video), for a database to find their places in a statement's result once.
std::span<const char* const> XFileColumnNames();

// A database row's values by slot: a column's place in XFileColumnNames() (NULL, or a
// column the row lacks: 0, "").
class XFileColumnSource {
 public:
  virtual ~XFileColumnSource() = default;
  virtual int64_t Integer(size_t slot) = 0;
  virtual double Real(size_t slot) = 0;
  virtual std::string_view Text(size_t slot) = 0;
  virtual bool IsNull(size_t slot) = 0;
};

// The row's values of one part's columns (0 the base columns) into file's fields (the part
// present); copiesOnly leaves out the columns the buddies' copies do not have.
void StoreXFileColumns(XFileColumnSource& row, int mediaType, XFile& file, bool copiesOnly);
// The media part a row fills: the first of music, photo and video whose marking column
// (MusicName, PhotoColors, VideoTitle) is not NULL, 0 for none. A photo row is told by
// PhotoColors, so that an empty title still reads as a photo.
int XFileRowPart(XFileColumnSource& row);
// The base columns and the row's part into file (id and what precedes the base columns
// are the caller's), its media kind set to the part's.
void ReadXFileColumns(XFileColumnSource& row, XFile& file, bool copiesOnly);
