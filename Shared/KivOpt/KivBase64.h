// Base64 (RFC 4648 alphabet, "=" padding) for mail bodies, attachments and credentials.
// The system only encodes; it never decodes Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class KivFilePath;

class Base64 {
 public:
  // The attachment limit every user passes (50 MiB).
  static constexpr int32_t kDefaultMaxAttachmentSize = 52428800;

  explicit Base64(int32_t maxAttachmentSize = kDefaultMaxAttachmentSize)
      : _maxAttachmentSize(maxAttachmentSize) {}

  // Appends the Base64 form of length bytes to out. With lineBreaks (mail bodies) a
  // "\r\n" follows every 76th character that completes a group of three input bytes; the
  // final padded group is never followed by one. A length of 0 appends nothing.
  void Encode(const void* data, size_t length, std::string& out, bool lineBreaks) const;

  // Appends the Base64 form of the whole file, with line breaks. False, with one error
  // trace and out unchanged, when the file cannot be opened, sized or read, is empty, or
  // is larger than the attachment limit.
  bool EncodeFile(const KivFilePath& path, std::string& out) const;

 private:
  int32_t _maxAttachmentSize;
};
