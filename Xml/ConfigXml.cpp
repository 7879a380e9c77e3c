#include "Xml/ConfigXml.h"

#include "Xml/KivXmlFile.h"
#include "Xml/KivXmlSection.h"

namespace {

constexpr uint32_t kUnset = CONFIG_XML_UNSET_U32;

}  // namespace

const KivXmlClassInfo& StunServerConfig::XmlInfo() {
  using C = StunServerConfig;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "StunServerConfig",
      KivXmlField("Name1", &C::Name1),
      KivXmlField("Name2", &C::Name2),
      KivXmlField("Port1", &C::Port1),
      KivXmlField("Port2", &C::Port2));
  return info;
}

const KivXmlClassInfo& ConnectionServerConfig::XmlInfo() {
  using C = ConnectionServerConfig;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "ConnectionServerConfig",
      KivXmlField("Name", &C::Name),
      KivXmlField("UdpPort", &C::UdpPort),
      KivXmlField("TcpPort", &C::TcpPort),
      KivXmlField("TurnProcessorThreads", &C::TurnProcessorThreads, 4),
      KivXmlField("TlsAcceptProcessorThreads", &C::TlsAcceptProcessorThreads, 4),
      KivXmlField("TcpRendezVousProcessorThreads", &C::TcpRendezVousProcessorThreads, 4),
      KivXmlField("UdpHolePunchProcessorThreads", &C::UdpHolePunchProcessorThreads, 4),
      KivXmlField("AgentXSocket", &C::AgentXSocket),
      KivXmlField("AcceptTimeExtra", &C::AcceptTimeExtra),
      KivXmlField("PublicIP", &C::PublicIP),
      KivXmlField("MaxDevices", &C::MaxDevices, 5),
      KivXmlField("SnmpContextName", &C::SnmpContextName),
      KivXmlField("AcceptTimeout", &C::AcceptTimeout, 30),
      KivXmlField("RendezvousTimeout", &C::RendezvousTimeout, 300),
      KivXmlField("TurnIdleTimeout", &C::TurnIdleTimeout, 300),
      KivXmlField("AcceptQueueProcessorThreads", &C::AcceptQueueProcessorThreads, 2),
      KivXmlField("AcceptQueueMaxSize", &C::AcceptQueueMaxSize, 1024),
      KivXmlField("MaxListenBacklog", &C::MaxListenBacklog, 128),
      KivXmlField("EnableSSLSessionCaching", &C::EnableSSLSessionCaching));
  return info;
}

const KivXmlClassInfo& XmppServerConfig::XmlInfo() {
  using C = XmppServerConfig;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "XmppServerConfig",
      KivXmlField("Name", &C::Name),
      KivXmlField("Port", &C::Port),
      KivXmlField("Domain", &C::Domain));
  return info;
}

const KivXmlClassInfo& SQLServerConfig::XmlInfo() {
  using C = SQLServerConfig;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "SQLServerConfig",
      KivXmlField("Server", &C::Server),
      KivXmlField("Database", &C::Database),
      KivXmlField("User", &C::User),
      KivXmlField("Password", &C::Password),
      KivXmlField("Port", &C::Port, 3306));
  return info;
}

const KivXmlClassInfo& ConfigLocaleClass::XmlInfo() {
  using C = ConfigLocaleClass;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "ConfigLocaleClass",
      KivXmlField("IsoCode", &C::IsoCode),
      KivXmlField("EnglishName", &C::EnglishName),
      KivXmlField("LocalizedName", &C::LocalizedName));
  return info;
}

const KivXmlClassInfo& CommonConfigClass::XmlInfo() {
  using C = CommonConfigClass;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "CommonConfigClass",
      KivXmlField("RunClient", &C::RunClient, true),
      KivXmlField("RunServer", &C::RunServer, true),
      KivXmlField("StunServer", &C::StunServer),
      KivXmlField("ConnectionServer", &C::ConnectionServer),
      KivXmlField("XmppServer", &C::XmppServer),
      KivXmlField("SQLServer", &C::SQLServer),
      KivXmlField("UpdateServerName", &C::UpdateServerName),
      KivXmlField("NetworkScanInterval", &C::NetworkScanInterval, kUnset),
      KivXmlField("Localizations", &C::Localizations));
  return info;
}

const KivXmlClassInfo& ChapterGenerationConfig::XmlInfo() {
  using C = ChapterGenerationConfig;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "ChapterGenerationConfig",
      KivXmlField("DurationGreaterThan", &C::DurationGreaterThan),
      KivXmlField("Chapters", &C::Chapters));
  return info;
}

