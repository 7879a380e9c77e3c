#include "Xml/KivXmlTypeRegistry.h"

#include <cstring>
#include <map>
#include <mutex>

#include "Shared/KivBase/KivTrace.h"

namespace {

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<int, KivXmlTypeRecord>& Registry() {
  static std::map<int, KivXmlTypeRecord> registry;
  return registry;
}

}  // namespace

int KivXmlTypeIdOf(std::string_view className) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : className) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  int id = static_cast<int>(hash & 0x7FFFFFFF);
  return id == 0 ? 1 : id;
}

bool KivXmlRegisterType(const KivXmlTypeRecord& record) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto [it, inserted] = Registry().emplace(record.typeId, record);
  if (!inserted && std::strcmp(it->second.className, record.className) != 0) {
    KIV_ERROR("XML types %s and %s have the same identity %d", it->second.className,
              record.className, record.typeId);
    return false;
  }
  return true;
}

bool KivXmlFindType(std::string_view className, KivXmlTypeRecord& record) {
  return KivXmlFindType(KivXmlTypeIdOf(className), record) && className == record.className;
}

bool KivXmlFindType(int typeId, KivXmlTypeRecord& record) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find(typeId);
  if (it == Registry().end()) return false;
  record = it->second;
  return true;
}
