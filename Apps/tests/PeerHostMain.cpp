// kiv-peer-host: the peer run through its embedding interface (PeerStart, then the client
// cache through ClientCacheAccessor), steered by lines on stdin, for tests of real peers.
//   kiv-peer-host [--buddy <screen name> <groups, e.g. Music,Photo>]...
//                 [--account [--xmpp-retry-ms <ms>]] [--upnp-interface <name>]...
//                 [--offline-grace-ms <ms>] [--peer-maintenance-s <s>] [--registration-wait-s <s>]
//                 [--preference <name>=<integer>]... <peer options>
// --buddy gives a fixed buddy list; --account logs in with -n/-p/-l on config.xml's
// XmppServer instead, and the roster and presence give the lists. --upnp-interface limits
// SSDP to the interfaces named (lo counts only when named). --offline-grace-ms sets how long
// a buddy's DAAP server outlives the buddy (15000 by default); --peer-maintenance-s the client
// cache's pass (5 s: a connection alive within 6 passes keeps a buddy online);
// --registration-wait-s how long the library's registration waits for a rendezvous before it
// is sent again with the current revision (60 s). Tests shorten them. --preference stores an
// integer or switch preference (e.g. "Bonjour Broadcast=1") before the peer starts. With
// --account it reads the account's commands and prints its events as LumivastPeer --account
// does (Apps/PeerAccountConsole.h), the buddies' media servers included. A refused password
// stops the peer; the host then ends with status 3. It prints READY once the peer runs.
//   play <buddy key> <remote id> raw|mp3 <kbit/s>|photo <width> <height> <out-file>
//     asks for a buddy's file as a local player would and writes it to out-file; prints
//     "play ok|failed|refused bytes=N first_ms=F last_ms=L error=E"
//   quit (or the end of stdin) stops the peer.
#include <unistd.h>
#include <xercesc/util/PlatformUtils.hpp>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Apps/PeerAccountConsole.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/ClientProcessorManager.h"
#include "Config/ConfigManager.h"
#include "Config/PreferenceKeys.h"
#include "Core/PeerInterface.h"
#include "HttpKit/CacheOutputStream.h"
#include "HttpServer/Daap/HttpDmapServer.h"
#include "HttpServer/Local/HttpLocalServers.h"
#include "HttpServer/Local/HttpPeerServerManager.h"
#include "XmppClient/XmppAccountSide.h"
#include "ServerCore/ServerProcessor.h"
#include "ServerCore/ServerSide.h"
#include "Xml/BuddyList.h"
#include "Xml/Peer.h"
#include "Xml/XFile.h"
#include "Xml/XFileType.h"
#include "Xml/XMusicProfile.h"
#include "Xml/XPhotoProfile.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPlayLimit = std::chrono::seconds(150);

// What the sink saw; outlives the sink, which the cache deletes.
struct Delivery {
  std::mutex mutex;
  std::condition_variable closed;
  bool isClosed = false;
  uint64_t bytes = 0;
  int32_t error = 0;
  Clock::time_point firstByte;
  Clock::time_point lastByte;
  FILE* file = nullptr;
  bool writeFailed = false;
};

class FileSink : public CacheOutputStream {
 public:
  explicit FileSink(std::shared_ptr<Delivery> delivery) : _delivery(std::move(delivery)) {}
  bool Write(const uint8_t* buffer, uint32_t size) override {
    std::lock_guard<std::mutex> lock(_delivery->mutex);
    if (_delivery->isClosed || _delivery->file == nullptr) return false;
    if (fwrite(buffer, 1, size, _delivery->file) != size) {
      _delivery->writeFailed = true;
      return false;
    }
    if (_delivery->bytes == 0) _delivery->firstByte = Clock::now();
    _delivery->bytes += size;
    _delivery->lastByte = Clock::now();
    return true;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(_delivery->mutex);
    _delivery->isClosed = true;
    _delivery->closed.notify_all();
  }
  bool IsWritable() override {
    std::lock_guard<std::mutex> lock(_delivery->mutex);
    return !_delivery->isClosed;
  }
  bool IsClosed() override { return !IsWritable(); }
  uint64_t GetSentSize() override {
    std::lock_guard<std::mutex> lock(_delivery->mutex);
    return _delivery->bytes;
  }
  void ReportError(int32_t code) override {
    std::lock_guard<std::mutex> lock(_delivery->mutex);
    _delivery->error = code;
  }

 private:
  std::shared_ptr<Delivery> _delivery;
};

// "name - location" back into a peer.
bool ParsePeerKey(const std::string& key, Peer* peer) {
  const size_t dash = key.find(" - ");
  if (dash == std::string::npos) return false;
  *peer = Peer(key.substr(0, dash).c_str(), key.substr(dash + 3).c_str());
  return true;
}

struct PlayCommand {
  Peer buddy{"", ""};
  uint32_t remoteId = 0;
  std::string mode;  // raw, mp3, photo
  uint32_t bitRate = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string outFile;
};

