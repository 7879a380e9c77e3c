/*
 * Builds the list of containers for one buddy as XML: five fixed entries first, then the buddy's
 * music lists, all written by one helper so that they share a shape. The counts come from the
 * catalogue at the revision the page holds for that peer. The peer must be read before anything
 * else, since the id, revision and cache used by the queries are taken from the page afterwards.
 */
#include "HttpServer/App/HttpBrowsePlaylistsRequestHandler.h"

#include <string>

#include "Core/Client/CatalogueView.h"
#include "HttpServer/App/HttpBrowsePage.h"
#include "Xml/KivXmlElement.h"
#include "Xml/XPlaylist.h"

namespace {

void AddContainer(KivXmlElement& root, const std::string& displayName, const std::string& name, int32_t count,
                  const char* type) {
  KivXmlElement& container = root.AddChild("Container");
  container.AddChild("DisplayName", displayName);
  container.AddChild("Name", name);
  container.AddChild("Count", std::to_string(count));
  container.AddChild("ContainerType", type);
}

}  // namespace

int HttpBrowsePlaylistsRequestHandler::SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                                                     KivHttpResponse& response) {
  HttpBrowsePage page(*this, request, response);
  if (!page.ReadPeer()) return 0;
  CatalogueView& cache = *page.GetClientCache();
  const XMusicProfile& music = *page.GetMusicProfile();
  // Kept as a pointer because a missing photo profile is allowed here: "All Photos" is then listed
  // with a count of 0 and its query is skipped.
  const XPhotoProfile* photo = page.GetPhotoProfile();
  const int32_t peerId = page.GetPeerId();
  const int32_t revision = page.GetRevision();

  KivXmlElement root("Containers");
  page.SetPeerAttributes(root);
  const struct {
    const char* name;
    int32_t count;
    const char* type;
  } fixed[] = {
      {"All Albums",
       cache.GetMusicGroupsCount(CatalogueField::kMusicAlbum, peerId, {}, revision, music),
       "Albums"},
      {"All Artists",
       cache.GetMusicGroupsCount(CatalogueField::kMusicArtist, peerId, {}, revision, music),
       "Artists"},
      {"All Genres",
       cache.GetMusicGroupsCount(CatalogueField::kMusicGenre, peerId, {}, revision, music),
       "Genres"},
      {"All Songs",
       cache.GetXFilesCountNoFilter(CatalogueMedia::kMusic, peerId, -1, revision, music), "Songs"},
      {"All Photos",
       photo != nullptr
           ? cache.GetXFilesCountNoFilter(CatalogueMedia::kPhoto, peerId, -1, revision, *photo)
           : 0,
       "Photos"},
  };
  // A fixed container has one text for both names, while a music list below shows its plain name
  // and puts the encoded form in Name.
  for (const auto& container : fixed) AddContainer(root, container.name, container.name, container.count, container.type);
  // Every list, the first by name and a lone one included.
  auto lists = cache.GetListNames(peerId, revision, XPLAYLIST_MUSIC);
  // Without a result the page still goes out with the five fixed containers.
  if (lists) {
    for (const auto& [listId, name] : *lists) {
      AddContainer(root, name, EncodeName(name), cache.getDaapRealContainerById(peerId, listId, revision, music),
                   "Songs");
    }
  }
  return page.Reply(root, "Containers.xsl");
}
