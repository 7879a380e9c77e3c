// The music part of a catalogue entry. The album-art bytes travel in the file database,
// never in XML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"
#include "Xml/XFileType.h"
#include "Xml/XFileUsage.h"

class XMusic : public KivXmlMessage<XMusic> {
  KIV_XML_CLASS(XMusic)

 public:
  static constexpr const char* kXmlElementName = "XMusic";

  virtual ~XMusic() = default;

  void SetAlbumArt(const void* bytes, std::size_t size);
  void SetAlbumArt(std::string bytes) { _albumArt = std::move(bytes); }
  std::string GetAlbumArt() const { return _albumArt; }

  XFileTranscoding transcodingtype = XFILE_NO_TRANSCODING;
  uint16_t channels = 2;  // 0 after a reset
  uint8_t kind = 2;       // 0 after a reset
  std::string name;
  std::string album;
  std::string artist;
  std::string albumartist;
  std::string composer;
  std::string comment;
  std::string genre;
  uint16_t year = 0;
  uint32_t time = 0;       // ms
  uint32_t starttime = 0;  // ms
  uint32_t stoptime = 0;   // ms; the duration for the local servers
  uint16_t trackcount = 0;
  uint16_t tracknumber = 0;
  uint16_t disccount = 0;
  uint16_t discnumber = 0;
  uint8_t compilation = 0;
  uint16_t bitrate = 0;  // kbit/s
  uint32_t samplerate = 0;
  uint16_t bpm = 0;
  uint32_t albumartsize = 0;
  XFileType albumarttype = FILETYPE_UNKNOWN;

 private:
  std::string _albumArt;
};
