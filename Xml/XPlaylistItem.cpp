/*
 * Describes the item to the XML layer: its own id, its playlist's and the file's.
 */
#include "Xml/XPlaylistItem.h"

const KivXmlClassInfo& XPlaylistItem::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XPlaylistItem>(
      "XPlaylistItem",
      KivXmlField("id", &XPlaylistItem::id),
      KivXmlField("playlistId", &XPlaylistItem::playlistId),
      KivXmlField("fileId", &XPlaylistItem::fileId));
  return info;
}
