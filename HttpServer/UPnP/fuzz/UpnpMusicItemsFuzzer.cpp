// Songs of any tags, size, type, duration, bit rates and fudge factor through the music
// item writer, and random ids through the key readers: expat reads every item, a written
// res@size is the senders' estimate (transcoded) or the file's size (raw), and there is no
// undefined behaviour. Input: a 14-byte head (peer, port, player, profile), then per song 20 bytes of numbers, then length-prefixed texts
// (name, artist, album, genre, parent id, id base, Filter, key).
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HttpKit/KivHttpHeaders.h"
#include "HttpServer/MediaReplyPlan.h"
#include "HttpServer/UPnP/UPnPMusicItems.h"
#include "UPnPKit/KivDidlWriter.h"
#include "Xml/XFile.h"
#include "Xml/XMusicProfile.h"

namespace {

// Turns fuzz bytes into player settings and up to 16 songs, writes each song as a DIDL-Lite item
// and aborts when the result breaks a rule. Reader hands out the bytes in a fixed order, so moving
// any read changes what every later field of a saved input means. One writer with the "*" filter
// serves the whole input; its items go through ParseItem, which records the res element in a
// Check, and the recorded size is compared with one worked out here from ResourceFor. A second
// writer, made per song, uses the random filter and is checked only for well-formed XML.
struct Reader {
  const uint8_t* data;
  size_t size;

  uint32_t Number(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      // Big-endian; past the end zeros are shifted in, so one remaining byte 0x01 read as
      // Number(4) gives 0x01000000.
      value = value << 8 | (size > 0 ? *data : 0);
      if (size > 0) ++data, --size;
    }
    return value;
  }
  std::string Text() {
    // std::min takes size by reference, so it is compared after Number has consumed the length
    // byte. With only the byte 5 left, size is then 0 and the text is empty rather than running
    // past the data.
    const size_t length = size > 0 ? std::min<size_t>(Number(1), size) : 0;
    std::string text(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
    return text;
  }
};

// sizeWritten is kept apart from size so that a missing attribute can be told from an empty one.
struct Check {
  bool sawRes = false;
  bool sizeWritten = false;
  std::string size;
};

// Expat over one item in its frame; the res element's size attribute.
bool ParseItem(const std::string& item, Check& check) {
  const std::string document = std::string(KivDidlWriter::kHeader) + item + KivDidlWriter::kFooter;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &check);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* c = static_cast<Check*>(data);
    if (std::string_view(name) != "res") return;
    c->sawRes = true;
    // Expat passes names and values alternately and ends the array with a null name, hence the
    // step of two.
    for (int i = 0; attributes[i] != nullptr; i += 2) {
      if (std::string_view(attributes[i]) == "size") {
        c->sizeWritten = true;
        c->size = attributes[i + 1];
      }
    }
  });
  // The final 1 marks the end of input, so an element left open is an error too.
  const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// The abort is what makes the fuzzing engine keep the input as a failure.
