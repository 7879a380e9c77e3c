// Playlists in the form of the local XML interface. The element names differ from the
// class names: "HttpXPlaylist" and "HttpPlayLists".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"

class HttpXPlayList : public KivXmlMessage<HttpXPlayList> {
  KIV_XML_CLASS(HttpXPlayList)

 public:
  static constexpr const char* kXmlElementName = "HttpXPlaylist";
  HttpXPlayList(uint32_t id, const std::string& name);
  virtual ~HttpXPlayList() = default;

  uint32_t id = 0;
  std::string name;
};

class HttpXPlayLists : public KivXmlMessage<HttpXPlayLists> {
  KIV_XML_CLASS(HttpXPlayLists)

 public:
  static constexpr const char* kXmlElementName = "HttpPlayLists";
  virtual ~HttpXPlayLists() = default;

  std::optional<std::vector<HttpXPlayList>> playlists;
};
