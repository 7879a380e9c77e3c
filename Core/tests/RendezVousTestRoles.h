// Two small sides on the rendezvous base, for tests: a server role that registers with
// ACCEPT and serves each rendezvous on a transient thread (one stream, one encrypted sized
// buffer in, one out), and a client role that sends CONNECT, connects and makes the same
// exchange from its end. Both record what happened for the test to check.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/PeerProcessor.h"
#include "Shared/KivBase/KivMutex.h"

class ZepConnection;

namespace rdvtest {

// The texts that cross: the client's request names its connection id, the server answers
// with the id it saw.
std::string RequestText(uint32_t connectionId);
std::string AnswerText(const std::string& request);

// What a role saw of its rendezvous, in order.
struct Outcome {
  int32_t rdvResult = -1;   // CreateZepConnection
  bool exchanged = false;   // both buffers crossed and checked
  int transport = 0;
  int traversal = 0;
  uint32_t rendezVousMs = 0;  // from the last command sent to the connection
  bool socketMoved = false;   // the connection took the rendezvous's socket
  std::string error;
};

class TestRole : public PeerProcessor {
 public:
  TestRole(const char* name, bool server, const Peer& peerServer, const Peer& me,
           const std::string& password);

  bool GetConnectionServerAddress(uint32_t* address, uint16_t* tcpPort, uint16_t* udpPort) override;
  bool ResetConnectionServerAddress() override { return true; }
  int32_t GetRendezVousTimeout() override { return _answerSeconds; }
  std::unique_ptr<AbortCallback> CreateReadAbortCallback() override;

  void SetAnswerSeconds(int32_t seconds) { _answerSeconds = seconds; }
  // How long a rendezvous waits to meet the other peer (0: the transport's own time).
  void SetMeetingTimeoutMs(int32_t timeoutMs) { _meetingTimeoutMs.store(timeoutMs); }
  // The result BuildRendezVousCommand gives (the short answer wait).
  void SetShortWait(bool shortWait) { _shortWait = shortWait; }
  // BuildRendezVousCommand leaves the buffer empty, as a server sharing nothing does.
  void SetEmptyCommand(bool empty) { _emptyCommand.store(empty); }
  // Waits until count outcomes are recorded; false at the time-out.
  bool WaitOutcomes(size_t count, uint32_t timeoutMs);
  std::vector<Outcome> Outcomes();
  int Registrations();

 protected:
  void Record(const Outcome& outcome);
  void NoteCommandSent();
  uint32_t SinceCommand();

  const Peer _me;
  const std::string _password;
  int32_t _answerSeconds = 60;
  bool _shortWait = false;
  std::atomic<bool> _emptyCommand{false};
  std::atomic<int32_t> _meetingTimeoutMs{0};

 private:
  KivMutex _mutex;
  KivCondition _changed;
  std::vector<Outcome> _outcomes KIV_GUARDED_BY(_mutex);
  int _registrations KIV_GUARDED_BY(_mutex) = 0;
  uint32_t _commandSentMs KIV_GUARDED_BY(_mutex) = 0;
};

class ServerRole : public TestRole {
 public:
  ServerRole(const Peer& me, const std::string& password);

  void ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) override;
  bool BuildRendezVousCommand(XmlMessageBuffer& buffer, uint16_t localTcpPort,
                              uint16_t localUdpPort, uint32_t timeout) override;

 protected:
  bool ProcessTransientThread(std::unique_ptr<ThreadArg> arg) override;

 private:
  void Serve(PeerRendezVous& rendezVous);
};

class ClientRole : public TestRole {
 public:
  ClientRole(const Peer& me, const Peer& buddy, const std::string& password);

  void ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) override;
  bool BuildRendezVousCommand(XmlMessageBuffer& buffer, uint16_t localTcpPort,
                              uint16_t localUdpPort, uint32_t timeout) override;
};

// The exchange on a connected connection, from either end: an error text, "" when the
// buffers crossed and matched.
std::string ServeExchange(ZepConnection& connection, const std::string& keyText);
std::string ClientExchange(ZepConnection& connection, const std::string& keyText,
                           uint32_t connectionId);

}  // namespace rdvtest