[[noreturn]] void Fail(const char* what, const std::string& item) {
  fprintf(stderr, "UpnpMusicItemsFuzzer: %s\n%s\n", what, item.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  XMusicProfile profile;
  KivHttpHeaders headers;
  UPnPMusicUrls urls;
  UPnPMusicRequest request;
  request.profile = &profile;
  request.headers = &headers;
  request.host = "192.0.2.7";
  urls.peerServerId = static_cast<int32_t>(in.Number(4));
  urls.port = static_cast<uint16_t>(in.Number(2));
  const uint32_t global = in.Number(1);
  // The bits combine: a value of 6 sets both headers and leaves emulateMediaConnect off.
  urls.emulateMediaConnect = global & 1;
  if (global & 2) headers.Set("User-Agent", "Xbox/2.0");
  if (global & 4) headers.Set("X-AV-Client-Info", "mn=\"PLAYSTATION 3\"");
  // The one listed format is 0 to 13 while a song's type below is 0 to 15, so types 14 and 15
  // never match the profile.
  profile.fileFormatsSupported = {static_cast<XFileType>(in.Number(1) % 14)};
  profile.requestedBitRate = in.Number(2);
  profile.transcodeFudgeFactor = static_cast<int32_t>(in.Number(4));

  UPnPMusicItemWriter everything(urls, request, "*");
  // A song begun on the last few bytes is still completed, with zeros for numbers and empty texts.
  for (int songs = 0; songs < 16 && in.size > 0; ++songs) {
    XFile file;
    file.id = in.Number(4);
    file.size = in.Number(4);
    file.fileType = static_cast<XFileType>(in.Number(1) % 16);
    const uint32_t flags = in.Number(1);
    // Changes per song although the writer is built once outside the loop; the same flag goes to
    // ResourceFor below, so both must judge the song alike.
    request.isThisPeer = flags & 1;
    file.SetMediaType(flags & 2 ? XMEDIA_TYPE_PHOTO : XMEDIA_TYPE_MUSIC);
    XMusic music;
    music.stoptime = in.Number(4);
    music.bitrate = static_cast<uint16_t>(in.Number(2));
    music.year = static_cast<uint16_t>(in.Number(2));
    music.tracknumber = static_cast<uint16_t>(in.Number(2));
    music.transcodingtype = flags & 4 ? XFILE_RAW_FORMAT_ONLY : XFILE_NO_TRANSCODING;
    music.name = in.Text();
    music.artist = in.Text();
    music.album = in.Text();
    music.genre = in.Text();
    if (file.music) *file.music = music;
    const std::string parent = in.Text();
    const std::string idBase = in.Text();
    const std::string filter = in.Text();
    const std::string key = in.Text();

    // The key readers on the id's text.
    const std::string_view rest = UPnPIdKey(key, idBase);
    uint32_t fileId = 0;
    // Nine digits reach at most 999999999, below the 32-bit limit. The number may print shorter
    // than the key, as 7 for "007", so only growth counts as a failure.
    if (ReadUPnPSongKey(rest, fileId) && rest.size() < 10 && !rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      // Up to nine digits always fit.
      if (std::to_string(fileId).size() > rest.size()) Fail("song key grew", key);
    }
    std::string_view playlist, songKey;
    // The 1 is the separator: "a/b/12" split into "a/b" and "12" gives 3 + 1 + 2 = 6, the whole
    // length.
    if (SplitPlaylistSongKey(rest, playlist, songKey) && playlist.size() + 1 + songKey.size() != rest.size()) {
      Fail("playlist key lost bytes", key);
    }

    std::string item;
    uint32_t count = 0;
    if (everything.Add({&file, 1}, parent, idBase, flags & 8, flags & 16, item, count) != 0) {
      // A refusal is accepted only with an empty id base and bit 8 clear.
      if (!idBase.empty() || (flags & 8)) Fail("writer refused a song", item);
      continue;
    }
    // A file without music must be skipped quietly: Add returns 0, appends nothing and leaves the
    // count at 0.
    if (!file.music) {
      if (!item.empty() || count != 0) Fail("a photo was written", item);
      continue;
    }
    if (count != 1) Fail("song not counted", item);
    Check check;
    if (!ParseItem(item, check) || !check.sawRes) Fail("expat refused the item", item);
    const UPnPSongResource res = UPnPMusicItemWriter::ResourceFor(file, profile, request.isThisPeer);
    const uint32_t expected = res.transcode ? EstimateTranscodedSize(music.bitrate, profile.requestedBitRate,
                                                                     music.stoptime, profile.transcodeFudgeFactor,
                                                                     file.fileType)
                                            : file.size;
    // An estimate of 0 means unknown, so the attribute must be absent. A raw file of size 0 takes
    // the other branch and must still carry size "0".
    if (res.transcode && expected == 0) {
      if (check.sizeWritten) Fail("size written for an unknown estimate", item);
    } else if (!check.sizeWritten || check.size != std::to_string(expected)) {
      Fail("res@size is not what the sender sends", item);
    }

    // The same song under the random Filter still parses.
    UPnPMusicItemWriter filtered(urls, request, filter);
    std::string narrow;
    count = 0;
    if (filtered.Add({&file, 1}, parent, idBase, flags & 8, flags & 16, narrow, count) == 0) {
      Check ignored;
      if (!ParseItem(narrow, ignored)) Fail("expat refused the filtered item", narrow);
    }
  }
  return 0;
}
