// An encrypted session key as text. Defined for the protocol; the peer neither sends nor
// reads it (session keys come with the RDV command).
#pragma once

#include <string>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"

class SendSessionKey : public KivXmlMessage<SendSessionKey> {
  KIV_XML_CLASS(SendSessionKey)

 public:
  static constexpr const char* kXmlElementName = "SendSessionKey";

  virtual ~SendSessionKey() = default;

  std::string encryptedSessionKey;
};
