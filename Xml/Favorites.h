// Favourite entries of the client side: a place in a buddy's catalogue with its display
// texts. Kept in a list document of its own ("Favorites").
#pragma once

#include <string>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"
#include "Xml/KivXmlField.h"
#include "Xml/Peer.h"

class FavoriteItem {
  KIV_XML_CLASS(FavoriteItem)

 public:
  virtual ~FavoriteItem() = default;

  Peer peer;
  std::vector<std::string> displayPath;
  std::string displayName;
  std::string title;
  std::string author;
};

class Favorites {
  KIV_XML_CLASS(Favorites)

 public:
  virtual ~Favorites() = default;

  // Replaces the items with the file's: 1 read, 0 the file cannot be opened, -2 it is not
  // a readable "Favorites" document (the items are then unchanged).
  int ReadFromFile(const KivFilePath& path);
  // The document and two line feeds; false when the file cannot be opened or written.
  bool WriteToFile(const KivFilePath& path) const;

  std::vector<FavoriteItem> items;
};
