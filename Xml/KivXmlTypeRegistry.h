// The type registry: every described class under its type name, with its identity and
// its creation and deletion routines. Identities are fixed by the type name, so they are
// the same in every build; derived classes differ from their bases.
#pragma once

#include <string_view>

struct KivXmlTypeRecord {
  const char* className = "";
  int typeId = 0;
  void* (*create)() = nullptr;
  void (*destroy)(void*) = nullptr;
};

// The identity of a type name: a positive 31-bit number.
int KivXmlTypeIdOf(std::string_view className);
// Enters a class; a second class with the same identity is refused with an error log.
bool KivXmlRegisterType(const KivXmlTypeRecord& record);
bool KivXmlFindType(std::string_view className, KivXmlTypeRecord& record);
bool KivXmlFindType(int typeId, KivXmlTypeRecord& record);
