/*
 * Plays both ends of a rendezvous so a test can check that encrypted data crosses the resulting
 * connection. Each role builds its command and stamps the time with NoteCommandSent, later
 * receives a rendezvous object and turns it into a ZepConnection. ServeExchange and ClientExchange
 * then run mirrored steps on one stream, a PING one way and an ACK back. The results go into
 * Outcome records under TestRole's mutex, which also wakes a test blocked in WaitOutcomes. The
 * exchange helpers report errors as text, and an empty string means success.
 */
#include "Core/tests/RendezVousTestRoles.h"

#include <arpa/inet.h>

#include <memory>

#include "Core/PeerConfigManager.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/XmlCommand.h"
#include "Xml/XmlCommandBuilders.h"

namespace rdvtest {

namespace {

// Given separately to each wait of an exchange, so one that is slow at several steps can take
// longer than 10 seconds in all.
constexpr int32_t kExchangeTimeoutMs = 10000;

// Carries the rendezvous pointer from ProcessRendezVousResponse to the transient thread, where
// ProcessTransientThread casts it back.
struct RendezVousArg : ProcessorWithTransientThreads::ThreadArg {
  explicit RendezVousArg(PeerRendezVousPtr r) : rendezVous(std::move(r)) {}
  PeerRendezVousPtr rendezVous;
};

// One encrypted XmlCommand whose udpToken carries the text, as one sized buffer.
std::string SendText(ZepConnection& connection, int stream, const KivCrypto::Key& key,
                     XmlCommandType type, const std::string& text) {
  XmlCommand message;
  message.commandType = type;
  message.udpToken = text;
  std::vector<unsigned char> bytes;
  // An empty result counts as a failure too, so the other side is never sent a zero-length message
  // to decrypt.
  if (!SerializeAndEncryptXmlMessage(message, key, true, bytes) || bytes.empty()) {
    return "cannot encrypt";
  }
  const int32_t sent = ZepUtils::WriteSizedBuffer(&connection, stream, bytes.data(),
                                                  static_cast<uint32_t>(bytes.size()));
  return sent == Zep::E_OK ? "" : "write failed with " + std::to_string(sent);
}

// Undoes SendText step by step: sized read, decryption, parsing, type check. The text is written
// only when all of them succeed, so on an error the caller's string is unchanged.
std::string ReceiveText(ZepConnection& connection, int stream, const KivCrypto::Key& key,
                        XmlCommandType type, std::string& text) {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  const int32_t read = ZepUtils::AllocAndReadSizedBuffer(&connection, stream, &bytes, &size,
                                                         kExchangeTimeoutMs);
  // Takes ownership before the result is looked at, so every return below frees the buffer. If the
  // read allocated nothing, the pointer is still null and there is nothing to free.
  std::unique_ptr<uint8_t[]> owned(bytes);
  if (read != Zep::E_OK) return "read failed with " + std::to_string(read);
  std::vector<unsigned char> plain;
  if (!key.Decrypt({owned.get(), size}, plain)) return "cannot decrypt";
  std::unique_ptr<XmlCommand> message;
  if (!ParseXmlMessage(std::span<const unsigned char>(plain), &message)) return "cannot parse";
  if (message->commandType != type) return "unexpected message type";
  text = message->udpToken;
  return "";
}

// Both exchanges check this before they open or await a stream, so a key of another size ends in
// an error text instead of a failed encryption halfway through.
bool UsableKey(const KivCrypto::Key& key) {
  return key.GetSize() == 8 || key.GetSize() == 16 || key.GetSize() == 32;
}

}  // namespace

// For connection 42 this gives "request of connection 42", and AnswerText makes "answer to request
// of connection 42" of it. The client can therefore compute the answer it must get, and an answer
// built from another id does not match.
std::string RequestText(uint32_t connectionId) {
  return "request of connection " + std::to_string(connectionId);
}

std::string AnswerText(const std::string& request) { return "answer to " + request; }

// Waits for the client to open the stream, reads one PING, answers with an ACK and waits for the
// stream's end. Each step runs only while error is empty, so the first failure is the one
// returned.
std::string ServeExchange(ZepConnection& connection, const std::string& keyText) {
  const KivCrypto::Key key(keyText.c_str());
  if (!UsableKey(key)) return "unusable session key";
  int stream = -1;
  const int32_t waited = connection.WaitForNewStream(&stream, kExchangeTimeoutMs);
  if (waited != Zep::E_OK) return "no stream: " + std::to_string(waited);
  std::string request;
  std::string error = ReceiveText(connection, stream, key, XML_COMMAND_PING, request);
  if (error.empty()) error = SendText(connection, stream, key, XML_COMMAND_ACK, AnswerText(request));
  if (error.empty()) {
    // The client closes the stream once it has checked the answer, and may close the
    // connection right after (over the relay the close can overtake the stream's end).
    uint8_t byte = 0;
    int32_t got = 0;
    // This one-byte read expects no data. E_OK is taken as a second request and a time-out as a
    // stream left open, while any other result, a closed connection included, is accepted as the
    // normal end.
    const int32_t end = connection.Recv(stream, &byte, 1, &got, kExchangeTimeoutMs);
    if (end == Zep::E_TIMEOUT) error = "the client never closed the stream";
    if (end == Zep::E_OK) error = "more than one request";
  }
  // After a good exchange the client has ended the stream, so only a failure closes it from here,
  // without the graceful wait.
  if (!error.empty()) connection.CloseStream(stream, true);
  return error;
}

// Opens the stream, sends a PING that names connectionId and compares the ACK with the expected
// text. Once the stream is open, every path reaches the CloseStream call: graceful after success,
// abrupt after an error.
std::string ClientExchange(ZepConnection& connection, const std::string& keyText,
                           uint32_t connectionId) {
  const KivCrypto::Key key(keyText.c_str());
  if (!UsableKey(key)) return "unusable session key";
  int stream = -1;
  const int32_t opened = connection.OpenStream(&stream);
  if (opened != Zep::E_OK) return "no stream: " + std::to_string(opened);
  const std::string request = RequestText(connectionId);
  std::string error = SendText(connection, stream, key, XML_COMMAND_PING, request);
  std::string answer;
  if (error.empty()) error = ReceiveText(connection, stream, key, XML_COMMAND_ACK, answer);
  if (error.empty() && answer != AnswerText(request)) error = "wrong answer";
  // A graceful close returns once the server has seen the end of the stream.
  const int32_t closed = connection.CloseStream(stream, !error.empty());
  // A failed close is reported only if nothing went wrong earlier, so it cannot hide the first
  // error.
  if (error.empty() && closed != Zep::E_OK) error = "close failed with " + std::to_string(closed);
  return error;
}

// ---- TestRole

namespace {

// Tests stop roles often: the answer wait notices the shutdown within 50 ms, not a second.
class QuickAbortOnShutdown : public AbortOnShutdownCallback {
 public:
  using AbortOnShutdownCallback::AbortOnShutdownCallback;
  uint32_t GetPollInterval() override { return 50; }
};

}  // namespace

TestRole::TestRole(const char* name, bool server, const Peer& peerServer, const Peer& me,
                   const std::string& password)
    : PeerProcessor(name, server, peerServer, 1), _me(me), _password(password) {}

std::unique_ptr<AbortCallback> TestRole::CreateReadAbortCallback() {
  return std::make_unique<QuickAbortOnShutdown>(this);
}

// Without a configuration it returns false and leaves the outputs unset. The ports are converted
// to network byte order, so on a little-endian machine port 443 (0x01BB) is stored as 0xBB01; the
// address is passed on as the configuration gives it.
bool TestRole::GetConnectionServerAddress(uint32_t* address, uint16_t* tcpPort,
                                          uint16_t* udpPort) {
  PeerConfigManager* config = ThePeerConfigManager();
  if (config == nullptr) return false;
  const ConnectionServerConfig& cs = config->GetXmlDefaults().CommonConfig.ConnectionServer;
  *address = static_cast<uint32_t>(config->GetServerAddress());
  *tcpPort = htons(cs.TcpPort);
  *udpPort = htons(cs.UdpPort);
  return true;
}

// Loops because NoteCommandSent broadcasts on the same condition, so a wake-up does not mean that
// another outcome exists. Each turn waits only for the rest of the time: with 5000 ms allowed and
// a wake-up after 1200, the next wait is 3800.
bool TestRole::WaitOutcomes(size_t count, uint32_t timeoutMs) {
  const uint32_t start = kiv_get_time_ms();
  KivMutexLock lock(_mutex);
  while (_outcomes.size() < count) {
    const uint32_t elapsed = kiv_get_time_ms() - start;
    if (elapsed >= timeoutMs) return false;
    _changed.TimedWait(_mutex, timeoutMs - elapsed);
  }
  return true;
}

// Returns a copy made under the lock, so a test can walk through it while the role goes on
// recording.
std::vector<Outcome> TestRole::Outcomes() {
  KivMutexLock lock(_mutex);
  return _outcomes;
}

int TestRole::Registrations() {
  KivMutexLock lock(_mutex);
  return _registrations;
}

void TestRole::Record(const Outcome& outcome) {
  KivMutexLock lock(_mutex);
  _outcomes.push_back(outcome);
  _changed.Broadcast();
}

// Called while a command is being built, so Registrations counts commands encoded, not commands a
// server accepted. Each call overwrites the stamp that SinceCommand measures from.
void TestRole::NoteCommandSent() {
  KivMutexLock lock(_mutex);
  ++_registrations;
  _commandSentMs = kiv_get_time_ms();
  _changed.Broadcast();
}

uint32_t TestRole::SinceCommand() {
  KivMutexLock lock(_mutex);
  // Unsigned subtraction keeps the difference right when the millisecond counter wraps once.
  return kiv_get_time_ms() - _commandSentMs;
}

// ---- ServerRole

ServerRole::ServerRole(const Peer& me, const std::string& password)
    : TestRole("ServerProcessor", true, me, me, password) {}

bool ServerRole::BuildRendezVousCommand(XmlMessageBuffer& buffer, uint16_t localTcpPort,
                                        uint16_t localUdpPort, uint32_t timeout) {
  // Returns before anything is encoded or noted, so an empty command changes neither the
  // registration count nor the time stamp.
  if (_emptyCommand.load()) return false;
  PeerState state;
  state.databaseSignature = 7;
  state.databaseRevision = 3;
  state.mediaTypes = 1;
  XmlPeerRegistration sender = LocalRegistration(localTcpPort, localUdpPort, timeout);
  sender.me = _me;
  sender.password = _password;
  EncodeXmlCommandAccept(buffer, sender, state);
  NoteCommandSent();
  return _shortWait;
}

// Hands the rendezvous over and returns, because Serve may last as long as the client stays
// connected and would hold up the calling thread.
void ServerRole::ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) {
  StartTransientThread(std::make_unique<RendezVousArg>(std::move(rendezVous)));
}

