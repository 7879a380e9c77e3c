/*
 * Answers a request with a file: SetupResponse vets the path, opens it, measures the open
 * descriptor, picks the bytes to send and hands the descriptor to a stream. ParseRange reads the
 * header's text without knowing the file, and ResolveRange then fits the result to the file's
 * size. A refused path or file becomes a 404 through NotFound; the response carries the outcome,
 * not the return value.
 */
#include "HttpKit/KivHttpFileReply.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "HttpKit/KivFileStream.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

struct ContentType {
  const char* extension;
  const char* type;
};

constexpr ContentType kContentTypes[] = {
    {"xml", "text/html"},        {"htm", "text/html"},
    {"html", "text/html"},       {"gif", "image/gif"},
    {"thm", "image/jpeg"},       {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},      {"jpe", "image/jpeg"},
    {"jp2", "image/jp2"},        {"png", "image/png"},
    {"bmp", "image/bmp"},        {"tiff", "image/tiff"},
    {"css", "text/css"},         {"js", "application/javascript"},
    {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4"},
    {"wma", "audio/x-ms-wma"},   {"wav", "audio/x-wav"},
    {"avi", "video/avi"},        {"divx", "video/avi"},
    {"xvid", "video/avi"},       {"mov", "video/mp4"},
    {"mp4", "video/mp4"},        {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},      {"wmv", "video/x-ms-wmv"},
    {"asf", "video/x-ms-asf"},   {"xsl", "text/xsl"},
};

constexpr uint64_t kMaxPosition = static_cast<uint64_t>(INT64_MAX);

// Decimal digits at text[at...] into value; false without a digit or past kMaxPosition.
bool ParsePosition(std::string_view text, size_t& at, uint64_t& value) {
  const size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    // Tested before multiplying, so value cannot overflow. With 922337203685477580 read so far, a
    // digit 7 gives exactly 2^63 - 1 and passes, while an 8 is refused.
    if (value > (kMaxPosition - digit) / 10) return false;
    value = value * 10 + digit;
    ++at;
  }
  return at > start;
}

void NotFound(KivHttpResponse& response, const char* why, const std::string& path) {
  char escaped[512];
  KivEscapeForLog(path.data(), path.size(), escaped, sizeof escaped);
  KIV_WARNING_LIMITED("File reply: %s <%s>", why, escaped);
  response.SetStatus(404, "File Not Found");
  response.SetProtocol("HTTP/1.0");
}

bool IsInside(const std::string& path, const std::string& root) {
  char realRoot[PATH_MAX];
  char realFile[PATH_MAX];
  if (realpath(root.c_str(), realRoot) == nullptr || realpath(path.c_str(), realFile) == nullptr) {
    return false;
  }
  std::string prefix(realRoot);
  // The closing slash keeps a sibling out: root /srv/www must not match /srv/www2/a. The root "/"
  // already ends in one.
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return std::string_view(realFile).substr(0, prefix.size()) == prefix;
}

}  // namespace

bool KivHttpFileReply::ParseRange(std::string_view text, KivHttpByteRange& range) {
  range = KivHttpByteRange();
  constexpr std::string_view kUnit = "bytes=";
  if (text.size() < kUnit.size() || strncasecmp(text.data(), kUnit.data(), kUnit.size()) != 0) {
    return false;
  }
  size_t at = kUnit.size();
  // A dash right here means the suffix form "-N", which leaves hasFirst false and puts N into
  // last.
  if (at < text.size() && text[at] != '-') {
    if (!ParsePosition(text, at, range.first)) return false;
    range.hasFirst = true;
  }
  if (at >= text.size() || text[at] != '-') return false;
  ++at;
  if (at < text.size()) {
    if (!ParsePosition(text, at, range.last)) return false;
    range.hasLast = true;
  }
  // Text left over means another form: "bytes=0-1,5-6" stops at the comma and is refused whole.
  if (at != text.size()) return false;
  if (!range.hasFirst && !range.hasLast) return false;
  return !(range.hasFirst && range.hasLast && range.last < range.first);
}

