#include "MediaLibrary/CatalogueTextBounds.h"

#include <initializer_list>

#include "Xml/XFile.h"

namespace {

// The tag texts of each part of a file.
constexpr std::string XMusic::*kMusicTexts[] = {&XMusic::name,        &XMusic::album,    &XMusic::artist,
                                                &XMusic::albumartist, &XMusic::composer, &XMusic::comment,
                                                &XMusic::genre};
constexpr std::string XPhoto::*kPhotoTexts[] = {&XPhoto::title,       &XPhoto::subject, &XPhoto::tags,
                                                &XPhoto::comments,    &XPhoto::author,  &XPhoto::cameraMaker,
                                                &XPhoto::cameraModel, &XPhoto::location};
constexpr std::string XVideo::*kVideoTexts[] = {&XVideo::title};

// Every text at its longest escape ("&quot;"), and the markup and numbers of one file.
constexpr uint64_t kEscapeFactor = 6;
constexpr uint64_t kFileMarkupBytes = 2048;

template <typename Object, typename Part, size_t N, typename Visit>
void ForEachText(Object& part, std::string Part::*const (&texts)[N], Visit visit) {
  for (std::string Part::*text : texts) visit(part.*text);
}

template <typename File, typename Visit>
void ForEachTagText(File& file, Visit visit) {
  if (file.music) ForEachText(*file.music, kMusicTexts, visit);
  if (file.photo) ForEachText(*file.photo, kPhotoTexts, visit);
  if (file.video) ForEachText(*file.video, kVideoTexts, visit);
}

}  // namespace

bool CutAtCharacterBoundary(std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return false;
  size_t end = maxBytes;
  // Back to the first byte of the sequence the cut would split (continuation bytes are
  // 10xxxxxx); a broken sequence is cut like any other.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && maxBytes - end < 3) --end;
  text.resize(end);
  return true;
}

int BoundIndexedTexts(XFile& file) {
  int cut = 0;
  ForEachTagText(file, [&](std::string& text) { cut += CutAtCharacterBoundary(text, kMaxIndexedTextBytes) ? 1 : 0; });
  return cut;
}

uint64_t EstimatedDeltaBytes(const XFile& file) {
  uint64_t texts = file.displayName.size();
  for (const std::string& folder : file.displayPath) texts += folder.size();
  ForEachTagText(file, [&](const std::string& text) { texts += text.size(); });
  return kFileMarkupBytes + kEscapeFactor * texts;
}