bool ServerRole::ProcessTransientThread(std::unique_ptr<ThreadArg> arg) {
  // The unchecked downcast relies on RendezVousArg being the only argument type this role starts
  // threads with; a second type would need a way to tell them apart.
  Serve(*static_cast<RendezVousArg&>(*arg).rendezVous);
  return true;
}

void ServerRole::Serve(PeerRendezVous& rendezVous) {
  Outcome outcome;
  // Read before the connection attempt, so that a failed outcome also tells its transport and
  // traversal.
  outcome.transport = rendezVous.GetTransportType();
  outcome.traversal = rendezVous.GetTraversalBehavior();
  std::unique_ptr<ZepConnection> connection;
  if (_meetingTimeoutMs > 0) rendezVous.SetRendezVousTimeoutMs(_meetingTimeoutMs);
  outcome.rdvResult = rendezVous.CreateZepConnection(connection);
  outcome.socketMoved = rendezVous.GetSocket() == -1;
  if (outcome.rdvResult == Zep::E_OK) {
    outcome.error = ServeExchange(*connection, rendezVous.GetSessionKey());
    outcome.exchanged = outcome.error.empty();
    // Depends on the rendezvous alone: it is cleared even if the exchange on the connection
    // failed.
    SetRendezVousFailure(false);
    // Recorded before the wait below, otherwise a test would see the outcome only after the client
    // had left.
    Record(outcome);
    // Like a real server, the connection stays until the client goes or this side stops,
    // so the client's last packets are acknowledged.
    while (!GetMustShutdownFlag() && !connection->IsDeadOrClosed()) {
      TimedWaitShutdownRequest(2);
    }
  } else {
    outcome.error = "rendezvous failed with " + std::to_string(outcome.rdvResult);
    SetRendezVousFailure(true);
  }
  if (connection) connection->CloseConnection(true);
  KIV_INFO("ServerRole: exchange %s %s", outcome.exchanged ? "done" : "failed",
           outcome.error.c_str());
  // The success path has recorded already, so this covers only failures and each rendezvous gives
  // one outcome.
  if (outcome.rdvResult != Zep::E_OK) Record(outcome);
}

