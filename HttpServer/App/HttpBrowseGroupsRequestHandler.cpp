#include "HttpServer/App/HttpBrowseGroupsRequestHandler.h"

#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "HttpServer/App/HttpBrowsePage.h"
#include "Xml/KivXmlElement.h"

namespace {

// One entry: its named texts (each written as display text, then encoded), then its count.
struct GroupEntry {
  std::vector<std::string> names;
  int32_t count = 0;
};

struct GroupPage {
  const char* root;
  const char* entry;
  // Per text of the entry: the display element, then the encoded one.
  std::vector<std::pair<const char*, const char*>> children;
  const char* stylesheet;
};

const GroupPage kGroupPages[] = {
    {"Artists", "Artist", {{"DisplayName", "Name"}}, "Artists.xsl"},
    {"Albums", "Album", {{"DisplayArtist", "Artist"}, {"DisplayTitle", "Title"}}, "Albums.xsl"},
    {"Genres", "Genre", {{"DisplayName", "Name"}}, "Genres.xsl"},
};

std::vector<GroupEntry> QueryGroups(ClientCache& cache, HttpBrowseGroupsRequestHandler::Group group, int32_t peerId,
                                    int32_t revision, const XMusicProfile& profile) {
  std::vector<GroupEntry> entries;
  using Group = HttpBrowseGroupsRequestHandler::Group;
  if (group == Group::kGenres) {
    auto rows = cache.GetGenres(peerId, {}, revision, profile, nullptr);
    if (rows) {
      for (const GenreCount& row : *rows) entries.push_back({{row.genre}, row.trackCount});
    }
    return entries;
  }
  auto rows = group == Group::kArtists ? cache.GetArtists(peerId, {}, revision, profile, nullptr)
                                       : cache.GetAlbums(peerId, {}, revision, profile, nullptr);
  if (rows) {
    for (const MusicGroupRow& row : *rows) {
      if (group == Group::kArtists) {
        entries.push_back({{row.name}, row.trackCount});
      } else {
        entries.push_back({{row.name, row.album}, row.trackCount});
      }
    }
  }
  return entries;
}

}  // namespace

int HttpBrowseGroupsRequestHandler::SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                                                  KivHttpResponse& response) {
  HttpBrowsePage page(*this, request, response);
  if (!page.ReadPeer()) return 0;
  const GroupPage& layout = kGroupPages[static_cast<int>(_group)];
  const std::vector<GroupEntry> entries =
      QueryGroups(*page.GetClientCache(), _group, page.GetPeerId(), page.GetRevision(), *page.GetMusicProfile());
  KivXmlElement root(layout.root);
  page.SetPeerAttributes(root);
  for (const GroupEntry& entry : entries) {
    KivXmlElement& element = root.AddChild(layout.entry);
    for (size_t i = 0; i < layout.children.size() && i < entry.names.size(); ++i) {
      element.AddChild(layout.children[i].first, entry.names[i]);
      element.AddChild(layout.children[i].second, EncodeName(entry.names[i]));
    }
    element.AddChild("Count", std::to_string(entry.count));
  }
  return page.Reply(root, layout.stylesheet);
}
