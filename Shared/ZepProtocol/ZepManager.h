// The one owner of the Zep transport in the process: its settings, the two packet pools
// every UDP connection draws from, the factory of connections, and LAN discovery — a UDP
// server on the manager's thread that answers "ZepUdpDiscoveryRequest" with
// "ZepUdpDiscoveryResponse:<id>", and TryUdpDiscovery, which asks another peer's server.
//
// Created before any connection and deleted after the last one: connections reach the
// settings and pools through GetInstance().
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/AllocationPool.h"
#include "Shared/KivThread/Processor.h"
#include "Shared/ZepProtocol/ZepConfig.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"

class ZepConnection;

// Discovery datagrams (no terminator on the wire).
extern const char* const ZEP_UDP_DISCOVERY_REQUEST;   // "ZepUdpDiscoveryRequest"
extern const char* const ZEP_UDP_DISCOVERY_RESPONSE;  // "ZepUdpDiscoveryResponse:%d"

class ZepManager : public Processor {
 public:
  // config: the transport's settings (tests shorten its time-outs).
  ZepManager(bool useUdpDiscovery, int32_t udpDiscoveryTimeoutSeconds, const ZepConfig& config = ZepConfig());
  ~ZepManager() override;

  // Binds the discovery socket (when discovery is on) to any address and a system port.
  bool Initialize() override;
  // The discovery server, until shutdown.
  bool Process(int32_t threadIndex) override;

  // A new connection, or null for a transport or version this peer does not speak.
  std::unique_ptr<ZepConnection> CreateConnection(int transportType, int protocolVersion);
  static int GetZepUdpVersion();
  static int GetZepTcpVersion();

  // Network byte order; 0 when discovery is off.
  uint16_t GetUdpDiscoveryServerLocalPort() const { return _udpDiscoveryServerLocalPort; }
  int32_t GetUdpDiscoveryServerId() const { return _udpDiscoveryServerId; }

  // True when the discovery server at address:port (network order) answers with exactly
  // expectedId within the discovery time-out.
  bool TryUdpDiscovery(uint32_t address, uint16_t port, int32_t expectedId);

  const ZepConfig& GetZepConfig() const { return _zepConfig; }
  AllocationPool<UdpPacketIn>& GetPacketInPool() { return *_packetInPool; }
  AllocationPool<UdpPacketOut>& GetPacketOutPool() { return *_packetOutPool; }

  static ZepManager* GetInstance() {
    KIV_ASSERT(_theZepManager);
    return _theZepManager;
  }

 private:
  // The id in "ZepUdpDiscoveryResponse:<id>" followed by anything; false when the text
  // does not start so or the number does not fit an int.
  static bool ParseDiscoveryResponse(const std::string& text, int32_t* id);
  void AnswerDiscoveryRequest();

  bool _useUdpDiscovery;
  uint16_t _udpDiscoveryServerLocalPort = 0;
  int _udpDiscoveryServerSocket = -1;
  int32_t _udpDiscoveryServerId;
  int32_t _udpDiscoveryTimeout;
  ZepConfig _zepConfig;
  std::unique_ptr<AllocationPool<UdpPacketIn>> _packetInPool;
  std::unique_ptr<AllocationPool<UdpPacketOut>> _packetOutPool;

  friend class ZepManagerTestPeer;
  inline static ZepManager* _theZepManager = nullptr;
};
