// The demo buddy's HTTP fetch over libcurl: an HTTP/1.0 GET with "Range: bytes=<offset>-",
// the entity of a 200 or 206 copied into the player's sink. Every socket is made and
// closed through SocketUtilities; redirects are not followed and only http is spoken.
#include <curl/curl.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Core/Client/TestBuddy.h"
#include "HttpKit/CacheOutputStream.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"

namespace {

// Indexed by the numeric value of TestBuddyFetchResult, so the order must follow the enum: entry
// 8, "player gone", belongs to FETCH_SINK_FAILED. A new result needs its name at the matching
// position.
const char* const kResultNames[] = {"complete",        "unknown file",    "bad size class", "nothing left",
                                    "connect failed",  "refused status",  "refused range",  "refused length",
                                    "player gone",     "cut short",       "aborted",        "bad reply"};

// The function-local static runs the global initialisation once, even when several threads start
// their first fetch together. The code is kept, so after a failure every later call logs it again.
void InitializeCurlOnce() {
  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) KIV_ERROR("TestBuddy: curl_global_init failed (%d)", static_cast<int>(initialized));
}

// One transfer's state, seen by libcurl's callbacks.
struct Transfer {
  CacheOutputStream* stream = nullptr;
  AbortCallback* abort = nullptr;
  CURL* curl = nullptr;
  uint64_t scaledOffset = 0;
  // Counted from the catalogue size and the unscaled offset, so for the smaller size classes it is
  // an upper bound and not the exact remainder.
  uint64_t limit = 0;        // bytes the player may get at most
  bool checked = false;      // the head was judged at the first body bytes
  uint64_t toSkip = 0;       // a 200 from byte 0 for a request from further on
  // Exact when lengthKnown is set, otherwise equal to limit.
  uint64_t expected = 0;     // bytes of the entity meant for the player
  bool lengthKnown = false;
  uint64_t copied = 0;
  long status = 0;
  bool contentRangeSeen = false;
  bool contentRangeOk = false;
  // Stays FETCH_COMPLETE unless a callback, or the check after the transfer, finds a reason of its
  // own.
  TestBuddyFetchResult refusal = FETCH_COMPLETE;
  // The stall watch: bytes seen and when they last grew.
  curl_off_t received = 0;
  uint32_t receivedAtMs = 0;
  uint32_t stallMs = 0;
};

// "Content-Range: bytes <first>-<last>/<total>": true when first is the asked offset.
void ReadContentRange(Transfer& transfer, const char* value, size_t length) {
  // libcurl does not end a header line with a null, so the copy gives the scan and strtoull a
  // terminator to stop at.
  std::string text(value, length);
  transfer.contentRangeSeen = true;
  const size_t bytes = text.find("bytes");
  if (bytes == std::string::npos) return;
  const char* cursor = text.c_str() + bytes + 5;
  while (*cursor == ' ') ++cursor;
  if (*cursor < '0' || *cursor > '9') return;
  char* end = nullptr;
  const unsigned long long first = strtoull(cursor, &end, 10);
  // With an asked offset of 5000, "bytes 5000-9999/10000" passes and "bytes 0-9999/10000" does
  // not. An overflowing number becomes the largest 64-bit value, which no 32-bit offset can equal.
  // The last byte and the total are not looked at.
  transfer.contentRangeOk = end != cursor && *end == '-' && first == transfer.scaledOffset;
}

size_t OnHeader(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // A new status line (none is followed, but a server may send "100 Continue") resets.
  if (length >= 5 && strncmp(buffer, "HTTP/", 5) == 0) {
    // The range of an interim reply must not vouch for the final one.
    transfer.contentRangeSeen = false;
    transfer.contentRangeOk = false;
    return length;
  }
  // Header names are compared without regard to case. sizeof counts the terminating null, hence
  // the "- 1" wherever it is used.
  static const char kName[] = "content-range:";
  if (length > sizeof kName - 1 && strncasecmp(buffer, kName, sizeof kName - 1) == 0) {
    ReadContentRange(transfer, buffer + sizeof kName - 1, length - (sizeof kName - 1));
  }
  return length;
}

