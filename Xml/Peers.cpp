/*
 * Describes a peer list and its rows to the XML code and reads a single row, refusing one that
 * declares another type before its fields are read.
 */
#include "Xml/Peers.h"

#include "Shared/KivBase/KivTrace.h"

const KivXmlClassInfo& PeerItem::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<PeerItem>(
      "PeerItem",
      KivXmlField("Id", &PeerItem::Id),
      KivXmlField("ScreenName", &PeerItem::ScreenName),
      KivXmlField("Location", &PeerItem::Location),
      KivXmlField("SongCount", &PeerItem::SongCount),
      KivXmlField("PhotoCount", &PeerItem::PhotoCount),
      KivXmlField("VideoCount", &PeerItem::VideoCount),
      KivXmlField("Completion", &PeerItem::Completion));
  return info;
}

bool KivXmlValue<PeerItem>::Read(KivXmlReader& r, const KivXmlTag& t, PeerItem& v) {
  std::string type;
  if (r.Attribute(t, "type", type)) {
    std::string_view local(type);
    // Drops a namespace prefix: "q1:PeerItem" is compared as "PeerItem", and a name without a
    // colon as it stands.
    std::size_t colon = local.find(':');
    if (colon != std::string_view::npos) local.remove_prefix(colon + 1);
    if (local != "PeerItem") {
      char escaped[96];
      // The text comes from the document, so at most its first 40 bytes are escaped for the
      // message.
      KivEscapeForLog(type.data(), type.size() > 40 ? 40 : type.size(), escaped, sizeof escaped);
      return r.Fail(std::string("row of type <") + escaped + "> where PeerItem was expected");
    }
  }
  return KivXmlReadRecord(r, t, PeerItem::XmlInfo(), &v);
}

const KivXmlClassInfo& Peers::XmlInfo() {
  static const KivXmlClassInfo info =
      KivXmlDescribe<Peers>("Peers", KivXmlField("Peer", &Peers::Peer));
  return info;
}
