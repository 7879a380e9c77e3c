/*
 * Maps the configuration sections to XML tables and merges a read config.xml into a document that
 * already holds values. ReadFromFile reads into a fresh ConfigXml and, on success, hands it to
 * MergeFrom, which walks the tables through MergeFields and then applies the TLS rule. Tables and
 * merge depend on each other: the reset value in a table is what MergeFields sees for an element
 * left out of a section, so it has to be the unset value of its type or the value wanted in that
 * case.
 */
#include "Xml/ConfigXml.h"

#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlFile.h"
#include "Xml/KivXmlSection.h"

namespace {

// Used both as reset value in the tables and as the test in MergeFields, so the two cannot drift
// apart. A left-out NetworkScanInterval arrives as 4294967295, is not taken, and the built-in 3600
// stays.
constexpr uint32_t kUnset = CONFIG_XML_UNSET_U32;

}  // namespace

const KivXmlClassInfo& StunServerConfig::XmlInfo() {
  using C = StunServerConfig;
  // The merge reads port 0 as unset: a file with Port1 0 leaves 9098 in place.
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
  // The numbers given here repeat the built-in values in the header. Being nonzero, they pass the
  // merge as if the file had set them, so a left-out TurnProcessorThreads arrives as 4 and is
  // copied. Change the header and this table together, or leaving an element out would no longer
  // give the built-in value.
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

const KivXmlClassInfo& PasswordResetMailConfig::XmlInfo() {
  using C = PasswordResetMailConfig;
  // A file can replace User but not empty it: the merge skips empty texts, so "reset" stays.
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "PasswordResetMailConfig",
      KivXmlField("Server", &C::Server),
      KivXmlField("Port", &C::Port),
      KivXmlField("User", &C::User),
      KivXmlField("Password", &C::Password),
      KivXmlField("Mailbox", &C::Mailbox));
  return info;
}

const KivXmlClassInfo& ProblemReportMailConfig::XmlInfo() {
  using C = ProblemReportMailConfig;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "ProblemReportMailConfig",
      KivXmlField("Server", &C::Server),
      KivXmlField("Port", &C::Port),
      KivXmlField("Password", &C::Password));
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
  // Both booleans reset to true because the merge copies booleans whatever their value; with false
  // here, a file that leaves out RunClient would switch the client off.
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "CommonConfigClass",
      KivXmlField("RunClient", &C::RunClient, true),
      KivXmlField("RunServer", &C::RunServer, true),
      KivXmlField("StunServer", &C::StunServer),
      KivXmlField("ConnectionServer", &C::ConnectionServer),
      KivXmlField("XmppServer", &C::XmppServer),
      KivXmlField("SQLServer", &C::SQLServer),
      KivXmlField("PasswordResetMail", &C::PasswordResetMail),
      KivXmlField("ProblemReportMail", &C::ProblemReportMail),
      KivXmlField("UpdateServerName", &C::UpdateServerName),
      KivXmlField("NetworkScanInterval", &C::NetworkScanInterval, kUnset),
      KivXmlField("Localizations", &C::Localizations));
  return info;
}

const KivXmlClassInfo& ChapterGenerationConfig::XmlInfo() {
  using C = ChapterGenerationConfig;
  // Entries of a list, which the merge copies whole without looking inside. One entry in the file
  // therefore replaces all three built-in ones, and a 0 in an entry is kept as a real value.
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "ChapterGenerationConfig",
      KivXmlField("DurationGreaterThan", &C::DurationGreaterThan),
      KivXmlField("Chapters", &C::Chapters));
  return info;
}

const KivXmlClassInfo& ServerConfigClass::XmlInfo() {
  using C = ServerConfigClass;
  // MaxTestClients and ProcessingParam have no kUnset here because 0 is their unset value;
  // MergeFields singles them out by address. Moving a setting from one convention to the other
  // means changing both places.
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
  // Empty names in a file do not clear these members, since the merge skips empty texts; MergeFrom
  // clears them when TLS is off.
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "TlsConfig",
      KivXmlField("PrivateKeyFile", &C::PrivateKeyFile),
      KivXmlField("CertificateFile", &C::CertificateFile),
      KivXmlField("TrustedCAsFile", &C::TrustedCAsFile));
  return info;
}

