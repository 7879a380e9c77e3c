/*
 * Describes favourite items and their list to the XML layer, and loads and saves the list as a
 * file whose root tag both directions share.
 */
#include "Xml/Favorites.h"

#include "Xml/KivXmlFile.h"

namespace {

constexpr const char* kFavoritesRootTag = "Favorites";

}  // namespace

const KivXmlClassInfo& FavoriteItem::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<FavoriteItem>(
      "FavoriteItem",
      KivXmlField("peer", &FavoriteItem::peer),
      KivXmlField("displayPath", &FavoriteItem::displayPath),
      KivXmlField("displayName", &FavoriteItem::displayName),
      KivXmlField("title", &FavoriteItem::title),
      KivXmlField("author", &FavoriteItem::author));
  return info;
}

const KivXmlClassInfo& Favorites::XmlInfo() {
  static const KivXmlClassInfo info =
      KivXmlDescribe<Favorites>("Favorites", KivXmlField("items", &Favorites::items));
  return info;
}

int Favorites::ReadFromFile(const KivFilePath& path) {
  // Read into a separate list, so items changes only on result 1; any other result is passed on
  // with the present items kept.
  Favorites read;
  const int result = KivXmlReadFile(path, read, kFavoritesRootTag);
  if (result == 1) items = std::move(read.items);
  return result;
}

bool Favorites::WriteToFile(const KivFilePath& path) const {
  return KivXmlWriteFile(path, *this, kFavoritesRootTag);
}
