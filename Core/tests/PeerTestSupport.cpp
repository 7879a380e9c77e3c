/*
 * Gives peer tests their setup: it starts the process-wide peer on a chosen folder, reads back its
 * log, stores an identity there and fills in the double's options. The folder is passed on only as
 * the directory part of argv[0].
 */
#include "Core/tests/PeerTestSupport.h"

#include "Core/PeerConfigManager.h"
#include "Core/PeerInterface.h"
#include "Shared/KivEncoding/KivUtf8String.h"

namespace peertest {

bool InitializePeer(const std::string& folder, std::vector<std::string> args) {
  args.insert(args.begin(), folder + "/LumivastPeer");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // The closing null is not counted: argc comes from args, which also owns the characters that
  // argv points into.
  argv.push_back(nullptr);
  PeerConfigManager::ResetFirstScanPendingForTest();
  return PeerInitialize(static_cast<int>(args.size()), argv.data());
}

std::string PeerLog() {
  if (ThePeerConfig == nullptr) return "";
  return kivtest::ReadFile(ThePeerConfig->GetLogFilePath().ToStdString());
}

bool StoreIdentity(const std::string& folder) {
  ConfigManager config;
  std::string argv0 = folder + "/LumivastPeer";
  char* argv[] = {argv0.data(), nullptr};
  // The local configuration stands in for the global one only during these calls. The chain stops
  // at the first step that fails, and the old pointer is put back either way, before config is
  // destroyed.
  ConfigManager* previous = ThePeerConfig;
  ThePeerConfig = &config;
  bool ok = config.Initialize(1, argv, true, nullptr, false) &&
            config.SetAccountName(KivUtf8String("alice")) &&
            config.SetPeerLocation(KivUtf8String("home")) &&
            config.SetAccountSettings(KivUtf8String("secret"));
  ThePeerConfig = previous;
  return ok;
}

kivtest::ConnectionServerDouble::Options DoubleOptions(int stunPort1, int stunPort2) {
  kivtest::ConnectionServerDouble::Options options;
  options.commonName = "127.0.0.1";
  options.stunPort1 = stunPort1;
  options.stunPort2 = stunPort2;
  return options;
}

}  // namespace peertest
