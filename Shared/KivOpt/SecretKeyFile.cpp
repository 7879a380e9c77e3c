/*
 * Loads a fixed-size random key from its own file and, when asked, makes the file first. Load
 * drives the other two: Read tells a missing file (1) from an unusable one (2), and only a missing
 * one leads to Create and a second Read. The key handed out is thus the one on disk, even when
 * another process won the race to create it.
 */
#include "Shared/KivOpt/SecretKeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivSecretBox.h"

namespace {

// A write may take only part of the data, so the rest is offered again until all of it is taken.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int SecretKeyFile::Read(unsigned char* key) const {
  // O_NOFOLLOW makes the open fail when the path itself is a symbolic link, which ends as unusable
  // (2), not as missing.
  int fd = open(_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 1;
    KIV_ERROR("Secret key file <%s> cannot be opened: %s", _path.c_str(), std::strerror(errno));
    return 2;
  }
  struct stat record;
  int result = 2;
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below.
  if (fstat(fd, &record) != 0 || !S_ISREG(record.st_mode)) {
    KIV_ERROR("Secret key file <%s> is not a regular file", _path.c_str());
  } else if (record.st_uid != geteuid()) {
    KIV_ERROR("Secret key file <%s> belongs to another user", _path.c_str());
  } else if (record.st_size != static_cast<off_t>(KEY_SIZE)) {
    KIV_ERROR("Secret key file <%s> holds %lld bytes instead of %d", _path.c_str(),
              static_cast<long long>(record.st_size), static_cast<int>(KEY_SIZE));
  } else {
    // Mode 0644 & 077 leaves 044, so the file is narrowed to 0600; a failed chmod is logged and
    // the key is still read.
    if ((record.st_mode & 077) != 0) {
      KIV_WARNING("Secret key file <%s> was readable by others; now user only", _path.c_str());
      if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        KIV_ERROR("Secret key file <%s>: chmod failed: %s", _path.c_str(), std::strerror(errno));
      }
    }
    ssize_t n;
    do {
      n = read(fd, key, KEY_SIZE);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(KEY_SIZE)) {
      result = 0;
    } else {
      KIV_ERROR("Secret key file <%s> cannot be read", _path.c_str());
    }
  }
  close(fd);
  return result;
}

bool SecretKeyFile::Create() const {
  // Written in full under a temporary name, then linked into place: a reader never sees a
  // partial key, and a key made meanwhile by another process is kept.
  std::string temporary = _path + ".new." + std::to_string(getpid());
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                S_IRUSR | S_IWUSR);
  if (fd < 0) {
    KIV_ERROR("Secret key file <%s> cannot be created: %s", temporary.c_str(), std::strerror(errno));
    return false;
  }
  unsigned char key[KEY_SIZE];
  bool written = KivCrypto::SecretBox::RandomBytes(key, sizeof key) &&
                 WriteAll(fd, key, sizeof key) && fsync(fd) == 0;
  OPENSSL_cleanse(key, sizeof key);
  close(fd);
  if (!written) {
    KIV_ERROR("Secret key file <%s> cannot be written", temporary.c_str());
    unlink(temporary.c_str());
    return false;
  }
  int linked = link(temporary.c_str(), _path.c_str());
  // Saved at once, because the unlink below may change errno.
  int linkError = errno;
  unlink(temporary.c_str());
  if (linked != 0 && linkError != EEXIST) {
    KIV_ERROR("Secret key file <%s> cannot be created: %s", _path.c_str(), std::strerror(linkError));
    return false;
  }
  if (linked == 0) KIV_INFO("Secret key file <%s> created", _path.c_str());
  return true;
}

bool SecretKeyFile::Load(bool create, unsigned char* key) const {
  int result = Read(key);
  if (result == 1 && create && Create()) result = Read(key);
  if (result == 1) KIV_ERROR("Secret key file <%s> is missing", _path.c_str());
  return result == 0;
}
