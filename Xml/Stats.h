// Media statistics of the buddies: one row per online peer server, with the counts it
// advertises and those of the local copy of its catalogue, and the totals of both.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"
#include "Xml/MediaStats.h"
#include "Xml/Peer.h"

class PeerStats {
  KIV_XML_CLASS(PeerStats)

 public:
  virtual ~PeerStats() = default;

  Peer peer;
  uint32_t peerId = 0;    // its id in the client database
  int32_t peerLoad = 0;   // the packed load value
  MediaStats localStats;  // counted in the local copy of its catalogue
  MediaStats remoteStats; // as it advertises them
};

class Stats : public KivXmlMessage<Stats> {
  KIV_XML_CLASS(Stats)

 public:
  static constexpr const char* kXmlElementName = "Stats";
  virtual ~Stats() = default;

  // Adds a peer's row and its counts to the totals.
  void AddPeerStats(const PeerStats& row);

  MediaStats localTotalStats;
  MediaStats remoteTotalStats;
  std::optional<std::vector<PeerStats>> peerStats;
};
