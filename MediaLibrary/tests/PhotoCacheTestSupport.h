// A photo cache on a real file in a temporary folder, under a configuration whose cache
// limit the test sets; small JPEGs made in the test; the sqlite3 shell as the independent
// reader of what was stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MediaLibrary/PhotoCacheDatabase.h"
#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "MediaLibrary/tests/PhotoTestSupport.h"

namespace kivtest {

// Colours as 0xRRGGBB.
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlue = 0x0000FF;

// Writes a JPEG of width x height in one colour, or of random noise (which compresses
// badly) when noise is set.
bool WriteJpeg(const std::string& path, uint32_t width, uint32_t height, uint32_t colour, bool noise = false,
               int quality = 90);
// The encoded bytes of such a JPEG.
std::string JpegBytes(uint32_t width, uint32_t height, uint32_t colour);
// The colour (0xRRGGBB) at the middle of encoded image bytes; -1 when they do not decode.
int64_t MiddleColour(const uint8_t* bytes, uint32_t count);
// Whether two colours are within a JPEG's error of each other.
bool NearColour(int64_t colour, uint32_t expected);

KivFilePath PathOf(const std::string& path);

class PhotoCacheFixture {
 public:
  PhotoCacheFixture();
  ~PhotoCacheFixture();

  // A new cache on the folder's file (the previous one stopped and destroyed first), as a
  // restart makes it; Initialize's result.
  bool Open();
  void Close();
  PhotoCacheDatabase& Cache() { return *_cache; }
  bool Start();
  void SetLimitMBytes(uint32_t mbytes) { _config._xmlDefaults.ClientConfig.MaxPhotoServerCacheMBytes = mbytes; }
  std::string DatabaseFile() const { return _dir.File(PhotoCacheDatabase::DATABASE_NAME); }
  std::string File(const std::string& name) const { return _dir.File(name); }

  // Stores bytes as a version of the photo (limit enforced or not); the store's result.
  bool Store(const std::string& photo, uint32_t width, uint32_t height, const std::string& bytes,
             bool enforceLimit = false);
  // The shell's SUM of the stored image bytes in KB, as the cache counts them.
  int64_t ShellBlobSizeKB() const;
  // "type width height" of each version of the photo, narrowest first, one a line.
  std::string Versions(const std::string& photo) const;

 private:
  TempDir _dir;
  DatabaseTestConfig _config;
  std::unique_ptr<PhotoCacheDatabase> _cache;
  bool _started = false;
};

}  // namespace kivtest
