/*
 * Gives the XML form of the rendezvous command. One record serves all command types: commandType
 * says which it is, and members a command does not use keep their constructor values. The builders
 * in XmlCommandBuilders.cpp fill it before it is serialised through this description.
 */
#include "Xml/XmlCommand.h"

// These texts stand for the codes in XML, so a new enumerator needs an entry here as well.
KIV_XML_DEFINE_CODE_LIST(XmlCommandType,
                         {XML_COMMAND_UNKNOWN, "XML-COMMAND-UNKNOWN"},
                         {XML_COMMAND_RDV, "XML-COMMAND-RDV"},
                         {XML_COMMAND_PING, "XML-COMMAND-PING"},
                         {XML_COMMAND_ACK, "XML-COMMAND-ACK"},
                         {XML_COMMAND_ACCEPT, "XML-COMMAND-ACCEPT"},
                         {XML_COMMAND_CONNECT, "XML-COMMAND-CONNECT"},
                         {XML_COMMAND_REQUEST_UDP, "XML-COMMAND-REQUEST-UDP"},
                         {XML_COMMAND_REPORT, "XML-COMMAND-REPORT"},
                         {XML_COMMAND_ERROR, "XML-COMMAND-ERROR"})

const KivXmlClassInfo& XmlCommand::XmlInfo() {
  using C = XmlCommand;
  // The two profile members are strings holding a whole document as text, unlike the nested peers
  // and socket addresses, so a receiver has to parse them separately.
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "XmlCommand",
      KivXmlField("commandType", &C::commandType),
      KivXmlField("aPeer", &C::aPeer),
      KivXmlField("me", &C::me),
      KivXmlField("password", &C::password),
      KivXmlField("buddies", &C::buddies),
      KivXmlField("peerServerSockAddr", &C::peerServerSockAddr),
      KivXmlField("peerServerProfile", &C::peerServerProfile),
      KivXmlField("peerClientSockAddr", &C::peerClientSockAddr),
      KivXmlField("peerClientProfile", &C::peerClientProfile),
      KivXmlField("natCategory", &C::natCategory),
      KivXmlField("connectionId", &C::connectionId),
      KivXmlField("timeout", &C::timeout),
      KivXmlField("udpToken", &C::udpToken),
      KivXmlField("transportType", &C::transportType),
      KivXmlField("traversalBehavior", &C::traversalBehavior),
      KivXmlField("peerServerState", &C::peerServerState),
      KivXmlField("sessionKey", &C::sessionKey));
  return info;
}