const KivXmlClassInfo& ServerConfigClass::XmlInfo() {
  using C = ServerConfigClass;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "ServerConfigClass",
      KivXmlField("MaxScanDelta", &C::MaxScanDelta, kUnset),
      KivXmlField("MaxTestClients", &C::MaxTestClients),
      KivXmlField("DatabaseResetIntervalInDays", &C::DatabaseResetIntervalInDays, kUnset),
      KivXmlField("DatabaseMaintenanceIntervalInDays", &C::DatabaseMaintenanceIntervalInDays,
                  kUnset),
      KivXmlField("DatabaseMaintenanceDeletionThreshold",
                  &C::DatabaseMaintenanceDeletionThreshold, kUnset),
      KivXmlField("ProcessingParam", &C::ProcessingParam),
      KivXmlField("ChapterGeneration", &C::ChapterGeneration));
  return info;
}

const KivXmlClassInfo& TlsConfig::XmlInfo() {
  using C = TlsConfig;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "TlsConfig",
      KivXmlField("PrivateKeyFile", &C::PrivateKeyFile),
      KivXmlField("CertificateFile", &C::CertificateFile),
      KivXmlField("TrustedCAsFile", &C::TrustedCAsFile));
  return info;
}

const KivXmlClassInfo& ClientConfigClass::XmlInfo() {
  using C = ClientConfigClass;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "ClientConfigClass",
      KivXmlField("PeerListUpdateInterval", &C::PeerListUpdateInterval, kUnset),
      KivXmlField("MaxContentCacheMBytes", &C::MaxContentCacheMBytes, kUnset),
      KivXmlField("ZepReceiveTimeout", &C::ZepReceiveTimeout, kUnset),
      KivXmlField("TlsEnabled", &C::TlsEnabled, true),
      KivXmlField("TlsClientAuthenticationEnabled", &C::TlsClientAuthenticationEnabled),
      KivXmlField("Tls", &C::Tls),
      KivXmlField("DAAPEnabled", &C::DAAPEnabled, true),
      KivXmlField("UPnPEnabled", &C::UPnPEnabled, true),
      KivXmlField("DAAPShowsLocalPeerServer", &C::DAAPShowsLocalPeerServer, true),
      KivXmlField("UPnPShowsLocalPeerServer", &C::UPnPShowsLocalPeerServer, true),
      KivXmlField("ShowRemoteTestPeer", &C::ShowRemoteTestPeer),
      KivXmlField("HttpServerScriptsBase", &C::HttpServerScriptsBase),
      KivXmlField("UseUdpDiscovery", &C::UseUdpDiscovery, true),
      KivXmlField("DLNATesting", &C::DLNATesting),
      KivXmlField("MaxPhotoServerCacheMBytes", &C::MaxPhotoServerCacheMBytes, kUnset),
      KivXmlField("UdpDiscoveryTimeout", &C::UdpDiscoveryTimeout, 5),
      KivXmlField("MaxiPhotoAlbums", &C::MaxiPhotoAlbums, 70),
      KivXmlField("MaxVideoServerCacheMBytes", &C::MaxVideoServerCacheMBytes, kUnset));
  return info;
}

const KivXmlClassInfo& InternalConfigClass::XmlInfo() {
  using C = InternalConfigClass;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "InternalConfigClass",
      KivXmlField("ClientStreamCount", &C::ClientStreamCount, -1),
      KivXmlField("ServerRegistrationCount", &C::ServerRegistrationCount, -1),
      KivXmlField("UdpPacketsToSend", &C::UdpPacketsToSend, -1));
  return info;
}

// A section present in the file starts from its reset values, so the merge below sees
// "unset" for what the file leaves out.
const KivXmlClassInfo& ConfigXml::XmlInfo() {
  using C = ConfigXml;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "ConfigXml",
      KivXmlSectionField("CommonConfig", &C::CommonConfig),
      KivXmlSectionField("ServerConfig", &C::ServerConfig),
      KivXmlSectionField("ClientConfig", &C::ClientConfig),
      KivXmlSectionField("InternalConfig", &C::InternalConfig));
  return info;
}

bool ConfigXml::WriteToFile(const KivUtf8String& path) const {
  return KivXmlWriteFile(path, *this, "ConfigXml", KivXmlTextMode::Utf8);
}

int ConfigXml::ReadFromFile(const KivUtf8String& path) {
  // Read into a separate built-in document: a failed read must leave this one unchanged.
  ConfigXml read;
  const int result = KivXmlReadFile(path, read, "ConfigXml", KivXmlTextMode::Utf8);
  if (result == 1) MergeFrom(read);
  return result;
}

namespace {

// The merge rule of each value type: the unset value of its type never replaces a value.
void Take(std::string& to, const std::string& from) {
  if (!from.empty()) to = from;
}
void Take(uint16_t& to, uint16_t from) {
  if (from != 0) to = from;
}
void Take(uint32_t& to, uint32_t from) {
  if (from != kUnset) to = from;
}
void Take(int32_t& to, int32_t from) {
  if (from != -1) to = from;
}
void Take(bool& to, bool from) { to = from; }
template <class T>
void Take(std::vector<T>& to, const std::vector<T>& from) {
  if (!from.empty()) to = from;
}

template <class S, class... M>
void TakeAll(S& to, const S& from, M S::*... members) {
  (Take(to.*members, from.*members), ...);
}

}  // namespace

