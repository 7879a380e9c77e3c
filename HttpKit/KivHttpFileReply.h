// A file as a reply: the whole file, or one byte range of it ("Range: bytes=first-last",
// either end may be missing, "-N" the last N bytes), with the content type of its
// extension. The body is streamed from the file (sendfile where the socket allows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "HttpKit/KivHttpRequest.h"
#include "HttpKit/KivHttpResponse.h"

struct KivHttpByteRange {
  bool hasFirst = false;
  uint64_t first = 0;
  bool hasLast = false;
  uint64_t last = 0;  // with hasFirst false: the suffix length
};

class KivHttpFileReply {
 public:
  // One range of "bytes=first-last", "bytes=first-" or "bytes=-N": false for anything
  // else (several ranges, signs, positions past 2^63 - 1, other text), which the reply
  // ignores.
  static bool ParseRange(std::string_view text, KivHttpByteRange& range);

  // The part of a file of `size` bytes a parsed range asks for: false when it is not
  // satisfiable (416), else first and count (count >= 1, first + count <= size).
  static bool ResolveRange(const KivHttpByteRange& range, uint64_t size, uint64_t& first,
                           uint64_t& count);

  // The type of a path from the text after its last "." (case-insensitive);
  // "application/octet-stream" when it is not in the table.
  static const char* GetContentType(std::string_view path);

  // Fills the reply with the file at path: 200 with the whole file, 206 "Partial Content"
  // with "Content-Range" for a satisfiable range, 416 "Requested range not satisfiable"
  // with "bytes */size" when it starts past the end. 404 "File Not Found" "HTTP/1.0" for
  // a path holding "/.." or "\.." or a NUL, a file that cannot be opened or measured, or
  // one that is not a regular file; with a root, also for a file whose real path (links
  // followed) is not inside the root's. Returns 0.
  static int SetupResponse(const KivHttpRequest& request, KivHttpResponse& response,
                           const std::string& path, const std::string& root = std::string());
};