bool ParseNumber(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  const unsigned long long number = strtoull(text.c_str(), &end, 10);
  if (*end != '\0' || number > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

bool ParsePlay(const std::vector<std::string>& words, PlayCommand* command) {
  const size_t n = words.size();
  if (n < 5) return false;
  command->outFile = words[n - 1];
  size_t idAt = 0;
  if (words[n - 2] == "raw") {
    command->mode = "raw";
    idAt = n - 3;
  } else if (n >= 6 && words[n - 3] == "mp3") {
    command->mode = "mp3";
    if (!ParseNumber(words[n - 2], &command->bitRate)) return false;
    idAt = n - 4;
  } else if (n >= 7 && words[n - 4] == "photo") {
    command->mode = "photo";
    if (!ParseNumber(words[n - 3], &command->width) || !ParseNumber(words[n - 2], &command->height)) return false;
    idAt = n - 5;
  } else {
    return false;
  }
  if (idAt < 2 || !ParseNumber(words[idAt], &command->remoteId)) return false;
  std::string key;
  for (size_t i = 1; i < idAt; ++i) key += (i > 1 ? " " : "") + words[i];
  return ParsePeerKey(key, &command->buddy);
}

std::string Play(const PlayCommand& command) {
  ClientCacheAccessor accessor;
  ClientCache* cache = accessor.Get();
  if (cache == nullptr || cache->GetClientContentCache() == nullptr) return "play refused no-cache";
  const int32_t peerId = ClientCache::makePeerId(command.buddy);
  const bool photo = command.mode == "photo";
  std::unique_ptr<XFile> file = photo ? cache->GetPhotoXFileById(peerId, command.remoteId, 0)
                                      : cache->GetMusicXFileById(peerId, command.remoteId, 0);
  if (!file) return "play refused unknown-file";
  XMusicProfile music;
  XPhotoProfile picture;
  const XProfile* profile = &music;
  if (command.mode == "mp3") {
    music.fileFormatsSupported = {FILETYPE_MP3};
    music.requestedBitRate = command.bitRate;
  } else if (photo) {
    picture.maxWidth = command.width;
    picture.maxHeight = command.height;
    picture.fileFormatsSupported = {FILETYPE_JPEG};
    profile = &picture;
  }
  auto delivery = std::make_shared<Delivery>();
  delivery->file = fopen(command.outFile.c_str(), "wb");
  if (delivery->file == nullptr) return "play refused out-file";
  std::unique_ptr<CacheOutputStream> sink = std::make_unique<FileSink>(delivery);
  const auto start = Clock::now();
  const bool accepted = cache->GetClientContentCache()->AsyncWriteXFileToOutputStream(
      sink, peerId, command.buddy, *file, command.mode != "raw", *profile, 0, 0);
  std::unique_lock<std::mutex> lock(delivery->mutex);
  if (accepted) delivery->closed.wait_for(lock, kPlayLimit, [&] { return delivery->isClosed; });
  fclose(delivery->file);
  delivery->file = nullptr;
  if (!accepted) return "play refused offline";
  const auto ms = [&](Clock::time_point at) {
    return delivery->bytes == 0 ? -1 : std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
  };
  std::ostringstream line;
  const bool ok = delivery->isClosed && delivery->error == 0 && !delivery->writeFailed && delivery->bytes > 0;
  line << "play " << (ok ? "ok" : "failed") << " bytes=" << delivery->bytes << " first_ms=" << ms(delivery->firstByte)
       << " last_ms=" << ms(delivery->lastByte) << " error=" << delivery->error;
  return line.str();
}

// An integer or switch preference by its name in the store; false when there is none.
bool SetNumberPreference(const std::string& name, int32_t value) {
  for (int key = 0; key < PREF_KEY_COUNT; ++key) {
    const PreferenceKeyInfo& info = GetPreferenceKeyInfo(static_cast<PreferenceKey>(key));
    if (name != info.name) continue;
    switch (info.kind) {
      case PreferenceKind::INT:
        return ThePeerConfig->SetIntPreference(info.key, value);
      case PreferenceKind::FLAG:
      case PreferenceKind::BOOL:
        return ThePeerConfig->SetSwitchPreference(info.key, value != 0);
      default:
        return false;
    }
  }
  return false;
}

// The host's timing options: a number handed to a process-wide setting before the peer starts.
struct TimingOption {
  const char* name;
  const char* unit;
  uint32_t least;
  void (*apply)(uint32_t value);
};

constexpr TimingOption kTimingOptions[] = {
    {"--offline-grace-ms", "milliseconds", 0, [](uint32_t ms) { HttpDmapServer::SetOfflineGraceMs(ms); }},
    {"--peer-maintenance-s", "seconds", 1,
     [](uint32_t s) { ClientCache::SetPeerMaintenanceInterval(static_cast<int32_t>(s)); }},
    {"--registration-wait-s", "seconds", 1,
     [](uint32_t s) { ServerProcessor::SetRegistrationWait(static_cast<int32_t>(s)); }},
};

const TimingOption* FindTimingOption(const char* name) {
  for (const TimingOption& option : kTimingOptions) {
    if (strcmp(option.name, name) == 0) return &option;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // The host's own options come first; the rest is the peer's command line.
  BuddyList buddies;
  bool account = false;
  XmppProcessorSettings accountSettings;
  KivUpnpEngineSettings upnpSettings = HttpPeerServerManager::SsdpSettings();
  std::vector<std::pair<std::string, int32_t>> preferences;
  std::vector<char*> peerArguments{argv[0]};
  int next = 1;
  for (;;) {
    if (next + 2 < argc && strcmp(argv[next], "--buddy") == 0) {
      buddies.buddies.emplace_back(argv[next + 1], SplitGroups(argv[next + 2]));
      next += 3;
    } else if (next < argc && strcmp(argv[next], "--account") == 0) {
      account = true;
      next += 1;
    } else if (next + 1 < argc && strcmp(argv[next], "--xmpp-retry-ms") == 0) {
      uint32_t ms = 0;
      if (!ParseNumber(argv[next + 1], &ms) || ms == 0) {
        fprintf(stderr, "kiv-peer-host: --xmpp-retry-ms takes a positive number of milliseconds\n");
        return 2;
      }
      accountSettings.retryDelaysMs = {ms};
      next += 2;
    } else if (const TimingOption* option = next + 1 < argc ? FindTimingOption(argv[next]) : nullptr) {
      uint32_t value = 0;
      if (!ParseNumber(argv[next + 1], &value) || value < option->least || value > INT32_MAX) {
        fprintf(stderr, "kiv-peer-host: %s takes a number of %s (at least %u)\n", option->name, option->unit,
                option->least);
        return 2;
      }
      option->apply(value);
      next += 2;
    } else if (next + 1 < argc && strcmp(argv[next], "--preference") == 0) {
      const std::string setting = argv[next + 1];
      const size_t equals = setting.rfind('=');
      uint32_t value = 0;
      if (equals == std::string::npos || equals == 0 || !ParseNumber(setting.substr(equals + 1), &value) ||
          value > INT32_MAX) {
        fprintf(stderr, "kiv-peer-host: --preference takes <name>=<non-negative integer>\n");
        return 2;
      }
      preferences.emplace_back(setting.substr(0, equals), static_cast<int32_t>(value));
      next += 2;
    } else if (next + 1 < argc && strcmp(argv[next], "--upnp-interface") == 0) {
      // SSDP only there (a set-up confined to the loopback interface of its own namespace).
      upnpSettings.interfaces.emplace_back(argv[next + 1]);
      next += 2;
    } else {
      break;
    }
  }
  if (account && !buddies.buddies.empty()) {
    fprintf(stderr, "kiv-peer-host: --account and --buddy exclude each other (the roster gives the buddies)\n");
    return 2;
  }
  for (; next < argc; ++next) peerArguments.push_back(argv[next]);
  peerArguments.push_back(nullptr);

  xercesc::XMLPlatformUtils::Initialize("en_US");
  InstallServerSide();
  KivInstallClientSideHooks();
  static PeerServerPrinter serverPrinter;
  KivInstallHttpLocalServers(upnpSettings, account ? &serverPrinter : nullptr);
  // PeerShutdown returns once every peer thread has ended: both outlive their callers.
  ConsoleStopNotice stop;
  AccountConsolePrinter printer("kiv-peer-host", &stop);
  if (account) InstallAccountSide(&printer, accountSettings);
  if (!PeerInitialize(static_cast<int>(peerArguments.size() - 1), peerArguments.data())) {
    fprintf(stderr, "kiv-peer-host: could not initialize\n");
    return 2;
  }
  for (const auto& [name, value] : preferences) {
    if (ThePeerConfig == nullptr || !SetNumberPreference(name, value)) {
      fprintf(stderr, "kiv-peer-host: no integer or switch preference \"%s\"\n", PrintableText(name.c_str()).c_str());
      PeerTerminate();
      return 2;
    }
  }
  if (!buddies.buddies.empty() && ThePeerConfig != nullptr) {
    ThePeerConfig->SetBuddyList(buddies);
    ThePeerConfig->SetAvailableMediaBuddyList(buddies);
  }
  PeerSetCallback(&stop);
  if (PeerStart() != 0) {
    fprintf(stderr, "kiv-peer-host: could not start\n");
    return 2;
  }
  RunPeerConsole(stop, account ? &printer : nullptr, [] { return std::string("READY"); }, [](const std::vector<std::string>& words) {
    PlayCommand command;
    if (words[0] != "play" || !ParsePlay(words, &command)) return false;
    PrintConsoleLine(Play(command));
    return true;
  });
  PeerShutdown();
  PeerSetCallback(nullptr);
  xercesc::XMLPlatformUtils::Terminate();
  PeerTerminate();
  return printer.PasswordRefused() ? 3 : 0;
}