void ConfigXml::MergeFrom(const ConfigXml& read) {
  CommonConfigClass& common = CommonConfig;
  const CommonConfigClass& readCommon = read.CommonConfig;
  TakeAll(common, readCommon, &CommonConfigClass::RunClient, &CommonConfigClass::RunServer);
  TakeAll(common.StunServer, readCommon.StunServer, &StunServerConfig::Name1,
          &StunServerConfig::Name2, &StunServerConfig::Port1, &StunServerConfig::Port2);
  using Cs = ConnectionServerConfig;
  TakeAll(common.ConnectionServer, readCommon.ConnectionServer, &Cs::Name, &Cs::UdpPort,
          &Cs::TcpPort, &Cs::TurnProcessorThreads, &Cs::TlsAcceptProcessorThreads,
          &Cs::TcpRendezVousProcessorThreads, &Cs::UdpHolePunchProcessorThreads,
          &Cs::AgentXSocket, &Cs::AcceptTimeExtra, &Cs::PublicIP, &Cs::MaxDevices,
          &Cs::SnmpContextName, &Cs::AcceptTimeout, &Cs::RendezvousTimeout,
          &Cs::TurnIdleTimeout, &Cs::AcceptQueueProcessorThreads, &Cs::AcceptQueueMaxSize,
          &Cs::MaxListenBacklog);
  // Session caching can be switched on by the file, never off.
  if (readCommon.ConnectionServer.EnableSSLSessionCaching) {
    common.ConnectionServer.EnableSSLSessionCaching = true;
  }
  TakeAll(common.XmppServer, readCommon.XmppServer, &XmppServerConfig::Name,
          &XmppServerConfig::Port, &XmppServerConfig::Domain);
  TakeAll(common.SQLServer, readCommon.SQLServer, &SQLServerConfig::Server,
          &SQLServerConfig::Database, &SQLServerConfig::User, &SQLServerConfig::Password,
          &SQLServerConfig::Port);
  TakeAll(common, readCommon, &CommonConfigClass::UpdateServerName,
          &CommonConfigClass::NetworkScanInterval, &CommonConfigClass::Localizations);

  using Sc = ServerConfigClass;
  TakeAll(ServerConfig, read.ServerConfig, &Sc::MaxScanDelta,
          &Sc::DatabaseResetIntervalInDays, &Sc::DatabaseMaintenanceIntervalInDays,
          &Sc::DatabaseMaintenanceDeletionThreshold, &Sc::ChapterGeneration);
  // These two are unset at 0, not at the all-ones value.
  if (read.ServerConfig.MaxTestClients != 0) {
    ServerConfig.MaxTestClients = read.ServerConfig.MaxTestClients;
  }
  if (read.ServerConfig.ProcessingParam != 0) {
    ServerConfig.ProcessingParam = read.ServerConfig.ProcessingParam;
  }

  using Cc = ClientConfigClass;
  ClientConfigClass& client = ClientConfig;
  const ClientConfigClass& readClient = read.ClientConfig;
  TakeAll(client, readClient, &Cc::PeerListUpdateInterval, &Cc::MaxContentCacheMBytes,
          &Cc::ZepReceiveTimeout, &Cc::TlsEnabled, &Cc::TlsClientAuthenticationEnabled);
  if (readClient.TlsEnabled) {
    TakeAll(client.Tls, readClient.Tls, &TlsConfig::PrivateKeyFile,
            &TlsConfig::CertificateFile, &TlsConfig::TrustedCAsFile);
  } else {
    client.Tls.PrivateKeyFile.clear();
    client.Tls.CertificateFile.clear();
    client.Tls.TrustedCAsFile.clear();
    client.TlsClientAuthenticationEnabled = false;
  }
  TakeAll(client, readClient, &Cc::DAAPEnabled, &Cc::UPnPEnabled,
          &Cc::DAAPShowsLocalPeerServer, &Cc::UPnPShowsLocalPeerServer,
          &Cc::ShowRemoteTestPeer, &Cc::HttpServerScriptsBase, &Cc::UseUdpDiscovery,
          &Cc::DLNATesting, &Cc::MaxPhotoServerCacheMBytes, &Cc::UdpDiscoveryTimeout,
          &Cc::MaxiPhotoAlbums, &Cc::MaxVideoServerCacheMBytes);

  using Ic = InternalConfigClass;
  TakeAll(InternalConfig, read.InternalConfig, &Ic::ClientStreamCount,
          &Ic::ServerRegistrationCount, &Ic::UdpPacketsToSend);
}
