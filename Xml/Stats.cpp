/*
 * Describes the statistics message and its rows to the XML code, and grows the message row by row
 * while keeping both totals in step.
 */
#include "Xml/Stats.h"

const KivXmlClassInfo& PeerStats::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<PeerStats>(
      "PeerStats",
      KivXmlField("peer", &PeerStats::peer),
      KivXmlField("peerId", &PeerStats::peerId),
      KivXmlField("peerLoad", &PeerStats::peerLoad),
      KivXmlField("localStats", &PeerStats::localStats),
      KivXmlField("remoteStats", &PeerStats::remoteStats));
  return info;
}

const KivXmlClassInfo& Stats::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<Stats>(
      "Stats",
      KivXmlField("localTotalStats", &Stats::localTotalStats),
      KivXmlField("remoteTotalStats", &Stats::remoteTotalStats),
      KivXmlField("peerStats", &Stats::peerStats));
  return info;
}

// The totals match the rows as long as rows enter here; one pushed straight into peerStats is not
// counted.
void Stats::AddPeerStats(const PeerStats& row) {
  // The list is absent, not empty, until the first row.
  if (!peerStats) peerStats.emplace();
  peerStats->push_back(row);
  localTotalStats += row.localStats;
  remoteTotalStats += row.remoteStats;
}
