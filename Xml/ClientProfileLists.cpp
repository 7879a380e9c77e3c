/*
 * Gives each of the three client lists a table with its inherited profiles member, which the base
 * class's ReadFromFile fills by reading into the derived list type.
 */
#include "Xml/ClientProfileLists.h"

const KivXmlClassInfo& MusicClients::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<MusicClients>(
      "MusicClients", KivXmlField("profiles", &MusicClients::profiles));
  return info;
}

const KivXmlClassInfo& PhotoClients::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<PhotoClients>(
      "PhotoClients", KivXmlField("profiles", &PhotoClients::profiles));
  return info;
}

const KivXmlClassInfo& VideoClients::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<VideoClients>(
      "VideoClients", KivXmlField("profiles", &VideoClients::profiles));
  return info;
}
