/*
 * Runs a loop that connects to the connection server, writes one report command built from the
 * stored preferences, and pauses before the next. Process alternates SendReport and PaceNextReport
 * until a shutdown is requested or SendReport returns false; a failed connect or write costs only
 * that report. The static recording functions and the report builder meet only in the shared
 * ThePeerConfig: what the former store, the next command reads back. The last played time also
 * sets the pace, through HasPlayed.
 */
#include "Core/MetricsProcessor.h"


#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include "Core/ConnectionServerWrite.h"
#include "Core/PeerConfigManager.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivConnection/ClientConnection.h"
#include "Shared/KivEncoding/KivUtf8String.h"
#include "Xml/Peer.h"
#include "Xml/XmlCommandBuilders.h"

namespace {

constexpr uint32_t kConnectTimeoutMs = 75000;
constexpr uint32_t kWriteTimeoutMs = 30000;
constexpr uint32_t kDrainTimeoutMs = 2000;
// Seconds for a single blocking socket call, while the limits above are milliseconds for a whole
// connect, write or drain.
constexpr int kSocketTimeoutSeconds = 10;

int32_t NowSeconds() { return static_cast<int32_t>(time(nullptr)); }

// A missing configuration and a getter that returns false both give an empty string, which addText
// then leaves out of the report.
std::string TextPreference(bool (ConfigManager::*get)(KivUtf8String&)) {
  KivUtf8String value;
  if (ThePeerConfig == nullptr || !(ThePeerConfig->*get)(value)) return "";
  return value.ToStdString();
}

// A text from a caller as a preference value: invalid UTF-8 is logged (by the string)
// and stored empty.
KivUtf8String CheckedText(const char* text) { return KivUtf8String(text); }

// A ClientConnection whose sending side can be shut down before it is closed.
class ReportConnection : public ClientConnection {
 public:
  using ClientConnection::ClientConnection;
  // Ends the sending side and reads until the server closes or the time is up, so that
  // data the server sent after the handshake (TLS 1.3 tickets) cannot turn the close into
  // a reset that destroys the report before the server read it.
  void Drain(uint32_t timeoutMs) {
    const int fd = GetConnectionSocket();
    if (fd < 0) return;
    // SSL_shutdown has to write its closing alert, so it comes before SHUT_WR ends the sending
    // side.
    if (_ssl != nullptr) SSL_shutdown(_ssl);
    KivSockets().Shutdown(fd, SHUT_WR);
    const uint32_t start = kiv_get_time_ms();
    char buffer[512];
    for (;;) {
      // The unsigned 32-bit difference stays right when the clock wraps: a start of 4294967000 and
      // a current time of 200 give 496 ms.
      const uint32_t elapsed = kiv_get_time_ms() - start;
      if (elapsed >= timeoutMs) return;
      // Gets only what is left of the total, so arriving data does not restart the limit: 1500 ms
      // into a drain of 2000, this waits at most 500.
      const int ready = Select(true, timeoutMs - elapsed);
      if (ready <= 0) return;
      const int n = RecvBytes(buffer, sizeof buffer);
      if (n == 0) return;
      // The received bytes are discarded. EAGAIN and EINTR only mean nothing could be read this
      // time, so the loop goes on; another error leaves nothing to wait for.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
  }
};

}  // namespace

bool MetricsProcessor::Initialize() {
  KIV_DEBUG("MetricsProcessor::Initialize()");
  _initialized = true;
  return true;
}

std::unique_ptr<AbortCallback> MetricsProcessor::CreateReadAbortCallback() {
  return std::make_unique<AbortOnShutdownCallback>(this);
}

bool MetricsProcessor::Process(int32_t threadIndex) {
  (void)threadIndex;
  KIV_ASSERT(IsInitialized());
  for (;;) {
    // Tested before each report, so a shutdown that arrives during the pause ends the loop without
    // sending once more.
    if (GetMustShutdownFlag()) {
      KIV_INFO("MetricsProcessor::Process() is returning");
      return true;
    }
    std::unique_ptr<AbortCallback> abortCallback = CreateReadAbortCallback();
    KIV_ASSERT(abortCallback.get());
    if (!SendReport(abortCallback.get())) {
      KIV_INFO("MetricsProcessor::Process() is returning");
      return false;
    }
    PaceNextReport();
  }
}

bool MetricsProcessor::SendReport(AbortCallback* abort) {
  PeerConfigManager* config = ThePeerConfigManager();
  // Without a peer configuration there is no address to send to; false makes Process return.
  if (config == nullptr) return false;
  int fd = -1;
  sockaddr_in bound;
  if (!SocketUtilities::GetSocketAndOrName(fd, IPPROTO_TCP,
                                           static_cast<uint32_t>(config->GetLocalAddress()),
                                           bound)) {
    // errno is logged before the close below, which could overwrite it.
    KIV_ERROR("FATAL ERROR - GetSocketAndOrName failed with error %d", errno);
    // fd starts at -1, so this closes a descriptor only if the call made one before failing.
    if (fd != -1) SocketUtilities::CloseSocket(fd);
    return false;
  }
  const timeval timeout{kSocketTimeoutSeconds, 0};
  // A failure to set either timeout is only logged, because the connect and the write below are
  // given limits of their own.
  if (KivSockets().SetSockOpt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    KIV_WARNING("MetricsProcessor: failed to set RCVTIMEO option");
  }
  if (KivSockets().SetSockOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    KIV_WARNING("MetricsProcessor: failed to set SNDTIMEO option");
  }
  const ConnectionServerConfig& cs = config->GetXmlDefaults().CommonConfig.ConnectionServer;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  // The stored address is already in network byte order, so only the port needs converting.
  destination.sin_addr.s_addr = static_cast<uint32_t>(config->GetServerAddress());
  destination.sin_port = htons(cs.TcpPort);
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &destination.sin_addr, address, sizeof address);
  KIV_INFO("Peer is going to send rpt command to RdV server %s:%d ", address,
           static_cast<int>(cs.TcpPort));
  ReportConnection connection(fd, destination, nullptr, true, cs.Name.c_str(),
                              config->GetSslContext(), true);
  if (!connection.Connect(abort, kConnectTimeoutMs)) {
    KIV_ERROR("Error in connect( %s:%d )", address, static_cast<int>(cs.TcpPort));
    // True although the report was lost: false would end Process, whereas this way another attempt
    // follows after the usual pause.
    return true;
  }
  XmlMessageBuffer buffer(true);
  BuildReportCommand(buffer);
  const int result = connection.WriteStringBlocking(buffer.data, buffer.length, kWriteTimeoutMs,
                                                    abort);
  if (LogConnectionServerWrite(result)) {
    KIV_INFO("Successfully sent rpt to RdV server ");
    // Done only for a command that was fully written; after a failed write there is no complete
    // report to protect.
    connection.Drain(kDrainTimeoutMs);
  }
  return true;
}

