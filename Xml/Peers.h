// A peer list with song, photo and video counts, one "Peer" row per peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Xml/KivXmlField.h"

struct PeerItem {
  KIV_XML_STRUCT(PeerItem)
 public:
  uint32_t Id = 0;
  std::string ScreenName;
  std::string Location;
  uint32_t SongCount = 0;
  uint32_t PhotoCount = 0;
  uint32_t VideoCount = 0;
  uint8_t Completion = 0;
};

// A row whose type attribute names another type is refused; without one it is a row.
template <>
struct KivXmlValue<PeerItem> {
  static constexpr bool kRepeated = false;
  static void Write(KivXmlWriter& w, const char* tag, const PeerItem& v) {
    KivXmlWriteRecord(w, tag, PeerItem::XmlInfo(), &v);
  }
  static bool Read(KivXmlReader& r, const KivXmlTag& t, PeerItem& v);
  static void Reset(PeerItem& v) { KivXmlResetRecord(PeerItem::XmlInfo(), &v); }
};

class Peers {
  KIV_XML_CLASS(Peers)

 public:
  static const char* GetXmlElementName() { return "Peers"; }
  virtual ~Peers() = default;

  std::optional<std::vector<PeerItem>> Peer;
};