// Judges the head once the body starts: status, position and length.
bool CheckHead(Transfer& transfer) {
  // Set before the verdict, because FetchFile reads it as "body bytes arrived", whether or not the
  // head was accepted.
  transfer.checked = true;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
  if (transfer.status != 200 && transfer.status != 206) {
    transfer.refusal = FETCH_REFUSED_STATUS;
    return false;
  }
  // A 206 without any Content-Range is refused as well, since contentRangeOk starts out false.
  if (transfer.status == 206 && !transfer.contentRangeOk) {
    transfer.refusal = FETCH_REFUSED_RANGE;
    return false;
  }
  // The server ignored the range: its entity starts at byte 0.
  if (transfer.status == 200) transfer.toSkip = transfer.scaledOffset;
  curl_off_t length = -1;
  curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) {
    // The first comparison keeps the subtraction from wrapping below zero. Example: a 200 with
    // length 1000, 400 bytes to skip and a limit of 700 leaves 600, which is accepted and becomes
    // expected. With a limit of 500 it would be refused.
    if (static_cast<uint64_t>(length) < transfer.toSkip ||
        static_cast<uint64_t>(length) - transfer.toSkip > transfer.limit) {
      transfer.refusal = FETCH_REFUSED_LENGTH;
      return false;
    }
    transfer.lengthKnown = true;
    transfer.expected = static_cast<uint64_t>(length) - transfer.toSkip;
  } else {
    // HTTP/1.0 without a length: the body ends with the connection, never past the file.
    transfer.expected = transfer.limit;
  }
  return true;
}

size_t OnBody(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // The error return makes curl_easy_perform stop with CURLE_WRITE_ERROR; the actual reason
  // travels in refusal.
  if (!transfer.checked && !CheckHead(transfer)) return CURL_WRITEFUNC_ERROR;
  size_t used = 0;
  if (transfer.toSkip != 0) {
    // Skipping may span several calls. With 20000 bytes to skip and blocks of 16384, the first
    // block is dropped whole, then 3616 bytes of the second, and the rest of that one goes to the
    // player.
    used = static_cast<size_t>(std::min<uint64_t>(transfer.toSkip, length));
    transfer.toSkip -= used;
  }
  // Cannot wrap: give is capped by left, so copied never passes expected.
  const uint64_t left = transfer.expected - transfer.copied;
  const size_t give = static_cast<size_t>(std::min<uint64_t>(left, length - used));
  if (give != 0) {
    if (!transfer.stream->Write(reinterpret_cast<const uint8_t*>(buffer + used), static_cast<uint32_t>(give))) {
      transfer.refusal = FETCH_SINK_FAILED;
      return CURL_WRITEFUNC_ERROR;
    }
    transfer.copied += give;
  }
  // Nothing beyond what may reach the player: the rest of a longer body is dropped.
  if (!transfer.lengthKnown && transfer.copied >= transfer.expected) return CURL_WRITEFUNC_ERROR;
  // The whole block is reported as consumed, skipped and dropped bytes included; any other count
  // would make libcurl fail the transfer.
  return length;
}

// Called at least once a second, also while nothing arrives.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.abort != nullptr && transfer.abort->MustAbort()) {
    transfer.refusal = FETCH_ABORTED;
    return 1;
  }
  // The 32-bit clock may wrap, and the unsigned subtraction below still gives the elapsed time:
  // from 4294967290 to 10 is 16 ms.
  const uint32_t now = kiv_get_time_ms();
  if (received != transfer.received) {
    transfer.received = received;
    transfer.receivedAtMs = now;
  } else if (now - transfer.receivedAtMs >= transfer.stallMs) {
    transfer.refusal = FETCH_CUT_SHORT;
    return 1;
  }
  return 0;
}

curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = SocketUtilities::CreateSocket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int CloseSocket(void*, curl_socket_t fd) { return SocketUtilities::CloseSocket(fd); }

}  // namespace

const char* TestBuddyFetchResultName(TestBuddyFetchResult result) {
  // A negative value turns into a huge index, so the single comparison covers both ends.
  const auto index = static_cast<size_t>(result);
  return index < sizeof kResultNames / sizeof kResultNames[0] ? kResultNames[index] : "?";
}

// False does not mean that nothing was written: bytes copied before a failure stay in the stream.
bool TestBuddy::WriteFileToOutputStream(uint32_t remoteId, uint32_t offset, uint32_t sizeClass,
                                        CacheOutputStream& stream, AbortCallback* abort) {
  return FetchFile(remoteId, offset, sizeClass, stream, abort) == FETCH_COMPLETE;
}

