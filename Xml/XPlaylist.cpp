/*
 * Describes the playlist to the XML layer; a reset makes it a music playlist, since 0 is no
 * collection type.
 */
#include "Xml/XPlaylist.h"

const KivXmlClassInfo& XPlaylist::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XPlaylist>(
      "XPlaylist",
      KivXmlField("id", &XPlaylist::id),
      KivXmlField("name", &XPlaylist::name),
      KivXmlField("collectionType", &XPlaylist::collectionType, XPLAYLIST_MUSIC));
  return info;
}
