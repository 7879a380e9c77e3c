// Base of every message class: the message's element name, which is the root tag of its
// document and its first child "xml-message-name".
#pragma once

#include <string>
#include <utility>

class KivXml {
 public:
  explicit KivXml(const char* name);
  virtual ~KivXml();

  const char* GetXmlMessageName() const { return _xmlMessageName.c_str(); }
  const std::string& XmlMessageName() const { return _xmlMessageName; }
  void SetXmlMessageName(const std::string& name) { _xmlMessageName = name; }

 protected:
  KivXml(const KivXml&) = default;
  KivXml(KivXml&&) noexcept = default;
  KivXml& operator=(const KivXml&) = default;
  KivXml& operator=(KivXml&&) noexcept = default;

 private:
  std::string _xmlMessageName;
};

// Every message class derives from KivXmlMessage<Itself> and declares
// `static constexpr const char* kXmlElementName`. A copy-constructed (or moved) message
// carries its own class's element name whatever the source's was; an assignment copies
// the source's name. Lists and optional parts rely on this when they take copies of the
// objects a reader filled.
template <class D>
class KivXmlMessage : public KivXml {
 protected:
  KivXmlMessage() : KivXml(D::kXmlElementName) {}
  KivXmlMessage(const KivXmlMessage&) : KivXml(D::kXmlElementName) {}
  KivXmlMessage(KivXmlMessage&&) noexcept : KivXml(D::kXmlElementName) {}
  KivXmlMessage& operator=(const KivXmlMessage& other) {
    KivXml::operator=(other);
    return *this;
  }
  KivXmlMessage& operator=(KivXmlMessage&& other) noexcept {
    KivXml::operator=(std::move(other));
    return *this;
  }
};