// While nothing has been played, count rises once a minute, up to 720. A play during the fourth
// minute ends the loop with count 4, and the next report goes out at once. If something was played
// before entry, count stays 0 and the single wait of 43200 seconds applies.
void MetricsProcessor::PaceNextReport() {
  int count = 0;
  while (!HasPlayed() && count != kMaxMinutePolls) {
    if (GetMustShutdownFlag()) return;
    KIV_DEBUG("MetricsProcessor::Process: sleep 1min");
    TimedWaitShutdownRequest(60);
    ++count;
  }
  if (count == 0) TimedWaitShutdownRequest(kReportIntervalSeconds);
}

std::vector<Property> MetricsProcessor::BuildReportProperties() {
  std::vector<Property> properties;
  // Empty texts are left out, whereas the numbers are sent even when unknown, as 0.
  auto addText = [&](const char* name, const std::string& value) {
    if (!value.empty()) properties.emplace_back(name, value);
  };
  ConfigManager* config = ThePeerConfig;
  addText("os_name", "Linux");
  properties.emplace_back("os_major_version", config ? config->GetOsMajorVersion() : 0);
  properties.emplace_back("os_minor_version", config ? config->GetOsMinorVersion() : 0);
  addText("os_ext_version", config ? config->GetOsRelease().ToStdString() : "");
  properties.emplace_back("last_played_time", config ? config->GetLastPlayedTime() : 0);
  properties.emplace_back("last_served_time", config ? config->GetLastServedTime() : 0);
  addText("player_name", TextPreference(&ConfigManager::GetPlayerName));
  addText("player_user_agent", TextPreference(&ConfigManager::GetPlayerUserAgent));
  return properties;
}

void MetricsProcessor::BuildReportCommand(XmlMessageBuffer& buffer) {
  // Without a configuration the command is still built, from a default Peer and an empty password.
  const Peer me = ThePeerConfig != nullptr ? ThePeerConfig->GetLocalPeer() : Peer();
  const std::string password = TextPreference(&ConfigManager::GetAccountSettings);
  EncodeXmlCommandReport(buffer, me, password.c_str(), BuildReportProperties());
}

void MetricsProcessor::NoteFileServed() {
  if (ThePeerConfig != nullptr) ThePeerConfig->SetLastServedTime(NowSeconds());
}

// The first call makes HasPlayed true, which ends the minute polls in PaceNextReport.
void MetricsProcessor::NoteFilePlayed() {
  if (ThePeerConfig != nullptr) ThePeerConfig->SetLastPlayedTime(NowSeconds());
}

void MetricsProcessor::SetPlayerUserAgent(const char* agent) {
  // A null or empty agent keeps the stored one. The test also guards text.back() below, which is
  // undefined on an empty string.
  if (agent == nullptr || agent[0] == '\0' || ThePeerConfig == nullptr) return;
  std::string text(agent);
  // Drops one trailing carriage return, as left when a header line is split at the line feed. An
  // agent of just that character becomes empty and is still passed on.
  if (text.back() == '\r') text.pop_back();
  ThePeerConfig->SetPlayerUserAgent(CheckedText(text.c_str()));
}

void MetricsProcessor::SetPlayerName(const char* name) {
  // Unlike an empty agent, an empty name is passed on to be stored, and the report then omits
  // player_name.
  if (ThePeerConfig != nullptr) ThePeerConfig->SetPlayerName(CheckedText(name));
}

bool MetricsProcessor::HasPlayed() {
  // Zero stands for never played, the same value the report sends when there is no configuration.
  return ThePeerConfig != nullptr && ThePeerConfig->GetLastPlayedTime() != 0;
}
