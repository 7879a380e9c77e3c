// A nested record that the reader resets before reading its element, so that members the
// element leaves out take their reset values (config.xml's sections), whereas a plain
// nested record keeps what it held.
#pragma once

#include "Xml/KivXmlField.h"

template <class C, class M>
KivXmlFieldInfo<C, M> KivXmlSectionField(const char* name, M C::*member) {
  return {name, member, std::nullopt, true};
}
