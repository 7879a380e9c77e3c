// Where the data of a buddy's file response goes: the content cache's receiving side,
// reached through this seam so that the connection side is built and tested without it.
// The installed receiver runs on the connection thread that read the response header.
#pragma once

#include <cstdint>

#include "Shared/KivBase/InputStreamInterface.h"

class ClientCache;
class Peer;
class XResponseFile;

class ClientFileResponseReceiver {
 public:
  virtual ~ClientFileResponseReceiver() = default;

  // An OK response from the buddy whose catalogue id is peerId: reads its data from input.
  // True when every byte was taken; the caller then also checks the stream's own result.
  virtual bool ReceiveXResponse(ClientCache& cache, const Peer& peerServer, int32_t peerId,
                                const XResponseFile& response, InputStreamInterface& input) = 0;
  // An error response (no data follows): the waiting read request is told.
  virtual void ReceiveErrorResponse(ClientCache& cache, const Peer& peerServer, int32_t peerId,
                                    const XResponseFile& response) = 0;

  // The content cache of the given ClientCache receives the response; without one the
  // data is read off (DrainResponse), so that the stream stays usable.
  static ClientFileResponseReceiver& DefaultImpl();

  // Reads the response's data from input into nothing: the announced length, or for a
  // transcoded answer until the stream ends. True when all of it came.
  static bool DrainResponse(const XResponseFile& response, InputStreamInterface& input);
};
