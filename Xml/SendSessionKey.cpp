/*
 * Describes the message's single text field to the XML code.
 */
#include "Xml/SendSessionKey.h"

const KivXmlClassInfo& SendSessionKey::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<SendSessionKey>(
      "SendSessionKey",
      KivXmlField("encryptedSessionKey", &SendSessionKey::encryptedSessionKey));
  return info;
}
