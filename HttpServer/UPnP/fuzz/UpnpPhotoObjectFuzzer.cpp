// The photo objects' readers and writers on player and buddy bytes: the first line is an
// object id for the folder, month and photo-id readers; the rest fills a photo's fields
// (title, sizes, date, type) and a page's numbers, written as an item and paged. The
// readers round-trip what they accept, expat parses every item, and no page passes its
// bounds.
#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "HttpKit/KivHttpHeaders.h"
#include "HttpServer/UPnP/UPnPPhotoIds.h"
#include "HttpServer/UPnP/UPnPPhotoItems.h"
#include "UPnPKit/KivDidlWriter.h"
#include "Xml/XFile.h"
#include "Xml/XPhotoProfile.h"

namespace {

// Feeds arbitrary ids, photo fields and page numbers to the photo code and aborts on a broken
// rule. Bytes is a cursor over the input: the text lines come first and the fixed-width numbers
// after them, so the order of reads is the input format. The first line goes to CheckIds and is
// used again as the parent id of the written items. One photo is then written under three filters
// into a single document that must parse, and the last check tests PageUPnPList on its own
// numbers.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : _data(data) {}
  std::string Line() {
    // Without a newline the rest of the input becomes the line, and later reads find nothing.
    const size_t end = _data.find('\n');
    std::string line(_data.substr(0, end));
    _data = end == std::string_view::npos ? std::string_view() : _data.substr(end + 1);
    return line;
  }
  uint64_t Number(size_t bytes) {
    uint64_t value = 0;
    // Stops at the end of the data without padding: one remaining byte 0x01 gives 1 whatever width
    // was asked.
    for (size_t i = 0; i < bytes && !_data.empty(); ++i) {
      value = value << 8 | static_cast<uint8_t>(_data.front());
      _data.remove_prefix(1);
    }
    return value;
  }

 private:
  std::string_view _data;
};

bool Parses(const std::string& didl) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  const bool ok = XML_Parse(parser, didl.data(), static_cast<int>(didl.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

void CheckIds(const std::string& id) {
  std::vector<std::string> names;
  // An accepted id must rebuild to exactly the same text from its names; a rejected one must leave
  // the list empty, so callers never see a partial path.
  if (ReadUPnPFolderId(id, names)) {
    if (names.empty() || names.size() > kUPnPMaxFolderDepth || MakeUPnPFolderId(names) != id) abort();
    for (const std::string& name : names) {
      // A name holding "/" or "|" would mean the reader had split the id in the wrong place.
      if (name.empty() || name.find('/') != std::string::npos || name.find('|') != std::string::npos) abort();
    }
  } else if (!names.empty()) {
    abort();
  }
  std::string month;
  // The return value and a non-empty month must agree, so success with an empty month fails as
  // well.
  if (ReadUPnPMonthId(id, month) != !month.empty()) abort();
  if (!month.empty() && std::string(kUPnPMonthPrefix) + month != id) abort();
  for (const std::string_view prefix :
       {kUPnPFolderPhotoPrefix, kUPnPTimelinePhotoPrefix, kUPnPAllPicturesPhotoPrefix}) {
    uint32_t fileId = 0;
    if (ReadUPnPPhotoItemId(id, prefix, fileId)) {
      // The exact comparison rules out other spellings of a number: "/007" must be rejected,
      // because 7 prints as "/7". On rejection fileId has to stay 0.
      if (std::string(prefix) + "/" + std::to_string(fileId) != id) abort();
    } else if (fileId != 0) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string id = bytes.Line();
  CheckIds(id);

  XFile file(std::vector<std::string>{bytes.Line()}, "name", 0, 0, 0, false);
  file.SetMediaType(XMEDIA_TYPE_PHOTO);
  XPhoto* photo = file.GetPhoto();
  photo->title = bytes.Line();
  const std::string agent = bytes.Line();
  file.id = static_cast<uint32_t>(bytes.Number(4));
  file.size = static_cast<uint32_t>(bytes.Number(4));
  // Not reduced to a known range, so the writer also meets type values that no enumerator names.
  file.fileType = static_cast<XFileType>(static_cast<int32_t>(bytes.Number(4)));
  photo->width = static_cast<uint32_t>(bytes.Number(4));
  photo->height = static_cast<uint32_t>(bytes.Number(4));
  photo->dateTaken = static_cast<uint32_t>(bytes.Number(4));
  // The paging inputs are four bytes wide but held in 64 bits, so each lies between 0 and
  // 4294967295.
  const uint64_t start = bytes.Number(4);
  const uint64_t count = bytes.Number(4);
  const uint64_t total = bytes.Number(4);
  const uint64_t leading = bytes.Number(4);

  KivHttpHeaders headers;
  headers.Set("User-Agent", agent);
  headers.Set("X-AV-Client-Info", agent);
  UPnPPhotoUrlBase base;
  // Derived from the file id, so the peer id varies without using up input bytes.
  base.peerId = static_cast<int32_t>(file.id ^ 0x5a5a5a5a);
  base.host = "192.168.1.20";
  base.port = 8090;
  base.requestHeaders = &headers;
  // The res told for a box of any size, the listed types one bit each.
  XPhotoProfile profile;
  profile.maxWidth = static_cast<uint32_t>(bytes.Number(4));
  profile.maxHeight = static_cast<uint32_t>(bytes.Number(4));
  const uint64_t listed = bytes.Number(1);
  if (listed & 1) profile.fileFormatsSupported.push_back(FILETYPE_JPEG);
  if (listed & 2) profile.fileFormatsSupported.push_back(FILETYPE_PNG);
  // Bits 1 and 2 matter only together with this one: a value of 3 fills the format list, but the
  // profile is never attached to base.
  if (listed & 4) base.profile = &profile;
  std::string didl = KivDidlWriter::kHeader;
  uint32_t written = 0;
  // The second, default-constructed file is not a photo and must be passed over without an error.
  const std::vector<XFile> files = {file, XFile()};
  const std::string parent = id;
  for (const char* filter : {"*", "dc:title", "res@resolution,upnp:albumArtURI"}) {
    if (AppendUPnPPhotoItems(files, base, parent, "FolderPhoto", KivDidlFilter(filter), didl, written) != 0) abort();
  }
  didl += KivDidlWriter::kFooter;
  // One photo under three filters makes 3; a count of 6 would mean the empty file was written too.
  if (written != 3 || !Parses(didl)) abort();

  const UPnPListPage page = PageUPnPList(start, count, leading, total);
  // Would wrap if firstLeading were above endLeading, but the next line aborts in that case before
  // the value is used.
  const uint64_t leadingWritten = page.endLeading - page.firstLeading;
  if (page.firstLeading > page.endLeading || page.endLeading > std::min(leading, total)) abort();
  // Has to come before the casts to uint64_t below, which would turn a negative value into a huge
  // one.
  if (page.restOffset < 0 || page.restCount < 0) abort();
  // A count of 0 sets no limit, so the page size is checked only for other values.
  if (count != 0 && leadingWritten + static_cast<uint64_t>(page.restCount) > count) abort();
  // The photos asked for lie after the subfolders and inside the list.
  if (page.restCount != 0 &&
      std::min(leading, total) + static_cast<uint64_t>(page.restOffset) + static_cast<uint64_t>(page.restCount) >
          total) {
    // With leading 3, total 10 and restOffset 5, a restCount of 2 ends at 10 and passes, while 3
    // would end at 11 and abort.
    abort();
  }
  return 0;
}
