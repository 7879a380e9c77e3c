/*
 * Answers the artist, album and genre listings with one loop driven by a table. The group fixed at
 * construction picks the table row, which supplies element names, catalogue field, texts and
 * stylesheet; HttpBrowsePage checks the peer and sends the finished tree.
 */
#include "HttpServer/App/HttpBrowseGroupsRequestHandler.h"

#include <string>
#include <vector>

#include "Core/Client/CatalogueView.h"
#include "HttpServer/App/HttpBrowsePage.h"
#include "Xml/KivXmlElement.h"

namespace {

// A text of an entry: its display element, its encoded one, and the row's text it shows.
struct GroupText {
  const char* display;
  const char* encoded;
  // A pointer to member, so the table decides which string of a row is shown; for albums the
  // artist is in name and the title in album.
  std::string MusicGroupRow::*text;
};

struct GroupPage {
  const char* root;
  const char* entry;
  CatalogueField field;  // the grouping listed
  std::vector<GroupText> children;
  const char* stylesheet;
};

// Indexed by the numeric value of Group, so rows must keep the enum's order: kAlbums is 1 and
// picks "Albums".
const GroupPage kGroupPages[] = {
    {"Artists",
     "Artist",
     CatalogueField::kMusicArtist,
     {{"DisplayName", "Name", &MusicGroupRow::name}},
     "Artists.xsl"},
    {"Albums",
     "Album",
     CatalogueField::kMusicAlbum,
     {{"DisplayArtist", "Artist", &MusicGroupRow::name},
      {"DisplayTitle", "Title", &MusicGroupRow::album}},
     "Albums.xsl"},
    {"Genres",
     "Genre",
     CatalogueField::kMusicGenre,
     {{"DisplayName", "Name", &MusicGroupRow::genre}},
     "Genres.xsl"},
};

}  // namespace

int HttpBrowseGroupsRequestHandler::SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                                                  KivHttpResponse& response) {
  HttpBrowsePage page(*this, request, response);
  // On false the 404 is already set. On true a music profile was found, which the query below
  // dereferences.
  if (!page.ReadPeer()) return 0;
  const GroupPage& layout = kGroupPages[static_cast<int>(_group)];
  const auto rows = page.GetClientCache()->GetMusicGroups(
      layout.field, page.GetPeerId(), {}, page.GetRevision(), *page.GetMusicProfile(), nullptr);
  KivXmlElement root(layout.root);
  page.SetPeerAttributes(root);
  static const std::vector<MusicGroupRow> kNoRows;
  // A null result counts as no groups: the page still goes out, with its root and no entries.
  for (const MusicGroupRow& row : rows ? *rows : kNoRows) {
    KivXmlElement& element = root.AddChild(layout.entry);
    for (const GroupText& text : layout.children) {
      element.AddChild(text.display, row.*text.text);
      element.AddChild(text.encoded, EncodeName(row.*text.text));
    }
    element.AddChild("Count", std::to_string(row.trackCount));
  }
  return page.Reply(root, layout.stylesheet);
}
