/*
 * Moves one XML document between an object and a file, holding the whole text in memory on the
 * way. Writing opens the file, formats the document into a string and hands it over in one call.
 * Reading gathers chunks up to the size cap and parses only once the file is closed. Failures to
 * open, read or write are logged with the path in escaped form.
 */
#include "Xml/KivXmlFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

constexpr uint32_t kModeRead = 0;
constexpr uint32_t kModeWrite = 1;
constexpr uint32_t kPathRead = 1;
constexpr uint32_t kPathCreate = 2;

// The text sits inside the object, so a temporary's pointer is good only within the expression
// that logs it.
struct EscapedPath {
  explicit EscapedPath(const KivUtf8String& path) {
    KivEscapeForLog(path.GetString(), static_cast<std::size_t>(path.GetOctetCount()), text,
                    sizeof text);
  }
  char text[512];
};

}  // namespace

bool KivXmlWriteFile(const KivUtf8String& path, const KivXmlClassInfo& info,
                     const void* object, const char* tag, KivXmlTextMode mode) {
  FILE* file = kiv_fopen(path.GetString(), kModeWrite, kPathCreate);
  if (!file) {
    KIV_ERROR("Unable to open file %s for writing: %s", EscapedPath(path).text,
              strerror(errno));
    return false;
  }
  std::string bytes;
  KivXmlWriteDocument(bytes, info, object, tag, mode);
  bytes.append("\n\n");
  // The first failing step tells why: a short write, the flush or the close.
  bool ok = true;
  int failure = 0;
  // errno is copied at the first failure because the later flush or close may overwrite it.
  auto check = [&](bool stepOk) {
    if (!stepOk && ok) {
      ok = false;
      failure = errno;
    }
  };
  check(fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
  check(fflush(file) == 0);
  // Reached even after a failed write, so the handle is released on each path that opened it.
  check(fclose(file) == 0);
  if (!ok) {
    KIV_ERROR("Unable to write file %s: %s", EscapedPath(path).text, strerror(failure));
  }
  return ok;
}

int KivXmlReadFile(const KivUtf8String& path, const KivXmlClassInfo& info, void* object,
                   const char* tag, KivXmlTextMode mode) {
  FILE* file = kiv_fopen(path.GetString(), kModeRead, kPathRead);
  if (!file) {
    KIV_WARNING("Unable to open file %s: %s", EscapedPath(path).text, strerror(errno));
    return 0;
  }
  std::string bytes;
  char chunk[16384];
  bool tooLarge = false;
  std::size_t got = 0;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
    // Tested before appending, so bytes stays within the limit; a file of exactly that size is
    // accepted.
    if (bytes.size() + got > KIV_XML_MAX_FILE_SIZE) {
      tooLarge = true;
      break;
    }
    bytes.append(chunk, got);
  }
  // A zero from fread means end of file or an error alike, and the stream can be asked which only
  // before it is closed.
  const bool readError = ferror(file) != 0;
  fclose(file);
  if (readError || tooLarge) {
    KIV_WARNING("XML file %s not read: %s", EscapedPath(path).text,
                tooLarge ? "larger than the limit" : "read error");
    return -2;
  }
  KivXmlReadOptions options;
  options.mode = mode;
  std::string why;
  if (!KivXmlReadDocument(bytes.data(), bytes.size(), info, object, tag, options, &why)) {
    KIV_WARNING("XML file %s not read", EscapedPath(path).text);
    return -2;
  }
  return 1;
}
