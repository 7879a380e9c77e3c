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
