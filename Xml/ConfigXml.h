// The configuration document config.xml: the settings that are not user preferences, in
// four sections (common, server, client, internal). The configuration builds one with
// the built-in values and merges config.xml into it once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/KivEncoding/KivUtf8String.h"
#include "Xml/KivXmlField.h"

// Unset value of the unsigned 32-bit settings: a file holding it leaves the built-in value.
constexpr uint32_t CONFIG_XML_UNSET_U32 = 4294967295u;
// The SQL server's built-in password: a setting like any other (config.xml may replace
// it); never traced.
inline constexpr const char* CONFIG_XML_SQL_DEFAULT_PASSWORD = "tulkimer";

struct StunServerConfig {
  KIV_XML_STRUCT(StunServerConfig)
 public:
  std::string Name1 = "stun1.lumivast.net";
  std::string Name2 = "stun2.lumivast.net";
  uint16_t Port1 = 9098;
  uint16_t Port2 = 9099;
};

struct ConnectionServerConfig {
  KIV_XML_STRUCT(ConnectionServerConfig)
 public:
  std::string Name = "cs.lumivast.net";
  uint16_t UdpPort = 9100;
  uint16_t TcpPort = 443;
  uint16_t TurnProcessorThreads = 4;
  uint16_t TlsAcceptProcessorThreads = 4;
  uint16_t TcpRendezVousProcessorThreads = 4;
  uint16_t UdpHolePunchProcessorThreads = 4;
  std::string AgentXSocket = "/var/agentx/master";
  uint16_t AcceptTimeExtra = 10;
  std::string PublicIP;
  uint16_t MaxDevices = 5;
  std::string SnmpContextName;
  uint16_t AcceptTimeout = 30;
  uint16_t RendezvousTimeout = 300;
  uint16_t TurnIdleTimeout = 300;
  uint16_t AcceptQueueProcessorThreads = 2;
  uint16_t AcceptQueueMaxSize = 1024;
  uint16_t MaxListenBacklog = 128;
  bool EnableSSLSessionCaching = false;
};

struct XmppServerConfig {
  KIV_XML_STRUCT(XmppServerConfig)
 public:
  std::string Name = "xmpp.lumivast.net";
  uint16_t Port = 443;
  std::string Domain = "lumivast.net";
};

struct SQLServerConfig {
  KIV_XML_STRUCT(SQLServerConfig)
 public:
  std::string Server = "sql.lumivast.net";
  std::string Database = "LumivastMedia";
  std::string User = "cs";
  std::string Password = CONFIG_XML_SQL_DEFAULT_PASSWORD;
  uint16_t Port = 3306;
};

// The mail account that password-reset requests go through. Nothing is built in: an empty
// server, password or mailbox means "not configured". The password is never traced.
struct PasswordResetMailConfig {
  KIV_XML_STRUCT(PasswordResetMailConfig)
 public:
  std::string Server;
  uint16_t Port = 443;
  std::string User = "reset";
  std::string Password;
  std::string Mailbox;  // sender and recipient of the requests
};

// The mail account problem reports go through (user "report"); empty: not configured.
struct ProblemReportMailConfig {
  KIV_XML_STRUCT(ProblemReportMailConfig)
 public:
  std::string Server;
  uint16_t Port = 443;
  std::string Password;
};

class ConfigLocaleClass {
  KIV_XML_CLASS(ConfigLocaleClass)
 public:
  virtual ~ConfigLocaleClass() = default;
  std::string IsoCode;
  std::string EnglishName;
  std::string LocalizedName;
};

struct CommonConfigClass {
  KIV_XML_STRUCT(CommonConfigClass)
 public:
  bool RunClient = true;
  bool RunServer = true;
  StunServerConfig StunServer;
  ConnectionServerConfig ConnectionServer;
  XmppServerConfig XmppServer;
  SQLServerConfig SQLServer;
  PasswordResetMailConfig PasswordResetMail;
  ProblemReportMailConfig ProblemReportMail;
  std::string UpdateServerName = "update.lumivast.net";
  uint32_t NetworkScanInterval = 3600;
  std::vector<ConfigLocaleClass> Localizations;
};

