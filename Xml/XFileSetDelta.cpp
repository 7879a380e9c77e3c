/*
 * Describes the catalogue delta to the XML layer: the server and its database signature, the
 * revision span with its continuation flag, then an added and a deleted list each for files,
 * playlists and playlist items.
 */
#include "Xml/XFileSetDelta.h"

const KivXmlClassInfo& XFileSetDelta::XmlInfo() {
  // Built on the first call and shared by later ones. Added lists carry whole entries, deleted
  // lists only ids.
  static const KivXmlClassInfo info = KivXmlDescribe<XFileSetDelta>(
      "XFileSetDelta",
      KivXmlField("server", &XFileSetDelta::server),
      KivXmlField("databaseSignature", &XFileSetDelta::databaseSignature),
      KivXmlField("fromRevision", &XFileSetDelta::fromRevision),
      KivXmlField("toRevision", &XFileSetDelta::toRevision),
      KivXmlField("hasMoreDelta", &XFileSetDelta::hasMoreDelta),
      KivXmlField("currentRevision", &XFileSetDelta::currentRevision),
      KivXmlField("addedFiles", &XFileSetDelta::addedFiles),
      KivXmlField("deletedFileIds", &XFileSetDelta::deletedFileIds),
      KivXmlField("addedPlaylists", &XFileSetDelta::addedPlaylists),
      KivXmlField("deletedPlaylistIds", &XFileSetDelta::deletedPlaylistIds),
      KivXmlField("addedPlaylistItems", &XFileSetDelta::addedPlaylistItems),
      KivXmlField("deletedPlaylistItemIds", &XFileSetDelta::deletedPlaylistItemIds));
  return info;
}
