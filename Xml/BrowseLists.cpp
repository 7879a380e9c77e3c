/*
 * Ties the browse items and lists to their XML names, through tables that pair a name with a
 * pointer to the member holding the value. Each class builds its table on the first call of
 * XmlInfo and hands out the same object from then on. Items consist of fields alone, while lists
 * begin with attributes naming the peer and end with the field for their entries. A new member
 * stays out of the XML description until it is entered here.
 */
#include "Xml/BrowseLists.h"

const KivXmlClassInfo& ContainerItem::XmlInfo() {
  // A local static is initialised once, even when threads make the first call together, and lives
  // until the program ends, so callers may keep the reference. It also avoids relying on the order
  // in which files initialise their globals.
  static const KivXmlClassInfo info = KivXmlDescribe<ContainerItem>(
      "ContainerItem",
      KivXmlField("DisplayName", &ContainerItem::DisplayName),
      KivXmlField("Name", &ContainerItem::Name),
      KivXmlField("Count", &ContainerItem::Count),
      KivXmlField("ContainerType", &ContainerItem::ContainerType));
  return info;
}

const KivXmlClassInfo& AlbumItem::XmlInfo() {
  // The quoted name and the member pointer are separate: renaming the member in C++ leaves the XML
  // name alone, while editing the string changes it.
  static const KivXmlClassInfo info = KivXmlDescribe<AlbumItem>(
      "AlbumItem",
      KivXmlField("DisplayArtist", &AlbumItem::DisplayArtist),
      KivXmlField("Artist", &AlbumItem::Artist),
      KivXmlField("DisplayTitle", &AlbumItem::DisplayTitle),
      KivXmlField("Title", &AlbumItem::Title),
      KivXmlField("Count", &AlbumItem::Count));
  return info;
}

const KivXmlClassInfo& ArtistItem::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<ArtistItem>(
      "ArtistItem",
      KivXmlField("DisplayName", &ArtistItem::DisplayName),
      KivXmlField("Name", &ArtistItem::Name),
      KivXmlField("Count", &ArtistItem::Count));
  return info;
}

const KivXmlClassInfo& GenreItem::XmlInfo() {
  // The names are the same as for ArtistItem, but the table cannot be shared, because a member
  // pointer belongs to its own class.
  static const KivXmlClassInfo info = KivXmlDescribe<GenreItem>(
      "GenreItem",
      KivXmlField("DisplayName", &GenreItem::DisplayName),
      KivXmlField("Name", &GenreItem::Name),
      KivXmlField("Count", &GenreItem::Count));
  return info;
}

const KivXmlClassInfo& SongItem::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<SongItem>(
      "SongItem",
      KivXmlField("DisplayTitle", &SongItem::DisplayTitle),
      KivXmlField("Title", &SongItem::Title),
      KivXmlField("DisplayArtis", &SongItem::DisplayArtis),
      KivXmlField("Artist", &SongItem::Artist),
      KivXmlField("DisplayGenre", &SongItem::DisplayGenre),
      KivXmlField("Genre", &SongItem::Genre),
      KivXmlField("DisplayAlbum", &SongItem::DisplayAlbum),
      KivXmlField("Album", &SongItem::Album),
      KivXmlField("TrackNumber", &SongItem::TrackNumber),
      KivXmlField("Size", &SongItem::Size),
      KivXmlField("Id", &SongItem::Id));
  return info;
}

namespace {

// Every list names its peer by the same three attributes, first.
template <class L, class... More>
KivXmlClassInfo DescribeList(const char* name, const More&... more) {
  // L is given by the caller and the rest is deduced. L must have members with these three names
  // or the call does not compile. Further entries follow in the order they are passed.
  return KivXmlDescribe<L>(name, KivXmlAttribute("Location", &L::Location),
                           KivXmlAttribute("ScreenName", &L::ScreenName),
                           KivXmlAttribute("PeerId", &L::PeerId), more...);
}

}  // namespace

const KivXmlClassInfo& Containers::XmlInfo() {
  // The helper returns the table by value and runs once for this class, when the static is
  // initialised.
  static const KivXmlClassInfo info =
      DescribeList<Containers>("Containers", KivXmlField("Container", &Containers::Container));
  return info;
}

const KivXmlClassInfo& Albums::XmlInfo() {
  static const KivXmlClassInfo info =
      DescribeList<Albums>("Albums", KivXmlField("Album", &Albums::Album));
  return info;
}

const KivXmlClassInfo& Artists::XmlInfo() {
  static const KivXmlClassInfo info =
      DescribeList<Artists>("Artists", KivXmlField("Artist", &Artists::Artist));
  return info;
}

const KivXmlClassInfo& Genres::XmlInfo() {
  static const KivXmlClassInfo info =
      DescribeList<Genres>("Genres", KivXmlField("Genre", &Genres::Genre));
  return info;
}

const KivXmlClassInfo& Songs::XmlInfo() {
  // The two further attributes come before the field, so the order is Location, ScreenName,
  // PeerId, Container, SearchTerm, Song. Container is an attribute here, while in Containers the
  // same name is a field.
  static const KivXmlClassInfo info = DescribeList<Songs>(
      "Songs", KivXmlAttribute("Container", &Songs::Container),
      KivXmlAttribute("SearchTerm", &Songs::SearchTerm), KivXmlField("Song", &Songs::Song));
  return info;
}
