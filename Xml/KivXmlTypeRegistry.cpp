/*
 * Keeps one process-wide map from the hash of a class name to its creation record, filled by
 * registration and read by name or number under one mutex.
 */
#include "Xml/KivXmlTypeRegistry.h"

#include <cstring>
#include <map>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

// Filled by the static initialisers of the record classes, so made on first use.
struct Registry {
  KivMutex mutex;
  std::map<int, KivXmlTypeRecord> types KIV_GUARDED_BY(mutex);
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

int KivXmlTypeIdOf(std::string_view className) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : className) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  // The top bit is dropped to keep the identity from being negative, and 0 becomes 1 because 0 is
  // the typeId of an empty record.
  int id = static_cast<int>(hash & 0x7FFFFFFF);
  return id == 0 ? 1 : id;
}

bool KivXmlRegisterType(const KivXmlTypeRecord& record) {
  Registry& registry = TheRegistry();
  KivMutexLock lock(registry.mutex);
  // emplace keeps an existing entry, so registering the same name again succeeds but leaves the
  // first record in place.
  auto [it, inserted] = registry.types.emplace(record.typeId, record);
  if (!inserted && std::strcmp(it->second.className, record.className) != 0) {
    KIV_ERROR("XML types %s and %s have the same identity %d", it->second.className,
              record.className, record.typeId);
    return false;
  }
  return true;
}

bool KivXmlFindType(std::string_view className, KivXmlTypeRecord& record) {
  // An unregistered name can share a registered name's hash, so the names are compared too; record
  // is then overwritten although the result is false.
  return KivXmlFindType(KivXmlTypeIdOf(className), record) && className == record.className;
}

bool KivXmlFindType(int typeId, KivXmlTypeRecord& record) {
  Registry& registry = TheRegistry();
  KivMutexLock lock(registry.mutex);
  auto it = registry.types.find(typeId);
  if (it == registry.types.end()) return false;
  record = it->second;
  return true;
}
