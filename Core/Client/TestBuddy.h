// The built-in demo buddy: a peer with a fixed catalogue of twelve MP3 tracks, so that a
// new user sees a buddy with music before any real buddy is online. Its files are not
// asked of a peer but fetched with ranged HTTP GETs from a plain file server that holds
// each track at 32, 64 and 128 kbit/s ("<remote id - 1>-<rate>.mp3" under the base URL).
// Plain HTTP can be spoofed: what the server sends is only bounded and checked for its
// position, never trusted to be the track.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Shared/KivBase/KivPublished.h"
#include "Xml/PeerWithState.h"
#include "Xml/XFileSetDelta.h"

class AbortCallback;
class CacheOutputStream;

// The outcome of one fetch; only FETCH_COMPLETE means the player got the whole range.
enum TestBuddyFetchResult : int32_t {
  FETCH_COMPLETE = 0,
  FETCH_UNKNOWN_FILE = 1,     // remote id not in the catalogue
  FETCH_BAD_SIZE_CLASS = 2,   // not 256, 512 or 1024
  FETCH_NOTHING_LEFT = 3,     // offset at or beyond the catalogue size
  FETCH_CONNECT_FAILED = 4,   // no connection, or no answer at all
  FETCH_REFUSED_STATUS = 5,   // neither 200 nor 206 (redirects included)
  FETCH_REFUSED_RANGE = 6,    // a 206 that does not start at the offset
  FETCH_REFUSED_LENGTH = 7,   // a length that cannot be the rest of the file
  FETCH_SINK_FAILED = 8,      // the player is gone
  FETCH_CUT_SHORT = 9,        // the server closed or stalled mid-body, or time ran out
  FETCH_ABORTED = 10,         // shutdown
  FETCH_BAD_REPLY = 11,       // a head libcurl could not read (a negative length, ...)
};
const char* TestBuddyFetchResultName(TestBuddyFetchResult result);

// Limits of one fetch (milliseconds); tests shorten them.
struct TestBuddyFetchTimes {
  uint32_t connectMs = 10000;
  uint32_t stallMs = 30000;  // no byte for this long: stalled
  uint32_t totalMs = 900000;    // the longest song sent to the slowest player
};

class TestBuddy : public PeerWithState {
 public:
  static constexpr const char* LOCATION = "Lumivast Demo";
  static constexpr int32_t DATABASE_SIGNATURE = 1234567890;
  static constexpr uint32_t DATABASE_REVISION = 2;
  static constexpr const char* DEFAULT_BASE_URL = "http://demo.lumivastmedia.com/demo-buddy/";
  // Size classes: the 32, 64 and 128 kbit/s files.
  static constexpr uint32_t SIZE_CLASS_32 = 256;
  static constexpr uint32_t SIZE_CLASS_64 = 512;
  static constexpr uint32_t SIZE_CLASS_128 = 1024;

  // The base URL is config.xml ClientConfig TestBuddyBaseUrl, the default without one.
  TestBuddy(const char* screenName, const char* location);

  // Makes the process-wide instance and returns it; the one it replaces lives on until its
  // last reader lets go.
  static std::shared_ptr<TestBuddy> Create(const char* screenName, const char* location);

  // The catalogue, parsed on the first call: every track raw-only at 128 kbit/s, the
  // server named as this peer with its signature. Null when the text does not parse.
  const XFileSetDelta* GetXFileSetDelta();
  // The catalogue entry with that id, or null.
  const XFile* FindXFile(uint32_t remoteId);
  // The built-in document.
  static const std::string& GetCatalogueText();

  // The id of its PEERS row once registered (the key's hash until then).
  int32_t GetId() const { return _id.load(); }
  void SetId(int32_t id) { _id.store(id); }

  // Fetches the file from byte offset (of the 128 kbit/s file) in the size class and
  // copies it to the stream; abort (may be null) ends a fetch at once on shutdown.
  bool WriteFileToOutputStream(uint32_t remoteId, uint32_t offset, uint32_t sizeClass, CacheOutputStream& stream,
                               AbortCallback* abort = nullptr);
  TestBuddyFetchResult FetchFile(uint32_t remoteId, uint32_t offset, uint32_t sizeClass, CacheOutputStream& stream,
                                 AbortCallback* abort = nullptr);

  // The file name and the offset in it for a size class; false for another class.
  static bool FileNameAndOffset(uint32_t remoteId, uint32_t offset, uint32_t sizeClass, int32_t fileType,
                                std::string& name, uint32_t& scaledOffset);

  const std::string& GetBaseUrl() const { return _baseUrl; }
  void SetFetchTimes(const TestBuddyFetchTimes& times) { _times = times; }

 private:
  std::atomic<int32_t> _id{0};
  std::string _baseUrl;
  TestBuddyFetchTimes _times;
  std::once_flag _parsed;
  std::unique_ptr<XFileSetDelta> _delta;
};

// The process-wide demo buddy, made by ClientCache::Initialize whether or not the demo is
// on; null before. Replaced while cache threads read it: a reader keeps what Acquire()
// answered for as long as it uses the buddy or anything of its catalogue.
extern KivPublished<TestBuddy> TheTestBuddy;
