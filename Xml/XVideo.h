// The video part of a catalogue entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"
#include "Xml/XFileUsage.h"

// Plain data without checks. Parsing keeps the constructor value of an absent element, so a width
// of 0 can mean either a sent zero or no element.
class XVideo : public KivXmlMessage<XVideo> {
  KIV_XML_CLASS(XVideo)

 public:
  static constexpr const char* kXmlElementName = "XVideo";

  virtual ~XVideo() = default;

  XFileTranscoding transcodingtype = XFILE_NO_TRANSCODING;
  std::string title;
  uint32_t dateTaken = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double aspectRatio = 0;  // "aspect-ratio"
  uint32_t duration = 0;
  uint32_t bitRate = 0;          // "bit-rate"
  uint32_t audioChannels = 0;    // "audio-channels"
  uint32_t audioSampleRate = 0;  // "audio-sample-rate"
  uint32_t numChapters = 0;      // "num-chapters"
  // Null means no list, which differs from an empty one. Nothing in this class ties its size to
  // numChapters.
  std::optional<std::vector<uint32_t>> chapterOffsets;  // "chapter-offsets"
};
