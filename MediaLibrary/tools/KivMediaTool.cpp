// Test tool, never installed: kiv-media-tool info FILE prints the file's catalogue entry
// as the XML writer writes it; kiv-media-tool mp4 FILE what the MPEG-4 reader sees;
// kiv-media-tool transcode (ServerTranscoding/tools) runs the transcoding chain into a file.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "MediaLibrary/MediaFileParserMusic.h"
#include "MediaLibrary/MediaFileParserPhoto.h"
#include "MediaLibrary/Mp4Reader.h"
#include "Shared/KivBase/KivLog.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Xml/XFile.h"
#include "Xml/XmlMessageBuffer.h"

// Declared ahead of the unnamed namespace on purpose: inside it the name would be local to this
// file and the call in main() would not link.
int KivMediaToolTranscode(int argc, char** argv);

namespace {

// Builds the entry from the file's status, lets its type pick a parser, and prints the XML only
// after the parse has succeeded. Failures go to stderr with result 1, so stdout holds either a
// whole entry or nothing.
int Info(const char* pathText) {
  KivFilePath path{KivUtf8String(pathText)};
  struct stat status = {};
  if (path.GetError() != 0 || path.Stat(&status) != 0) {
    std::fprintf(stderr, "cannot read %s\n", pathText);
    return 1;
  }
  KivFilePath folder, name;
  path.Split(&folder, &name);
  XFile file({}, name.ToStdString(), static_cast<uint32_t>(status.st_ctime),
             static_cast<uint32_t>(status.st_mtime), static_cast<uint32_t>(status.st_size), false);
  // Must be set before the switch, which picks the parser by this type alone.
  file.fileType = static_cast<XFileType>(GetFileTypeFromPath(path, KIV_MEDIA_KIND_ANY, true));
  bool parsed = false;
  // Kind 1 is music and 2 is photos. Within music the exact type still decides, and a type without
  // a branch is turned down.
  switch (XFileTypeMediaKind(file.fileType)) {
    case 1:
      if (file.fileType == FILETYPE_MP3) {
        parsed = ParseMp3(&file, path, true);
      } else if (file.fileType == FILETYPE_FLAC) {
        parsed = ParseFLAC(&file, path, true);
      } else if (file.fileType == FILETYPE_M4A || file.fileType == FILETYPE_M4B ||
                 file.fileType == FILETYPE_M4P) {
        parsed = ParseM4x(&file, path, true);
      } else if (file.fileType == FILETYPE_WMA) {
        parsed = ParseSfa(&file, path);
      } else {
        std::fprintf(stderr, "%s: not a music file this tool reads\n", pathText);
        return 1;
      }
      break;
    case 2:
      parsed = ParsePhoto(&file, path, true);
      break;
    default:
      std::fprintf(stderr, "%s: not a media file this tool reads\n", pathText);
      return 1;
  }
  if (!parsed) {
    std::fprintf(stderr, "%s: refused (see the log)\n", pathText);
    return 1;
  }
  XmlMessageBuffer buffer;
  SerializeXmlMessage(file, buffer);
  // Leaves out the buffer's last byte, and a newline is written in its place. The test for zero
  // keeps an empty buffer from giving a length below zero.
  std::fwrite(buffer.data, 1, buffer.length > 0 ? buffer.length - 1 : 0, stdout);
  std::fputc('\n', stdout);
  return 0;
}

// A tag may hold several values, so the index runs until the reader has no more; an absent tag
// prints nothing. At most 32 bytes are shown: a value of 40 bytes gives its full count, 32 hex
// pairs and then " ...".
void PrintTag(const Mp4Reader& reader, const char* label, const char* tag) {
  const uint8_t* bytes = nullptr;
  std::size_t count = 0;
  for (std::size_t i = 0; reader.GetTagData(tag, i, &bytes, &count); ++i) {
    std::printf("tag %s[%zu]: %zu bytes:", label, i, count);
    for (std::size_t n = 0; n < count && n < 32; ++n) std::printf(" %02x", bytes[n]);
    std::printf("%s\n", count > 32 ? " ..." : "");
  }
}

int Mp4(const char* pathText) {
  Mp4Reader reader;
  if (!reader.Open(KivFilePath{KivUtf8String(pathText)})) {
    std::fprintf(stderr, "%s: %s\n", pathText, reader.Error().c_str());
    return 1;
  }
  std::printf("brand: %s\ntracks: %u\n", reader.MajorBrand().c_str(), reader.TrackCount());
  for (uint32_t index = 0; index < reader.TrackCount(); ++index) {
    const Mp4Track* track = reader.TrackAt(index);
    // The loop goes by position, while the number printed is the id stored in the track; the two
    // need not agree.
    const uint32_t id = track->trackId;
    std::printf("track %u: time scale %u, duration %llu (%llu ms), channels %d, sample rate %u, "
                "bit rate %llu\n",
                id, track->timeScale, static_cast<unsigned long long>(track->duration),
                static_cast<unsigned long long>(Mp4Reader::DurationMs(*track)), track->channels,
                track->sampleRate, static_cast<unsigned long long>(reader.AverageBitRate(*track)));
    std::printf("  es configuration:");
    for (uint8_t byte : track->esConfiguration) std::printf(" %02x", byte);
    std::printf("\n  object type indication 0x%02x, audio object type %d\n",
                track->objectTypeIndication, Mp4Reader::AudioObjectType(*track));
    std::printf("  samples %u, largest %u\n", track->sampleCount, reader.MaxSampleSize(*track));
  }
  // Some literals are split because a hex escape takes in every hex digit after it: in "\xA9alb"
  // the a would join the escape, while the n of "\xA9nam" is no hex digit and ends it.
  const char* tags[][2] = {{"name", "\xA9nam"}, {"album", "\xA9" "alb"}, {"artist", "\xA9" "ART"},
                           {"albumartist", "aART"}, {"composer", "\xA9wrt"}, {"genre", "\xA9gen"},
                           {"gnre", "gnre"}, {"comment", "\xA9" "cmt"}, {"day", "\xA9" "day"},
                           {"tmpo", "tmpo"}, {"trkn", "trkn"}, {"disk", "disk"}, {"cpil", "cpil"},
                           {"covr", "covr"}};
  for (const auto& tag : tags) PrintTag(reader, tag[0], tag[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the argument count, since transcode takes arguments of its own and checks them
  // itself.
  if (argc >= 2 && std::strcmp(argv[1], "transcode") == 0) {
    KivLogToFile("/dev/stderr", 2);
    return KivMediaToolTranscode(argc, argv);
  }
  // A wrong call exits with 2, apart from the 1 of a file that cannot be read or parsed.
  if (argc != 3 || (std::strcmp(argv[1], "info") != 0 && std::strcmp(argv[1], "mp4") != 0)) {
    std::fprintf(stderr, "usage: %s info|mp4 FILE, or transcode FILE ...\n", argv[0]);
    return 2;
  }
  KivLogToFile("/dev/stderr", 2);
  if (std::strcmp(argv[1], "mp4") == 0) return Mp4(argv[2]);
  InitializePhotoParser();
  // The result is held so that the photo parser is shut down on failure too. The mp4 command has
  // returned by now, as it uses only Mp4Reader.
  int result = Info(argv[2]);
  TerminatePhotoParser();
  return result;
}
