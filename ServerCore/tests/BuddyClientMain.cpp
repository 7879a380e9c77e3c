// A buddy's client for the end-to-end tests of the server side: meets a real peer through
// the connection server (its folder is that of argv[0]; the command line is the peer's own,
// "-n name -l location -p password"), then asks it for files and for its catalogue and
// keeps the answers as they came, for the test to read with tools of its own. Environment:
//   KIV_BUDDY        "name - location" of the serving peer
//   KIV_BUDDY_FILES  file ids to ask for, separated by commas
//   KIV_BUDDY_OUT    folder for the answers: "key.txt" (the session key), for each id
//                    "<id>.header" (the enciphered answer header), "<id>.block" (size and
//                    offset of the block), "<id>.data" (the data as received), and
//                    "delta.bin" (the enciphered catalogue answer)
//   KIV_BUDDY_WAIT_MS  how long to wait for the meeting (30000)
// Prints "OUTCOME rdv=<code> error=<text>" and exits 0 when every answer arrived.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Core/PeerConfigManager.h"
#include "Core/PeerInterface.h"
#include "Core/PeerRendezVous.h"
#include "Core/tests/RendezVousTestRoles.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/XRequestDatabase.h"
#include "Xml/XRequestFile.h"
#include "Xml/XmlMessageBuffer.h"

namespace {

constexpr int32_t kAnswerTimeoutMs = 10000;
constexpr uint32_t kAllMediaTypes = 3;

std::string Env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

bool Save(const std::string& path, const void* bytes, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

std::vector<uint32_t> FileIds(const std::string& list) {
  std::vector<uint32_t> ids;
  std::stringstream stream(list);
  std::string item;
  while (std::getline(stream, item, ','))
    if (!item.empty()) ids.push_back(static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10)));
  return ids;
}

class Exchange {
 public:
  Exchange(ZepConnection& connection, const std::string& keyText, const std::string& out)
      : _connection(connection), _key(keyText.c_str()), _out(out) {}

  template <class T>
  std::string Send(int stream, const T& message) {
    std::vector<unsigned char> bytes;
    if (!SerializeAndEncryptXmlMessage(message, _key, true, bytes)) return "cannot encipher";
    const int32_t sent =
        ZepUtils::WriteSizedBuffer(&_connection, stream, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return sent == Zep::E_OK ? "" : "write failed with " + std::to_string(sent);
  }
  // One sized buffer into the file.
  std::string ReceiveSized(int stream, const std::string& name) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    const int32_t read = ZepUtils::AllocAndReadSizedBuffer(&_connection, stream, &bytes, &size, kAnswerTimeoutMs);
    std::unique_ptr<uint8_t[]> owned(bytes);
    if (read != Zep::E_OK) return name + ": read failed with " + std::to_string(read);
    return Save(_out + "/" + name, owned.get(), size) ? "" : name + ": cannot save";
  }
  std::string RequestFile(int stream, uint32_t requestId, uint32_t fileId) {
    const std::string name = std::to_string(fileId);
    std::string error = Send(stream, XRequestFile(requestId, fileId, XREQUEST_TYPE_RAW));
    if (error.empty()) error = ReceiveSized(stream, name + ".header");
    uint32_t size = 0;
    uint32_t offset = 0;
    if (error.empty()) {
      const int32_t read = ZepUtils::ReadSizeAndOffset(&_connection, stream, &size, &offset, kAnswerTimeoutMs);
      if (read != Zep::E_OK) error = name + ": no block header: " + std::to_string(read);
    }
    if (error.empty()) {
      const std::string block = std::to_string(size) + " " + std::to_string(offset) + "\n";
      std::vector<uint8_t> data(size);
      const int32_t read = ZepUtils::ReadExactly(&_connection, stream, data.data(), size, kAnswerTimeoutMs);
      if (read != Zep::E_OK) error = name + ": data read failed with " + std::to_string(read);
      if (error.empty() && !(Save(_out + "/" + name + ".block", block.data(), block.size()) &&
                             Save(_out + "/" + name + ".data", data.data(), data.size())))
        error = name + ": cannot save";
    }
    return error;
  }
  std::string RequestCatalogue(int stream) {
    const std::string error = Send(stream, XRequestDatabase(0, 0, kAllMediaTypes));
    return error.empty() ? ReceiveSized(stream, "delta.bin") : error;
  }