bool KivHttpFileReply::ResolveRange(const KivHttpByteRange& range, uint64_t size,
                                    uint64_t& first, uint64_t& count) {
  if (range.hasFirst) {
    if (range.first >= size) return false;
    first = range.first;
    // An end past the file is cut to its last byte: 900-5000 of 1000 bytes gives first 900, last
    // 999 and count 100.
    const uint64_t last = range.hasLast && range.last < size ? range.last : size - 1;
    count = last - first + 1;
    return true;
  }
  // The last N bytes: none of an empty file, and "-0" asks for nothing.
  if (range.last == 0 || size == 0) return false;
  // A suffix longer than the file means the whole file: of 1000 bytes, "-200" gives first 800, and
  // "-5000" gives first 0 and count 1000.
  count = std::min(range.last, size);
  first = size - count;
  return true;
}

const char* KivHttpFileReply::GetContentType(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = path.substr(dot + 1);
    for (const ContentType& entry : kContentTypes) {
      // The lengths must agree first, since strncasecmp compares just extension.size() characters:
      // "jp" would match "jpg", and the empty text after a final dot would match the first entry.
      if (extension.size() == std::char_traits<char>::length(entry.extension) &&
          strncasecmp(extension.data(), entry.extension, extension.size()) == 0) {
        return entry.type;
      }
    }
  }
  return "application/octet-stream";
}

int KivHttpFileReply::SetupResponse(const KivHttpRequest& request, KivHttpResponse& response,
                                    const std::string& path, const std::string& root) {
  if (path.find("/..") != std::string::npos || path.find("\\..") != std::string::npos) {
    NotFound(response, "parent folder in path", path);
    return 0;
  }
  // c_str() ends at the first NUL, so the file opened would not be the one the whole string names.
  if (path.find('\0') != std::string::npos) {
    NotFound(response, "NUL in path", path);
    return 0;
  }
  if (!root.empty() && !IsInside(path, root)) {
    NotFound(response, "not a file under the root", path);
    return 0;
  }
  const int fd = kiv_open(path.c_str(), O_RDONLY | O_CLOEXEC, 1);
  if (fd < 0) {
    NotFound(response, "cannot open", path);
    return 0;
  }
  struct stat info {};
  // Asks the descriptor, not the path, so type and size belong to the file that was opened. A
  // directory can be opened for reading too, hence the type test.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    NotFound(response, "cannot measure, or not a regular file", path);
    return 0;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  uint64_t first = 0;
  uint64_t count = size;
  KivHttpByteRange range;
  const std::string* rangeHeader = request.GetHeaders().Get("Range");
  // A missing or unparsable header leaves first 0 and count size: the whole file, with the status
  // the response came with.
  if (rangeHeader != nullptr && ParseRange(*rangeHeader, range)) {
    if (!ResolveRange(range, size, first, count)) {
      close(fd);
      response.SetStatus(416, "Requested range not satisfiable");
      response.GetHeaders().Set("Content-Range", "bytes */" + std::to_string(size));
      response.GetEntity().SetBody(std::string());
      return 0;
    }
    response.SetStatus(206, "Partial Content");
    // Both positions are inclusive, hence the - 1: first 500 and count 500 of 1000 bytes give
    // "bytes 500-999/1000".
    response.GetHeaders().Set("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                   std::to_string(first + count - 1) + "/" +
                                                   std::to_string(size));
  }
  KivHttpEntity& entity = response.GetEntity();
  entity.SetContentType(GetContentType(path));
  // Failures after the open close fd by hand; from here on the stream holds it.
  entity.SetInputStream(std::make_shared<KivFileInputStream>(fd, first, count));
  entity.SetContentLength(static_cast<int64_t>(count));
  return 0;
}
