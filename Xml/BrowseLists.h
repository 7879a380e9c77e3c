// Browse lists of the local XML interface: one view of a peer's music library
// (containers, albums, artists, genres, songs). Each list names its peer by attributes
// of its own element; its rows are child elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Xml/KivXmlField.h"

struct ContainerItem {
  KIV_XML_STRUCT(ContainerItem)
 public:
  std::string DisplayName;
  std::string Name;
  uint32_t Count = 0;
  std::string ContainerType;
};

struct AlbumItem {
  KIV_XML_STRUCT(AlbumItem)
 public:
  std::string DisplayArtist;
  std::string Artist;
  std::string DisplayTitle;
  std::string Title;
  uint32_t Count = 0;
};

struct ArtistItem {
  KIV_XML_STRUCT(ArtistItem)
 public:
  std::string DisplayName;
  std::string Name;
  uint32_t Count = 0;
};

struct GenreItem {
  KIV_XML_STRUCT(GenreItem)
 public:
  std::string DisplayName;
  std::string Name;
  uint32_t Count = 0;
};

struct SongItem {
  KIV_XML_STRUCT(SongItem)
 public:
  std::string DisplayTitle;
  std::string Title;
  std::string DisplayArtis;  // twelve letters: the element name players read
  std::string Artist;
  std::string DisplayGenre;
  std::string Genre;
  std::string DisplayAlbum;
  std::string Album;
  uint32_t TrackNumber = 0;
  uint32_t Size = 0;
  uint32_t Id = 0;
};

// The item lists are held as optional lists: absent until set or read.
class Containers {
  KIV_XML_CLASS(Containers)
 public:
  static const char* GetXmlElementName() { return "Containers"; }
  virtual ~Containers() = default;
  std::string Location;
  std::string ScreenName;
  std::string PeerId;
  std::optional<std::vector<ContainerItem>> Container;
};

class Albums {
  KIV_XML_CLASS(Albums)
 public:
  static const char* GetXmlElementName() { return "Albums"; }
  virtual ~Albums() = default;
  std::string Location;
  std::string ScreenName;
  std::string PeerId;
  std::optional<std::vector<AlbumItem>> Album;
};

class Artists {
  KIV_XML_CLASS(Artists)
 public:
  static const char* GetXmlElementName() { return "Artists"; }
  virtual ~Artists() = default;
  std::string Location;
  std::string ScreenName;
  std::string PeerId;
  std::optional<std::vector<ArtistItem>> Artist;
};

class Genres {
  KIV_XML_CLASS(Genres)
 public:
  static const char* GetXmlElementName() { return "Genres"; }
  virtual ~Genres() = default;
  std::string Location;
  std::string ScreenName;
  std::string PeerId;
  std::optional<std::vector<GenreItem>> Genre;
};

class Songs {
  KIV_XML_CLASS(Songs)
 public:
  static const char* GetXmlElementName() { return "Songs"; }
  virtual ~Songs() = default;
  std::string Location;
  std::string ScreenName;
  std::string PeerId;
  std::string Container;
  std::string SearchTerm;
  std::optional<std::vector<SongItem>> Song;
};
