// What the client side asks of its owner, the manager of the buddy connections: the
// content cache and the catalogue store reach the manager only through this, so that they
// are built and tested without it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class ClientCache;
class Peer;
class PeerWithState;
class XRequestFileWithProfile;

// The peer-list loop's own period: before the own server is listed, after an empty list
// and before a retry. The online threshold covers three of them.
constexpr int32_t kListLoopLongestSeconds = 60;

class ClientProcessorManagerInterface {
 public:
  virtual ~ClientProcessorManagerInterface() = default;

  // Queues a catalogue request on the buddy's processor, creating it when needed.
  virtual bool RequestFileDatabaseUpdate(const PeerWithState& peer, uint32_t fromRevision,
                                         uint32_t revisionAtFirstDelta) = 0;
  // Queues a copy of the file request on the buddy's processor, creating it when needed.
  virtual bool RequestFileWithProfile(const Peer& peer, const XRequestFileWithProfile& request) = 0;
  // Makes sure the buddy's processor exists before a stream starts.
  virtual bool PreCreateClientProcessor(const Peer& peer) = 0;
  // Empties the list, then adds the key of every buddy with an alive connection.
  virtual void GetAliveClientPeers(std::vector<Peer>* peers) = 0;
  // The most buddies asked for a catalogue update in one scheduling pass.
  virtual int32_t GetMaxUpdateRequests() = 0;
  // Whether the peer is a buddy (or this account's own computer) the client side serves: a
  // former buddy the connection server still lists is not.
  virtual bool IsBuddyPeer(const Peer& /*peer*/) { return true; }
  virtual ClientCache* GetClientCache() = 0;
};
