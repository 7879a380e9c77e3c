#include "Shared/KivOpt/KivBase64.h"

#include <algorithm>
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

// The characters Encode appends for length bytes.
size_t EncodedLength(size_t length, bool lineBreaks) {
  const size_t groups = length / 3;
  const size_t breaks = lineBreaks ? groups / kGroupsPerLine : 0;
  return (groups + (length % 3 != 0 ? 1 : 0)) * 4 + breaks * 2;
}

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
  // Sized once and written in place: an attachment runs to tens of MiB, and appending a
  // character at a time (or a second allocation for the line breaks) costs a multiple.
  const size_t start = out.size();
  out.resize(start + EncodedLength(length, lineBreaks));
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

  if (fseek(file, 0, SEEK_SET) != 0) {
    KIV_ERROR("Unable to seek file to the beginning %s", PathForLog(path).c_str());
    return false;
  }
  // Read and encoded a piece at a time rather than held whole beside its encoding. A piece
  // is whole mail lines, so the line breaks fall as they would for the file in one.
  const size_t pieceBytes = kGroupsPerLine * 3 * 1024;
  std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[pieceBytes]);
  if (!piece) {
    KIV_ERROR("Unable to read file %s", PathForLog(path).c_str());
    return false;
  }
  const size_t start = out.size();
  const size_t wanted = static_cast<size_t>(size);
  out.reserve(start + EncodedLength(wanted, true));
  size_t count = 0;
  while (count < wanted) {
    const size_t ask = std::min(pieceBytes, wanted - count);
    const size_t got = fread(piece.get(), 1, ask, file);
    Encode(piece.get(), got, out, true);
    count += got;
    if (got < ask) break;  // the end of the file or an error
  }
  // A read error must not send a truncated attachment as if it were whole.
  const bool readError = ferror(file) != 0;
  closer.reset();
  if (count == 0 || readError) {
    out.resize(start);
    KIV_ERROR("Unable to read file %s", PathForLog(path).c_str());
    return false;
  }
  return true;
}
