// A catalogue listing read a batch at a time, for listings too large to hold whole: the
// listing's order is taken once, as row ids, and each batch's rows are then read by id.
// The cursor keeps a connection of its own with one read transaction open from before its
// order was taken to its end: every batch reads the catalogue as it was then, whatever
// deltas are written meanwhile (the write-ahead log lets the writer go on), and no other
// reader waits for it. It holds them only until its deadline (CatalogueCursors): a batch
// asked for later fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CatalogueCursors;
struct CatalogueCursorLease;
class XFile;

class XFileCursor {
 public:
  // lease: the place whose connection holds the read transaction the order was taken in,
  // in cursors (null: a listing without rows, or one refused a place: Failed()).
  XFileCursor(std::shared_ptr<CatalogueCursors> cursors, std::shared_ptr<CatalogueCursorLease> lease,
              int32_t mediaType, std::shared_ptr<const std::vector<int64_t>> rowIds, size_t batchSize,
              bool failed = false);
  ~XFileCursor();
  XFileCursor(const XFileCursor&) = delete;
  XFileCursor& operator=(const XFileCursor&) = delete;

  // The rows of the listing.
  size_t GetCount() const { return _rowIds->size(); }
  // Rows given so far by Next.
  size_t GetPosition() const { return _position; }
  // The next batch in the listing's order, replacing what files held; false (files empty)
  // once every row was given or when a batch could not be read (logged, Failed()).
  bool Next(std::vector<XFile>& files);
  bool Failed() const { return _failed; }
  // Whether it was ended at its deadline (Failed() too).
  bool Expired() const { return _expired; }
  // The reply's length once known: the deadline becomes the cursor's grace plus that many
  // bytes at the minimum rate, from its opening.
  void SetReplyBytes(uint64_t bytes);
  int64_t GetDeadlineMs() const;
  // Keeps the read transaction past the last batch, so that Rewind can read the same rows
  // again (until the cursor goes or reads them a second time).
  void HoldAfterLastBatch() { _holdAfterLast = true; }
  // Ends the read transaction now (a held cursor's reader is done with it); Next gives no
  // more rows.
  void Close();
  // From the first row again, in the same read transaction; false when that ended. The
  // transaction then ends at the last batch unless keepHolding.
  bool Rewind(bool keepHolding = false);
  // The catalogue's kept-results generation the listing was read in; none when a write was
  // seen while its read began (what it reads then belongs to no generation).
  std::optional<uint64_t> GetKeptGeneration() const { return _keptGeneration; }
  void SetKeptGeneration(std::optional<uint64_t> generation) { _keptGeneration = generation; }
  // Reads only these catalogue columns (names of XFileColumnNames() or "RemoteId") from the
  // next batch on; the fields of the others keep their defaults. A reader that writes a few
  // fields of each row reads no more of it. False (logged, nothing changed) for a name the
  // catalogue has no column of.
  bool ReadOnlyColumns(std::vector<std::string> columns);

 private:
  // Ends the lease (its transaction and place).
  void release(bool expired);

  const std::shared_ptr<CatalogueCursors> _cursors;
  std::shared_ptr<CatalogueCursorLease> _lease;
  const int64_t _openedMs;
  const int32_t _mediaType;
  const std::shared_ptr<const std::vector<int64_t>> _rowIds;
  const size_t _batchSize;
  size_t _position = 0;
  bool _failed = false;
  bool _expired = false;
  bool _holdAfterLast = false;
  std::optional<uint64_t> _keptGeneration;
  std::vector<std::string> _columns;  // empty: every column
};