const KivXmlClassInfo& ClientConfigClass::XmlInfo() {
  using C = ClientConfigClass;
  // Three kinds of reset value meet here. Numbers with kUnset are skipped by the merge when left
  // out; UdpDiscoveryTimeout and MaxiPhotoAlbums repeat their built-in 5 and 70 and are copied;
  // booleans are copied too, so their reset values must match the header's defaults.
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
      KivXmlField("MaxVideoServerCacheMBytes", &C::MaxVideoServerCacheMBytes, kUnset),
      KivXmlField("TestBuddyBaseUrl", &C::TestBuddyBaseUrl));
  return info;
}

const KivXmlClassInfo& InternalConfigClass::XmlInfo() {
  using C = InternalConfigClass;
  // With -1 as the unset value, 0 remains usable: ClientStreamCount 0 in a file replaces the
  // built-in 2, while a left-out element keeps it.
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

// Copies the members of `from` that a file sets into `to`, walking the table: the unset
// value of each type never replaces a value (empty text, 0 for unsigned 16-bit numbers,
// all ones for unsigned 32-bit ones, -1 for signed ones, an empty list); booleans are
// always taken; sections and nested records merge member by member. `read` names the
// document whose members have rules of their own.
void MergeFields(const KivXmlClassInfo& info, void* to, const void* from, const ConfigXml& read) {
  // The special members are recognised by comparing addresses, so `from` must be `read` itself or
  // a record inside it. With a copy of a section, the comparisons would fail and the general rules
  // would apply.
  const ServerConfigClass& server = read.ServerConfig;
  for (const KivXmlFieldEntry& field : info.fields) {
    void* toOwner = field.Owner(to);
    const void* fromOwner = field.Owner(from);
    const KivXmlFieldOps& ops = *field.ops;
    const void* value = ops.Member(fromOwner);
    bool take = false;
    switch (ops.Kind()) {
      case KivXmlFieldKind::kRecord:
        // Records are walked, not copied whole: a copy would also carry their unset members over,
        // such as an empty server name over a built-in one.
        MergeFields(*ops.EntryInfo(), ops.Member(toOwner), value, read);
        continue;
      case KivXmlFieldKind::kText:
        take = !static_cast<const std::string*>(value)->empty();
        break;
      case KivXmlFieldKind::kUInt16:
        take = *static_cast<const uint16_t*>(value) != 0;
        break;
      case KivXmlFieldKind::kUInt32: {
        // These two are unset at 0, not at the all-ones value.
        const bool zeroUnset = value == &server.MaxTestClients || value == &server.ProcessingParam;
        // For MaxTestClients 0 is skipped and 4294967295 would be taken; for NetworkScanInterval
        // it is the reverse, so a 0 in the file replaces 3600.
        take = *static_cast<const uint32_t*>(value) != (zeroUnset ? 0 : kUnset);
        break;
      }
      case KivXmlFieldKind::kInt32:
        take = *static_cast<const int32_t*>(value) != -1;
        break;
      case KivXmlFieldKind::kBool:
        // Session caching can be switched on by the file, never off.
        take = value != &read.CommonConfig.ConnectionServer.EnableSSLSessionCaching ||
               *static_cast<const bool*>(value);
        break;
      case KivXmlFieldKind::kList:
        // An empty list counts as unset, so a file cannot empty ChapterGeneration.
        take = ops.Count(fromOwner) > 0;
        break;
      default:
        // A kind without a rule is logged and leaves the target as it was, because take is still
        // false. A table that gains a new kind of member needs a case here.
        KIV_ERROR("config.xml member %s has no merge rule", field.name);
        break;
    }
    if (take) ops.Copy(toOwner, fromOwner);
  }
}

}  // namespace

void ConfigXml::MergeFrom(const ConfigXml& read) {
  // Must run before the TLS rule, as it may copy file names that the rule then has to clear.
  MergeFields(XmlInfo(), this, &read, read);
  // TLS off: no file names, no client authentication.
  if (!read.ClientConfig.TlsEnabled) {
    // Cleared by hand because empty texts in `read` would not have replaced the present names.
    ClientConfig.Tls.PrivateKeyFile.clear();
    ClientConfig.Tls.CertificateFile.clear();
    ClientConfig.Tls.TrustedCAsFile.clear();
    ClientConfig.TlsClientAuthenticationEnabled = false;
  }
}
