// The key that seals secret preferences: random bytes in a file of its own beside the
// database, readable and writable by the user only, so that a copy of the database alone
// reveals no secret.
#pragma once

#include <cstddef>
#include <string>

class SecretKeyFile {
 public:
  static constexpr size_t KEY_SIZE = 32;

  explicit SecretKeyFile(const std::string& path) : _path(path) {}
  const std::string& GetPath() const { return _path; }

  // Reads the key into key (KEY_SIZE bytes). A missing file is created with a new random
  // key when create is set; an existing file is never replaced, so secrets sealed with it
  // stay readable. False after an error line.
  bool Load(bool create, unsigned char* key) const;

 private:
  // 0 read, 1 missing, 2 unusable (logged).
  int Read(unsigned char* key) const;
  bool Create() const;

  std::string _path;
};
