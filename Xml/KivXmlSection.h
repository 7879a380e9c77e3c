// A nested record that the reader resets before reading its element, so that members the
// element leaves out take their reset values (config.xml's sections), whereas a plain
// nested record keeps what it held.
#pragma once

#include "Xml/KivXmlField.h"

template <class C, class M>
KivXmlHookSpec<C> KivXmlSectionField(const char* name, M C::*member) {
  return KivXmlHookField<C>(
      name, false,
      [member](KivXmlWriter& writer, const char* tag, const C& owner) {
        KivXmlValue<M>::Write(writer, tag, owner.*member);
      },
      [member](KivXmlReader& reader, const KivXmlTag& tag, C& owner) {
        KivXmlValue<M>::Reset(owner.*member);
        return KivXmlValue<M>::Read(reader, tag, owner.*member);
      },
      [member](C& owner) { KivXmlValue<M>::Reset(owner.*member); });
}