 private:
  ZepConnection& _connection;
  const KivCrypto::Key _key;
  const std::string _out;
};

class BuddyClient : public rdvtest::ClientRole {
 public:
  BuddyClient(const Peer& me, const Peer& buddy, const std::string& password, std::vector<uint32_t> files,
              std::string out)
      : ClientRole(me, buddy, password), _files(std::move(files)), _out(std::move(out)) {}

  void ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) override {
    rdvtest::Outcome outcome;
    std::unique_ptr<ZepConnection> connection;
    outcome.rdvResult = rendezVous->CreateZepConnection(connection);
    if (outcome.rdvResult != Zep::E_OK) {
      outcome.error = "rendezvous failed with " + std::to_string(outcome.rdvResult);
      SetRendezVousFailure(!GetRendezVousFailure());
    } else {
      SetRendezVousFailure(false);
      const std::string key = rendezVous->GetSessionKey();
      if (!Save(_out + "/key.txt", key.data(), key.size())) outcome.error = "cannot save the key";
      // One stream for every request, as a buddy's client does: the server serves a stream
      // until it ends, and a worker that saw its stream end serves no other.
      Exchange exchange(*connection, key, _out);
      int stream = -1;
      const int32_t opened = connection->OpenStream(&stream);
      if (opened != Zep::E_OK) outcome.error = "no stream: " + std::to_string(opened);
      for (size_t i = 0; i < _files.size() && outcome.error.empty(); ++i)
        outcome.error = exchange.RequestFile(stream, static_cast<uint32_t>(i + 1), _files[i]);
      if (outcome.error.empty()) outcome.error = exchange.RequestCatalogue(stream);
      if (opened == Zep::E_OK) connection->CloseStream(stream, !outcome.error.empty());
      outcome.exchanged = outcome.error.empty();
    }
    if (connection) connection->CloseConnection(true);
    Record(outcome);
  }

 private:
  const std::vector<uint32_t> _files;
  const std::string _out;
};

int32_t Loopback() { return static_cast<int32_t>(htonl(INADDR_LOOPBACK)); }

}  // namespace

int main(int argc, char** argv) {
  if (!PeerInitialize(argc, argv)) {
    std::printf("FAILED initialize\n");
    return 2;
  }
  PeerConfigManager* config = ThePeerConfigManager();
  config->SetServerAddress(Loopback());
  config->SetLocalAddress(Loopback());
  KivUtf8String name;
  KivUtf8String location;
  KivUtf8String password;
  config->GetAccountName(name);
  config->GetPeerLocation(location);
  config->GetAccountSettings(password);
  const ClientConfigClass& settings = config->GetXmlDefaults().ClientConfig;
  auto zep = std::make_unique<ZepManager>(settings.UseUdpDiscovery, static_cast<int32_t>(settings.UdpDiscoveryTimeout));
  if (!zep->Initialize() || !zep->Start()) {
    std::printf("FAILED transport\n");
    return 2;
  }
  const std::string buddy = Env("KIV_BUDDY");
  const size_t dash = buddy.find(" - ");
  const Peer server(buddy.substr(0, dash).c_str(), dash == std::string::npos ? "" : buddy.substr(dash + 3).c_str());
  BuddyClient client(Peer(name.ToStdString().c_str(), location.ToStdString().c_str()), server, password.ToStdString(),
                     FileIds(Env("KIV_BUDDY_FILES")), Env("KIV_BUDDY_OUT", "."));
  const uint32_t waitMs = static_cast<uint32_t>(std::atol(Env("KIV_BUDDY_WAIT_MS", "30000").c_str()));
  bool ok = client.Initialize() && client.Start() && client.WaitOutcomes(1, waitMs);
  for (const rdvtest::Outcome& outcome : client.Outcomes()) {
    std::printf("OUTCOME rdv=%d error=%s\n", outcome.rdvResult, outcome.error.c_str());
    ok = ok && outcome.exchanged;
  }
  std::fflush(stdout);
  client.Shutdown();
  client.WaitShutdownCompletion();
  zep->Shutdown();
  zep->WaitShutdownCompletion();
  zep.reset();
  PeerTerminate();
  return ok ? 0 : 1;
}
