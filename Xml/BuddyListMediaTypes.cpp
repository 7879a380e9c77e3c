/*
 * Describes an entry without serialised fields: its table holds just a reset action for both
 * members.
 */
#include "Xml/BuddyListMediaTypes.h"

const KivXmlClassInfo& BuddyListMediaTypes::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<BuddyListMediaTypes>(
      "BuddyListMediaTypes",
      KivXmlOnReset<BuddyListMediaTypes>([](BuddyListMediaTypes& entry) {
        entry.name.clear();
        entry.mediaTypes = 0;
      }));
  return info;
}