// ---- ClientRole

ClientRole::ClientRole(const Peer& me, const Peer& buddy, const std::string& password)
    : TestRole("ClientProcessor", false, buddy, me, password) {
  // Replaces the base's default of 60 seconds. A later SetAnswerSeconds still overrides it.
  _answerSeconds = 180;
}

bool ClientRole::BuildRendezVousCommand(XmlMessageBuffer& buffer, uint16_t localTcpPort,
                                        uint16_t localUdpPort, uint32_t timeout) {
  XmlPeerRegistration sender = LocalRegistration(localTcpPort, localUdpPort, timeout);
  sender.me = _me;
  sender.password = _password;
  // The id sent here is the one ProcessRendezVousResponse compares with the answer's connection
  // id.
  EncodeXmlCommandConnect(buffer, sender, _peerServer, GetRendezVousId());
  NoteCommandSent();
  return _shortWait;
}

// Connects and exchanges on the calling thread, unlike the server role, and returns once the
// outcome is recorded.
void ClientRole::ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) {
  Outcome outcome;
  outcome.transport = rendezVous->GetTransportType();
  outcome.traversal = rendezVous->GetTraversalBehavior();
  // A mismatch makes no connection and leaves the failure flag alone; the outcome keeps its
  // default rdvResult of -1.
  if (rendezVous->GetConnectionId() != GetRendezVousId()) {
    outcome.error = "connection id mismatch";
    Record(outcome);
    return;
  }
  std::unique_ptr<ZepConnection> connection;
  if (_meetingTimeoutMs > 0) rendezVous->SetRendezVousTimeoutMs(_meetingTimeoutMs);
  outcome.rdvResult = rendezVous->CreateZepConnection(connection);
  outcome.socketMoved = rendezVous->GetSocket() == -1;
  // Taken before the exchange, so it covers the time to meet the peer but not the messages.
  outcome.rendezVousMs = SinceCommand();
  if (outcome.rdvResult == Zep::E_OK) {
    SetRendezVousFailure(false);
    outcome.error = ClientExchange(*connection, rendezVous->GetSessionKey(), GetRendezVousId());
    outcome.exchanged = outcome.error.empty();
  } else {
    // Toggles the flag rather than setting it: after a success, a first time-out sets it and a
    // second one clears it again. Other errors leave it as it was.
    if (outcome.rdvResult == Zep::E_TIMEOUT || outcome.rdvResult == Zep::E_REMOTE_RESET) {
      SetRendezVousFailure(!GetRendezVousFailure());
    }
    outcome.error = "rendezvous failed with " + std::to_string(outcome.rdvResult);
  }
  if (connection) connection->CloseConnection(true);
  KIV_INFO("ClientRole: exchange %s %s", outcome.exchanged ? "done" : "failed",
           outcome.error.c_str());
  // Recorded after the close, so a test woken by this outcome finds the client's CloseConnection
  // call already finished.
  Record(outcome);
}

}  // namespace rdvtest
