/*
 * Field tables of the playlist messages: each entry of the list becomes one "playlists" element
 * with its id and name, and an absent list writes no element.
 */
#include "Xml/HttpXPlayLists.h"

HttpXPlayList::HttpXPlayList(uint32_t id_, const std::string& name_) : id(id_), name(name_) {}

const KivXmlClassInfo& HttpXPlayList::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<HttpXPlayList>(
      "HttpXPlayList",
      KivXmlField("id", &HttpXPlayList::id),
      KivXmlField("name", &HttpXPlayList::name));
  return info;
}

const KivXmlClassInfo& HttpXPlayLists::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<HttpXPlayLists>(
      "HttpXPlayLists", KivXmlField("playlists", &HttpXPlayLists::playlists));
  return info;
}
