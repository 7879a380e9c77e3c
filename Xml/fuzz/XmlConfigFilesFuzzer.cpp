// Reads arbitrary bytes as config.xml and as the buddy, profile and favourite lists.
// Whatever reads must come to a fixed point: config.xml merged into the built-in values
// and written, read and merged again, gives the same document; a list written, read and
// written again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Shared/KivBase/KivTrace.h"
#include "Xml/BuddyList.h"
#include "Xml/ClientProfileLists.h"
#include "Xml/ConfigXml.h"
#include "Xml/Favorites.h"
#include "Xml/KivXmlDocument.h"
#include "Xml/fuzz/KivXmlFuzzFixedPoint.h"

namespace {

constexpr KivXmlTextMode kUtf8 = KivXmlTextMode::Utf8;

bool ReadConfig(std::string_view bytes, ConfigXml& merged) {
  ConfigXml read;
  KivXmlReadOptions options;
  options.mode = kUtf8;
  options.maxInflatedSize = 1 << 20;
  if (!KivXmlFromString(bytes, read, "ConfigXml", options)) return false;
  merged.MergeFrom(read);
  return true;
}

// The fixed point is checked from the first written document on: a text read with a NUL
// byte is written up to that byte, which may empty it, and an empty text is not merged.
void CheckConfig(std::string_view bytes) {
  ConfigXml first;
  if (!ReadConfig(bytes, first)) return;
  ConfigXml second;
  if (!ReadConfig(KivXmlToString(first, "ConfigXml", kUtf8), second)) std::abort();
  const std::string once = KivXmlToString(second, "ConfigXml", kUtf8);
  ConfigXml third;
  if (!ReadConfig(once, third)) std::abort();
  if (KivXmlToString(third, "ConfigXml", kUtf8) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivSetTraceLevel(3);  // failed reads log warnings: keep the output quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckConfig(bytes);
  KivXmlCheckRecordFixedPoint<BuddyList>(bytes, "BuddyList");
  KivXmlCheckRecordFixedPoint<MusicClients>(bytes, "MusicClients");
  KivXmlCheckRecordFixedPoint<PhotoClients>(bytes, "PhotoClients");
  KivXmlCheckRecordFixedPoint<Favorites>(bytes, "Favorites");
  // The buddy kinds never fail, whatever was read.
  BuddyList buddies;
  if (KivXmlFromString(bytes, buddies, "BuddyList")) {
    for (const Buddy& buddy : buddies.buddies) {
      const int32_t kinds = buddies.GetMediaTypes(buddy.name);
      if (kinds < 0 || kinds > 7) std::abort();
    }
  }
  return 0;
}
