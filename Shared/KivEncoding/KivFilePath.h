// A file path: UTF-8 text with "/" as separator, relative or absolute, never normalised.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivEncoding/KivUtf8String.h"

// The file-system calls behind KivFilePath, a seam (KivSeam<KivFileSystem>): tests
// install one to watch or fail the calls.
class KivFileSystem {
 public:
  // The real calls.
  static KivFileSystem& DefaultImpl();
  virtual ~KivFileSystem() = default;
  // As mkdir(2).
  virtual int Mkdir(const char* path, mode_t mode) = 0;
};

class KivFilePath : public KivUtf8String {
 public:
  KivFilePath() = default;
  // A literal path: KivFilePath(KivUtf8String("/tmp/x")).
  explicit KivFilePath(const KivUtf8String& text) : KivUtf8String(text) {}
  KivFilePath(const KivFilePath& other) = default;
  KivFilePath& operator=(const KivFilePath& other) = default;
  ~KivFilePath() override = default;

  // Joins other after one "/" (always inserted). Empty or failed inputs change nothing;
  // an empty path becomes a copy of other.
  void Append(const KivFilePath& other);
  // Splits at the last "/": "a.mp3" gives "." and "a.mp3"; "/a" gives "" and "a".
  // False (outputs untouched) for an empty or failed path or when both outputs are null.
  bool Split(KivFilePath* directory, KivFilePath* fileName) const;

  // 0, or -1 after logging the failure.
  int Stat(struct stat* record) const;
  // Path kind 1 or 2 (anything else fails with ENOENT). Descriptor or -1.
  int Open(int flags, uint32_t pathKind) const;
  // Mode index 0 "r", 1 "w", 2 "a", 3 "r+", 4 "w+", 5 "a+". Stream or null.
  FILE* OpenFile(uint32_t modeIndex, uint32_t pathKind) const;
  // Creates the directory (with parents: every missing level, relative paths from the
  // current folder). 0 when it exists afterwards, else -1 with one logged error.
  int CreateDirectory(bool withParents) const;
};