class ChapterGenerationConfig {
  KIV_XML_CLASS(ChapterGenerationConfig)
 public:
  ChapterGenerationConfig(uint32_t durationGreaterThan, uint32_t chapters)
      : DurationGreaterThan(durationGreaterThan), Chapters(chapters) {}
  virtual ~ChapterGenerationConfig() = default;
  uint32_t DurationGreaterThan = 0;
  uint32_t Chapters = 0;
};

struct ServerConfigClass {
  KIV_XML_STRUCT(ServerConfigClass)
 public:
  uint32_t MaxScanDelta = 256;
  uint32_t MaxTestClients = 0;
  uint32_t DatabaseResetIntervalInDays = 90;
  uint32_t DatabaseMaintenanceIntervalInDays = 14;
  uint32_t DatabaseMaintenanceDeletionThreshold = 1024;
  uint32_t ProcessingParam = 0;
  std::vector<ChapterGenerationConfig> ChapterGeneration{{300, 12}, {120, 4}, {0, 1}};
};

struct TlsConfig {
  KIV_XML_STRUCT(TlsConfig)
 public:
  std::string PrivateKeyFile = "PrivateKey.pem";
  std::string CertificateFile = "Certificate.pem";
  std::string TrustedCAsFile = "LumivastMediaRootCA.pem";
};

struct ClientConfigClass {
  KIV_XML_STRUCT(ClientConfigClass)
 public:
  uint32_t PeerListUpdateInterval = 60;
  uint32_t MaxContentCacheMBytes = 256;
  uint32_t ZepReceiveTimeout = 15000;
  bool TlsEnabled = true;
  bool TlsClientAuthenticationEnabled = false;
  TlsConfig Tls;
  bool DAAPEnabled = true;
  bool UPnPEnabled = true;
  bool DAAPShowsLocalPeerServer = true;
  bool UPnPShowsLocalPeerServer = true;
  bool ShowRemoteTestPeer = false;
  std::string HttpServerScriptsBase;
  bool UseUdpDiscovery = true;
  bool DLNATesting = false;
  uint32_t MaxPhotoServerCacheMBytes = 256;
  uint32_t UdpDiscoveryTimeout = 5;
  uint32_t MaxiPhotoAlbums = 70;
  uint32_t MaxVideoServerCacheMBytes = 1024;
  // Where the demo buddy's files are fetched from; empty: the built-in address.
  std::string TestBuddyBaseUrl;
};

struct InternalConfigClass {
  KIV_XML_STRUCT(InternalConfigClass)
 public:
  int32_t ClientStreamCount = 2;
  int32_t ServerRegistrationCount = 1;
  int32_t UdpPacketsToSend = 10;
};

class ConfigXml {
  KIV_XML_CLASS(ConfigXml)
 public:
  // Default-constructed, it holds every built-in value.
  virtual ~ConfigXml() = default;

  // Writes the document (UTF-8 text, root "ConfigXml") and two line feeds. False when the
  // file cannot be opened or written.
  bool WriteToFile(const KivUtf8String& path) const;
  // Merges the file into this document: 1 read, 0 the file cannot be opened, -2 it is not
  // a readable "ConfigXml" document. With 0 and -2 nothing changes.
  int ReadFromFile(const KivUtf8String& path);
  // Copies what a read document sets: texts when not empty, numbers when not their unset
  // value, lists when not empty; TLS off empties the TLS file names.
  void MergeFrom(const ConfigXml& read);

  CommonConfigClass CommonConfig;
  ServerConfigClass ServerConfig;
  ClientConfigClass ClientConfig;
  InternalConfigClass InternalConfig;
};
