#include "Shared/KivOpt/KivBase64.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string_view>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivFilePath.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Complete groups per mail line: 19 groups are 76 characters.
const size_t kGroupsPerLine = 19;

// Makes the path printable in a trace line whatever bytes it holds.
std::string PathForLog(const KivFilePath& path) {
  return KivEscapedForLog(std::string_view(path.GetString(), static_cast<size_t>(path.GetOctetCount())), 1024);
}

}  // namespace

void Base64::Encode(const void* data, size_t length, std::string& out, bool lineBreaks) const {
  if (length == 0) return;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  const size_t groups = length / 3;
  const size_t rest = length % 3;
  const size_t breaks = lineBreaks ? groups / kGroupsPerLine : 0;
  // Sized once and written in place: an attachment runs to tens of MiB, and appending a
  // character at a time (or a second allocation for the line breaks) costs a multiple.
  const size_t start = out.size();
  out.resize(start + (groups + (rest != 0 ? 1 : 0)) * 4 + breaks * 2);
  char* to = out.data() + start;

  for (size_t g = 0; g < groups; ++g, in += 3) {
    const uint32_t bits = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    *to++ = kAlphabet[(bits >> 18) & 0x3F];
    *to++ = kAlphabet[(bits >> 12) & 0x3F];
    *to++ = kAlphabet[(bits >> 6) & 0x3F];
    *to++ = kAlphabet[bits & 0x3F];
    if (lineBreaks && (g + 1) % kGroupsPerLine == 0) {
      *to++ = '\r';
      *to++ = '\n';
    }
  }

  if (rest == 0) return;
  uint32_t bits = uint32_t{in[0]} << 16;
  if (rest == 2) bits |= uint32_t{in[1]} << 8;
  *to++ = kAlphabet[(bits >> 18) & 0x3F];
  *to++ = kAlphabet[(bits >> 12) & 0x3F];
  *to++ = rest == 2 ? kAlphabet[(bits >> 6) & 0x3F] : '=';
  *to = '=';
}

bool Base64::EncodeFile(const KivFilePath& path, std::string& out) const {
  FILE* file = path.OpenFile(0, 1);
  if (file == nullptr) {
    KIV_ERROR("Unable to open file %s", PathForLog(path).c_str());
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);

  if (fseek(file, 0, SEEK_END) != 0) {
    KIV_ERROR("Unable to seek file to the end %s", PathForLog(path).c_str());
    return false;
  }
  // A stream without a position (a pipe, a device) cannot be sized.
  long size = ftell(file);
  if (size < 0) {
    KIV_ERROR("Unable to seek file to the end %s", PathForLog(path).c_str());
    return false;
  }
  if (size > _maxAttachmentSize) {
    KIV_ERROR("File size bigger then the maximum attachment size. File= %s, Size=%ld, MaxSize=%ld. ",
              PathForLog(path).c_str(), size, static_cast<long>(_maxAttachmentSize));
    return false;
  }

  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size > 0 ? size : 1]);
  if (!buffer) {
    KIV_ERROR("Unable to read file %s", PathForLog(path).c_str());
    return false;
  }
  if (fseek(file, 0, SEEK_SET) != 0) {
    KIV_ERROR("Unable to seek file to the beginning %s", PathForLog(path).c_str());
    return false;
  }
  size_t count = fread(buffer.get(), 1, static_cast<size_t>(size), file);
  // A read error must not send a truncated attachment as if it were whole.
  const bool readError = ferror(file) != 0;
  closer.reset();
  if (count == 0 || readError) {
    KIV_ERROR("Unable to read file %s", PathForLog(path).c_str());
    return false;
  }
  Encode(buffer.get(), count, out, true);
  return true;
}
