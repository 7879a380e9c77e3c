// A server's catalogue changes between two revisions: the answer to XRequestDatabase.
// Each list exists only once it has an item.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"
#include "Xml/Peer.h"
#include "Xml/XFile.h"
#include "Xml/XPlaylist.h"
#include "Xml/XPlaylistItem.h"

class XFileSetDelta : public KivXmlMessage<XFileSetDelta> {
  KIV_XML_CLASS(XFileSetDelta)

 public:
  static constexpr const char* kXmlElementName = "XFileSetDelta";

  virtual ~XFileSetDelta() = default;

  Peer server;
  // A changed signature means the server's database is a new one.
  int32_t databaseSignature = 0;
  uint32_t fromRevision = 0;
  uint32_t toRevision = 0;     // never below fromRevision
  bool hasMoreDelta = false;   // toRevision < currentRevision: ask again from toRevision
  uint32_t currentRevision = 0;
  std::optional<std::vector<XFile>> addedFiles;
  std::optional<std::vector<uint32_t>> deletedFileIds;
  std::optional<std::vector<XPlaylist>> addedPlaylists;
  std::optional<std::vector<uint32_t>> deletedPlaylistIds;
  std::optional<std::vector<XPlaylistItem>> addedPlaylistItems;
  std::optional<std::vector<uint32_t>> deletedPlaylistItemIds;
};
