// A list of peers with their ids, in the form of the local XML interface.
#pragma once

#include <optional>
#include <vector>

#include "Xml/HttpXmlPeer.h"
#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"

class HttpXmlPeerList : public KivXmlMessage<HttpXmlPeerList> {
  KIV_XML_CLASS(HttpXmlPeerList)

 public:
  static constexpr const char* kXmlElementName = "HttpXmlPeerList";
  virtual ~HttpXmlPeerList() = default;

  // Compares the lists only: both absent, or the same peers (screen name, location, id)
  // in the same order. An absent list differs from an empty one.
  bool operator==(const HttpXmlPeerList& other) const;

  std::optional<std::vector<HttpXmlPeer>> peers;
};