// Settles everything the catalogue can answer before touching the network, then runs one blocking
// transfer whose callbacks share the Transfer on this stack. Afterwards the callbacks' refusal and
// libcurl's own code are merged into one result.
TestBuddyFetchResult TestBuddy::FetchFile(uint32_t remoteId, uint32_t offset, uint32_t sizeClass,
                                          CacheOutputStream& stream, AbortCallback* abort) {
  const XFile* file = FindXFile(remoteId);
  if (file == nullptr) {
    KIV_WARNING("TestBuddy::WriteFileToOutputStream(): no file with remote id %" PRIu32, remoteId);
    return FETCH_UNKNOWN_FILE;
  }
  std::string name;
  uint32_t scaledOffset = 0;
  if (!FileNameAndOffset(remoteId, offset, sizeClass, file->fileType, name, scaledOffset)) {
    KIV_WARNING("TestBuddy::WriteFileToOutputStream(): size class %" PRIu32 " unknown", sizeClass);
    return FETCH_BAD_SIZE_CLASS;
  }
  // Must come before limit is computed, where an offset past the size would wrap to a huge
  // allowance.
  if (offset >= file->size) {
    KIV_DEBUG("TestBuddy::WriteFileToOutputStream(): offset %" PRIu32 " at or past the size %" PRIu32, offset,
              file->size);
    return FETCH_NOTHING_LEFT;
  }
  InitializeCurlOnce();
  const std::string url = _baseUrl + name;
  // The longest text is 13 characters, 10 digits and the dash, so 24 and the null fit.
  char range[48];
  snprintf(range, sizeof range, "Range: bytes=%" PRIu32 "-", scaledOffset);

  Transfer transfer;
  transfer.stream = &stream;
  transfer.abort = abort;
  transfer.scaledOffset = scaledOffset;
  transfer.limit = file->size - offset;
  transfer.stallMs = _times.stallMs;
  // The stall clock starts here, so connecting and waiting for the first body byte count towards
  // stallMs too.
  transfer.receivedAtMs = kiv_get_time_ms();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    KIV_ERROR("TestBuddy::WriteFileToOutputStream(): curl_easy_init failed");
    return FETCH_CONNECT_FAILED;
  }
  transfer.curl = curl;
  // libcurl does not copy the list, so it is freed only after the handle is cleaned up.
  curl_slist* headers = curl_slist_append(nullptr, range);
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the environment's proxy does not apply
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(_times.connectMs));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(_times.totalMs));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this line neither abort nor the stall watch would
  // work.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  const CURLcode code = curl_easy_perform(curl);
  // A body without a head never reached the write callback: judge the head now.
  if (code == CURLE_OK && !transfer.checked) {
    // libcurl reports CURLE_OK for a 404 too, as CURLOPT_FAILONERROR is not set, so an empty error
    // reply has to be recognised by its status.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 && status != 206) transfer.refusal = FETCH_REFUSED_STATUS;
    transfer.status = status;
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  // A callback's reason goes first, since libcurl only knows that some callback stopped the
  // transfer.
  TestBuddyFetchResult result = transfer.refusal;
  // A write error without a known length and without a refusal is how OnBody ends a body that
  // reached the limit, so it counts as complete.
  if (result == FETCH_COMPLETE && code != CURLE_OK && !(code == CURLE_WRITE_ERROR && !transfer.lengthKnown)) {
    if (transfer.checked || code == CURLE_PARTIAL_FILE || code == CURLE_OPERATION_TIMEDOUT) {
      result = FETCH_CUT_SHORT;
    } else if (code == CURLE_WEIRD_SERVER_REPLY) {
      result = FETCH_BAD_REPLY;
    } else {
      result = FETCH_CONNECT_FAILED;
    }
  }
  if (result == FETCH_COMPLETE && transfer.lengthKnown && transfer.copied < transfer.expected) {
    result = FETCH_CUT_SHORT;
  }
  // The base URL comes from the configuration, so it is escaped before it goes into a log line.
  char escapedUrl[512];
  KivEscapeForLog(url.c_str(), url.size(), escapedUrl, sizeof escapedUrl);
  if (result == FETCH_COMPLETE) {
    KIV_DEBUG("TestBuddy::WriteFileToOutputStream(): %s from %" PRIu32 ": %" PRIu64 " bytes", escapedUrl,
              scaledOffset, transfer.copied);
  } else {
    char escapedError[CURL_ERROR_SIZE + 8];
    KivEscapeForLog(error, strlen(error), escapedError, sizeof escapedError);
    KIV_WARNING("TestBuddy::WriteFileToOutputStream(): %s from %" PRIu32 ": %s (status %ld, curl %d %s), %" PRIu64
                " bytes copied",
                escapedUrl, scaledOffset, TestBuddyFetchResultName(result), transfer.status,
                static_cast<int>(code), escapedError, transfer.copied);
  }
  return result;
}
