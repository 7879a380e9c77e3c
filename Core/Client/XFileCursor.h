// A catalogue listing read a batch at a time, for listings too large to hold whole: the
// listing's order is taken once, as row ids, and each batch's rows are then read by id.
// The cursor keeps a connection of its own with one read transaction open from before its
// order was taken to its end: every batch reads the catalogue as it was then, whatever
// deltas are written meanwhile (the write-ahead log lets the writer go on), and no other
// reader waits for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class DatabaseHandle;
class XFile;

class XFileCursor {
 public:
  // handle: the connection whose read transaction the order was taken in (null: a listing
  // without rows).
  XFileCursor(std::unique_ptr<DatabaseHandle> handle, int32_t mediaType,
              std::shared_ptr<const std::vector<int64_t>> rowIds, size_t batchSize);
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
  // The catalogue's kept-results generation the listing was read in; none when a write was
  // seen while its read began (what it reads then belongs to no generation).
  std::optional<uint64_t> GetKeptGeneration() const { return _keptGeneration; }
  void SetKeptGeneration(std::optional<uint64_t> generation) { _keptGeneration = generation; }

 private:
  std::unique_ptr<DatabaseHandle> _handle;
  const int32_t _mediaType;
  const std::shared_ptr<const std::vector<int64_t>> _rowIds;
  const size_t _batchSize;
  size_t _position = 0;
  bool _failed = false;
  std::optional<uint64_t> _keptGeneration;
};
