// kiv-media-tool transcode FILE --to mp3|ogg --kbps N [--vbr] [--seconds S --fraction X]
// [--art F] -o OUT: the server's transcoding chain (factory, transcoder, sender) into a
// file, with the channels and rate the scanner would record. Test tool, never installed.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MediaLibrary/MediaFileParserMusic.h"
#include "ServerTranscoding/MusicTranscoder.h"
#include "ServerTranscoding/tests/RecordingZepConnection.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Xml/XFile.h"
#include "Xml/XMusicProfile.h"

namespace {

// Returns 2, so a caller can tell a wrong command line from the 1 used for files that cannot be
// read, transcoded or written.
int Usage(const char* tool) {
  std::fprintf(stderr,
               "usage: %s transcode FILE --to mp3|ogg --kbps N [--vbr] [--seconds S --fraction X] "
               "[--art F] -o OUT\n",
               tool);
  return 2;
}

// Appends to bytes, and may leave part of the file there when it returns false.
bool ReadWhole(const char* path, std::string* bytes) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes->append(chunk, got);
  // fread returns 0 both at the end and on an error, so only ferror tells them apart. It has to be
  // asked before the file is closed.
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

// The file's type, channels and rate as the scanner records them.
bool ParseSource(const KivFilePath& path, XFile* file) {
  // Must come first, as the type picks the parser here and is later passed to the transcoder
  // factory.
  file->fileType = static_cast<XFileType>(GetFileTypeFromPath(path, KIV_MEDIA_KIND_ANY, true));
  switch (file->fileType) {
    case FILETYPE_MP3:
      return ParseMp3(file, path, false);
    case FILETYPE_FLAC:
      return ParseFLAC(file, path, false);
    case FILETYPE_M4A:
    case FILETYPE_M4B:
    case FILETYPE_M4P:
    case FILETYPE_ALAC:
      return ParseM4x(file, path, false);
    default:
      return false;
  }
}

}  // namespace

// argv[2] is the source and options start at argv[3]. Everything is checked and read before any
// transcoding begins.
int KivMediaToolTranscode(int argc, char** argv) {
  if (argc < 3) return Usage(argv[0]);
  const char* source = argv[2];
  const char* output = nullptr;
  const char* artPath = nullptr;
  XMusicProfile profile;
  XFileType target = FILETYPE_UNKNOWN;
  double seconds = 0;
  double fraction = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    // Null when the option is the last argument, which is fine only for --vbr; the others are then
    // refused.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (option == "--vbr") {
      profile.vbrSupported = true;
      continue;
    }
    if (value == nullptr) return Usage(argv[0]);
    // Steps over the value so that the loop does not take it for an option.
    ++i;
    if (option == "--to" && std::strcmp(value, "mp3") == 0) {
      target = FILETYPE_MP3;
    } else if (option == "--to" && std::strcmp(value, "ogg") == 0) {
      target = FILETYPE_OGGVORBIS;
    } else if (option == "--kbps") {
      // strtoul gives 0 for text that is not a number, and the check after the loop refuses 0.
      profile.requestedBitRate = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (option == "--seconds") {
      seconds = std::strtod(value, nullptr);
    } else if (option == "--fraction") {
      fraction = std::strtod(value, nullptr);
    } else if (option == "--art") {
      artPath = value;
    } else if (option == "-o") {
      output = value;
    } else {
      return Usage(argv[0]);
    }
  }
  if (target == FILETYPE_UNKNOWN || output == nullptr || profile.requestedBitRate == 0 ||
      fraction < 0 || fraction > 1) {
    return Usage(argv[0]);
  }
  // The target is the only format in the profile, so the source's own format is listed only when
  // it is the same.
  profile.fileFormatsSupported = {target};

  const KivFilePath path{KivUtf8String(source)};
  XFile file;
  if (!ParseSource(path, &file) || file.GetMusic() == nullptr) {
    std::fprintf(stderr, "%s: not a music file the server transcodes (see the log)\n", source);
    return 1;
  }
  // Declared before the transcoder, which is given a pointer into it, so it is destroyed later. An
  // empty art file counts as no art.
  std::string art;
  if (artPath != nullptr && !ReadWhole(artPath, &art)) {
    std::fprintf(stderr, "cannot read %s\n", artPath);
    return 1;
  }
  const XMusic& music = *file.GetMusic();
  // Whole seconds are passed, so 12.9 becomes 12. The fraction is scaled from 0..1 to 0..32767 and
  // rounded by adding 0.5: 0.25 gives 8191.75, then 8192.
  std::unique_ptr<MediaTranscoder> transcoder = MusicTranscoder::Create(
      path, file.fileType, profile, static_cast<uint32_t>(seconds),
      static_cast<uint32_t>(fraction * 32767.0 + 0.5), music.channels,
      static_cast<int32_t>(music.samplerate),
      art.empty() ? nullptr : reinterpret_cast<const uint8_t*>(art.data()),
      static_cast<uint32_t>(art.size()));
  if (!transcoder->Initialize()) {
    std::fprintf(stderr, "%s: the transcoder cannot serve it (see the log)\n", source);
    return 1;
  }
  // Keeps every send, so the whole result is held in memory until it is written.
  kivtest::RecordingZepConnection connection;
  constexpr int kStream = 1;
  // The recorded bytes go to the file with no XOR pass, so the output is playable only because
  // Key(0) leaves them unchanged.
  const int32_t result = transcoder->Stream(nullptr, &connection, kStream, KivCrypto::Key(0));
  if (result != 0) {
    std::fprintf(stderr, "%s: transcoding failed with %d (see the log)\n", source, result);
    return 1;
  }
  const std::vector<uint8_t> bytes = connection.SentBytes(kStream);
  // Opened only after transcoding has succeeded, so a failed run does not truncate an existing
  // output file.
  FILE* out = std::fopen(output, "wb");
  // fclose is part of the check because buffered data may reach the disk only then, and a full
  // disk can first show up there.
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "cannot write %s\n", output);
    return 1;
  }
  return 0;
}
