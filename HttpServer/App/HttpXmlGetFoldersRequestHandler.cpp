/*
 * Builds an XML tree of one peer's photo folders and, when no parent path is given, adds flat
 * lists of albums, faces, events and months. The catalogue returns each folder as a record with
 * its path, and FolderChild merges these into nested elements. The root carries the current
 * revision in each listing, so a client that already has it gets the bare root and can tell that
 * nothing changed.
 */
#include "HttpServer/App/HttpXmlGetFoldersRequestHandler.h"

#include <string>
#include <vector>

#include "Core/Client/CatalogueView.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"
#include "Xml/XFile.h"

namespace {

// The child of parent named name, made when there is none.
KivXmlElement& FolderChild(KivXmlElement& parent, const std::string& name) {
  // Reusing a child of the same name lets folders with a common path share their ancestors. Only
  // the Name attribute is compared, not the kind of element.
  for (const auto& child : parent.GetChildren()) {
    const std::string* childName = child->GetAttribute("Name");
    if (childName == nullptr) {
      KIV_ERROR("xml/getfolders: a folder element without a name; skipped");
      continue;
    }
    if (*childName == name) return *child;
  }
  KivXmlElement& folder = parent.AddChild("Folder");
  folder.SetAttribute("Name", name);
  return folder;
}

}  // namespace

int HttpXmlGetFoldersRequestHandler::SetupResponse(const KivHttpRequest& request,
                                                   const KivHttpRequestContext&,
                                                   KivHttpResponse& response) {
  TraceRequest("HttpXmlGetFolders", request);
  if (RefuseCrossSite(request, response, "/xml/getfolders")) return 0;
  int32_t peerId = 0;
  if (!CheckPeer(request, response, peerId)) return 0;
  CatalogueView* cache = GetClientCache();
  const int32_t current = cache->GetRevisionByPeerId(peerId);
  const int32_t from = CorrectRevision(GetQueryParameterInt(request, "revision", -1), current);
  std::vector<std::string> parentPath;
  if (!CheckFolderPath(request, response, parentPath)) return 0;
  const std::string mediaType = GetQueryParameter(request, "mediaType");
  if (mediaType != "PHOTO") {
    char escaped[256];
    KivEscapeForLog(mediaType.data(), mediaType.size(), escaped, sizeof escaped);
    KIV_DEBUG("xml/getfolders: unsupported media type <%s>", escaped);
    return NotFound(response);
  }

  KivXmlElement root("Folders");
  root.SetAttribute("PeerId", PeerIdText(peerId));
  root.SetAttribute("FromRevision", "-1");
  root.SetAttribute("Revision", std::to_string(current));
  root.SetAttribute("MediaType", mediaType);
  // The client's revision only decides whether anything is listed. The folder query below is given
  // -1, the value reported as FromRevision, so the listing is not narrowed to what changed since.
  if (from != current && !MustShutdown()) {
    const XPhotoProfile* profile = GetClientProfile();
    if (profile == nullptr) {
      KIV_ERROR("xml/getfolders: no photo profile for this client");
      // Still a normal reply, with the root's attributes but no folders or lists.
      return Reply(root, response);
    }
    std::vector<XFile> folders;
    cache->GetFoldersContainingMedia(CatalogueMedia::kPhoto, peerId, -1, current, parentPath, folders, *profile, true);
    for (const XFile& folder : folders) {
      // Each record starts again at the root. Path {"Photos", "Trips"} with name "Rome" makes
      // three nested folders; "Oslo" under the same path then adds only itself.
      KivXmlElement* at = &root;
      for (const std::string& name : folder.displayPath) at = &FolderChild(*at, name);
      FolderChild(*at, folder.displayName);
    }
    // These lists must follow the folder loop: they also hang off the root with a Name, so
    // FolderChild could take an album for a folder of that name. Shutdown is asked again because
    // the folder query lies in between.
    if (parentPath.empty() && !MustShutdown()) {
      const struct {
        int32_t type;
        const char* element;
      } kinds[] = {{kAlbums, "Album"}, {kFaces, "Face"}, {kEvents, "Event"}};
      for (const auto& kind : kinds) {
        const auto names = cache->GetListNames(peerId, current, kind.type);
        // A kind without a result is left out and the remaining ones are still listed.
        if (!names) continue;
        for (const auto& [id, name] : *names) {
          KivXmlElement& list = root.AddChild(kind.element);
          list.SetAttribute("Name", name);
          list.SetAttribute("Id", std::to_string(id));
        }
      }
      const auto months = cache->GetMonthlyPhotoTimeline(peerId, current);
      if (months) {
        for (const std::string& month : *months) root.AddChild("YearMonth").SetAttribute("Name", month);
      }
    }
  }
  return Reply(root, response);
}
