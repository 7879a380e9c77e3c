// The row a catalogue statement stands on, as the XFile column table reads it: each column
// at the place the statement gave it, found once for the row's reader. A column the
// statement lacks reads as NULL (0, ""), logged under the reader's name when the caller
// expects every column. Row is the database's row (DatabaseQuery): this library holds no
// SQL, so it is given rather than included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFileColumnTable.h"

template <class Row>
class XFileRowSource : public XFileColumnSource {
 public:
  // kWhole: texts as stored, NULs included; kUpToNul: up to their first NUL.
  enum class Texts { kWhole, kUpToNul };

  XFileRowSource(Row& row, const char* reader, Texts texts, bool allColumns)
      : _row(row),
        _places(row.ColumnPlaces(XFileColumnNames())),
        _reader(reader),
        _texts(texts),
        _allColumns(allColumns) {}

  int64_t Integer(size_t slot) override {
    const int32_t place = Place(slot);
    return place < 0 ? 0 : _row.GetColumnInt64(place);
  }
  double Real(size_t slot) override {
    const int32_t place = Place(slot);
    return place < 0 ? 0.0 : _row.GetColumnDouble(place);
  }
  std::string_view Text(size_t slot) override {
    const int32_t place = Place(slot);
    const std::string_view text = place < 0 ? std::string_view() : _row.GetColumnBytes(place);
    return _texts == Texts::kUpToNul ? text.substr(0, text.find('\0')) : text;
  }
  bool IsNull(size_t slot) override {
    const int32_t place = _places[slot];
    return place < 0 || _row.IsColumnNull(place);
  }

 private:
  // The column's place; -1 (logged when every column is expected) when the row lacks it.
  int32_t Place(size_t slot) {
    const int32_t place = _places[slot];
    if (place < 0 && _allColumns) KIV_ERROR("%s(): no column <%s> in the row", _reader, XFileColumnNames()[slot]);
    return place;
  }

  Row& _row;
  const std::span<const int32_t> _places;
  const char* const _reader;
  const Texts _texts;
  const bool _allColumns;
};
