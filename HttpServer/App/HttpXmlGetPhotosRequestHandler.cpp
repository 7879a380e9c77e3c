/*
 * Answers a request for one library's photos in a single pass. The peer, revision and folder path
 * are checked first, then the query parameters are read and reduced to at most one kind of query.
 * The root's attributes are written before anything is fetched, so the early replies carry them
 * too. The chosen query then fills a list of photos and, for lists and folders, a list of removed
 * ids, which are turned into elements at the end.
 */
#include "HttpServer/App/HttpXmlGetPhotosRequestHandler.h"

#include <cstdio>
#include <memory>

#include "Core/Client/CatalogueView.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"
#include "Xml/XFile.h"

namespace {

// The query parameters as read. Zero or an empty text in listId, yearMonth, geoFilter and
// geoCluster means that query was not asked for. The coordinates and minDistance choose nothing
// themselves, so 0 is an ordinary value for them.
struct PhotoQuery {
  uint32_t listId = 0;
  std::string yearMonth;
  int32_t geoFilter = 0;
  int32_t south = 0, west = 0, north = 0, east = 0;
  int32_t geoCluster = 0;
  int32_t latitude = 0, longitude = 0;
  int32_t minDistance = 0;
};

// The name at the call fixes how the bits are printed: -1 gives "-1" here, while the same bits
// give "4294967295" through Unsigned.
std::string Signed(int32_t value) { return std::to_string(value); }
std::string Unsigned(uint32_t value) { return std::to_string(value); }

}  // namespace

std::array<std::string, 4> HttpXmlGetPhotosRequestHandler::SetPhotoUrlPrototypes(
    const std::string& host, uint16_t port, int32_t peerId) {
  // The order must match kPrototypeNames in SetupResponse, which pairs the two arrays by index.
  static constexpr const char* kSizes[] = {"smallImage", "mediumImage", "largeImage", "customImage"};
  std::array<std::string, 4> prototypes;
  for (size_t i = 0; i < prototypes.size(); ++i) {
    // The longest query, with an eleven-letter size and a ten-digit peerId, takes 43 characters.
    // The host is of unknown length and is therefore joined outside this buffer. The text ends in
    // "id=", open for a photo's id.
    char query[256];
    snprintf(query, sizeof query, "imageSize=%s&peerId=%u&id=", kSizes[i], static_cast<uint32_t>(peerId));
    prototypes[i] = "http://" + host + ":" + std::to_string(port) + "/xml/getcontent?" + query;
  }
  return prototypes;
}

void HttpXmlGetPhotosRequestHandler::AddPhotoElements(const std::vector<XFile>& files, KivXmlElement& root,
                                                      const std::vector<PhotoGeoCluster>* clusters) {
  // Index of the first cluster not yet used. With clusters for photos 4, 9 and 12, of which 9
  // could not be looked up, photo 4 takes index 0, and photo 12 steps over index 1 and takes index
  // 2.
  size_t cursor = 0;
  for (const XFile& file : files) {
    if (file.isFolder || file.GetMediaType() != XMEDIA_TYPE_PHOTO) continue;
    const XPhoto* photo = file.GetPhoto();
    if (photo == nullptr) continue;
    KivXmlElement& element = root.AddChild("Photo");
    element.SetAttribute("Id", Unsigned(file.id));
    element.AddChild("DisplayName", file.displayName);
    element.AddChild("Width", Unsigned(photo->width));
    element.AddChild("Height", Unsigned(photo->height));
    element.AddChild("DateTaken", Unsigned(photo->dateTaken));
    // The text members are references into the photo, so the table copies no strings. Empty texts
    // get no element at all, unlike the name, size and date above, which are written for each
    // photo.
    const struct {
      const char* name;
      const std::string& text;
    } texts[] = {{"Title", photo->title},           {"Subject", photo->subject},
                 {"Tags", photo->tags},             {"Comments", photo->comments},
                 {"CameraMaker", photo->cameraMaker}, {"CameraModel", photo->cameraModel},
                 {"Location", photo->location}};
    for (const auto& text : texts) {
      if (!text.text.empty()) element.AddChild(text.name, text.text);
    }
    // The pair -1, -1 stands for "no position". A single -1 is still a coordinate: latitude -1
    // with longitude 500000 writes both elements.
    if (photo->latitude != -1 || photo->longitude != -1) {
      element.AddChild("Latitude", Signed(photo->latitude));
      element.AddChild("Longitude", Signed(photo->longitude));
    }
    if (clusters == nullptr) continue;
    // The clusters come in the photos' order: one walk over them.
    size_t at = cursor;
    while (at < clusters->size() && static_cast<uint32_t>((*clusters)[at].oneRemoteId) != file.id) ++at;
    cursor = at;
    if (at == clusters->size()) continue;
    const PhotoGeoCluster& cluster = (*clusters)[at];
    KivXmlElement& geo = element.AddChild("GeoCluster");
    geo.SetAttribute("Latitude", Signed(cluster.clusterLatitude));
    geo.SetAttribute("Longitude", Signed(cluster.clusterLongitude));
    geo.SetAttribute("AvgLatitude", Signed(cluster.avgLatitude));
    geo.SetAttribute("AvgLongitude", Signed(cluster.avgLongitude));
    geo.SetAttribute("PhotoCount", Signed(cluster.count));
    // Moves past the cluster just used, so if two clusters name the same photo, its second entry
    // in files gets the second cluster.
    cursor = at + 1;
  }
}

int HttpXmlGetPhotosRequestHandler::SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                                                  KivHttpResponse& response) {
  TraceRequest("HttpXmlGetPhotos", request);
  if (RefuseCrossSite(request, response, "/xml/getphotos")) return 0;
  int32_t peerId = 0;
  // CheckPeer has already set the 404. It also fails when there is no catalogue, which is why the
  // pointer fetched next is used without a null test.
  if (!CheckPeer(request, response, peerId)) return 0;
  CatalogueView* cache = GetClientCache();
  // Read once and passed to each query below, so the photos, the removals and the "Revision"
  // attribute all refer to the same revision even if the catalogue moves on meanwhile.
  const int32_t current = cache->GetRevisionByPeerId(peerId);
  int32_t from = CorrectRevision(GetQueryParameterInt(request, "revision", -1), current);
  std::vector<std::string> folderPath;
  if (!CheckFolderPath(request, response, folderPath)) return 0;

  PhotoQuery q;
  q.listId = GetQueryParameterUnsigned(request, "listId", 0);
  q.yearMonth = GetQueryParameter(request, "yearMonth");
  q.geoFilter = GetQueryParameterInt(request, "geoFilter", 0);
  q.south = GetQueryParameterInt(request, "south", 0);
  q.west = GetQueryParameterInt(request, "west", 0);
  q.north = GetQueryParameterInt(request, "north", 0);
  q.east = GetQueryParameterInt(request, "east", 0);
  q.geoCluster = GetQueryParameterInt(request, "geoCluster", 0);
  q.latitude = GetQueryParameterInt(request, "latitude", 0);
  q.longitude = GetQueryParameterInt(request, "longitude", 0);
  q.minDistance = GetQueryParameterInt(request, "minDistance", 0);
  const bool byFolder = !folderPath.empty();
  const bool byList = q.listId != 0;
  const bool byMonth = !q.yearMonth.empty();
  const bool byRectangle = q.geoFilter != 0;
  const bool byCluster = q.geoCluster != 0;
  // Each bool counts as 0 or 1: a folder path together with listId=3 gives 2 and is refused, while
  // a bare path without parameters gives 0 and means all photos.
  const int queries = byFolder + byList + byMonth + byRectangle + byCluster;
  if (queries > 1) {
    KIV_DEBUG("xml/getphotos: only 1 query supported");
    return NotFound(response);
  }
  // Has to come before "FromRevision" is written and before from is compared with current.
  // Otherwise a client already at the current revision would get no photos for a new rectangle or
  // cluster.
  if (byRectangle || byCluster) from = -1;  // always complete

  KivXmlElement root("Photos");
  root.SetAttribute("PeerId", PeerIdText(peerId));
  root.SetAttribute("MediaType", "PHOTO");
  root.SetAttribute("FromRevision", Signed(from));
  root.SetAttribute("Revision", Signed(current));
  root.SetAttribute("DatabaseSignature", Unsigned(static_cast<uint32_t>(cache->GetDatabaseSignatureByPeerId(peerId))));
  std::string path;
  // Folders "Trips" and "2008" give "Trips/2008"; no folders give an empty path.
  for (const std::string& name : folderPath) path += (path.empty() ? "" : "/") + name;
  root.SetAttribute("Path", path);
  root.SetAttribute("ListId", Unsigned(q.listId));
  root.SetAttribute("YearMonth", q.yearMonth);
  if (byRectangle) {
    root.SetAttribute("GeoFilter", "1");
    root.SetAttribute("South", Signed(q.south));
    root.SetAttribute("West", Signed(q.west));
    root.SetAttribute("North", Signed(q.north));
    root.SetAttribute("East", Signed(q.east));
    root.SetAttribute("MinDistance", Signed(q.minDistance));
  } else if (byCluster) {
    root.SetAttribute("GeoCluster", "1");
    root.SetAttribute("Latitude", Signed(q.latitude));
    root.SetAttribute("Longitude", Signed(q.longitude));
    root.SetAttribute("MinDistance", Signed(q.minDistance));
  }
  // The prototypes take the host and port from the request's own URL, so they lead back to the
  // server under the name the client used.
  const KivUrl& url = request.GetUrl();
  static constexpr const char* kPrototypeNames[] = {"SmallPhotoUrlPrototype", "MediumPhotoUrlPrototype",
                                                    "LargePhotoUrlPrototype", "CustomPhotoUrlPrototype"};
  const auto prototypes = SetPhotoUrlPrototypes(url.GetHost(), url.GetPort(), peerId);
  for (size_t i = 0; i < prototypes.size(); ++i) root.SetAttribute(kPrototypeNames[i], prototypes[i]);

  // A client that is up to date gets the attributes alone. Should current itself be -1,
  // CorrectRevision has made from -1 as well, and the reply is equally bare.
  if (from == current || MustShutdown()) return Reply(root, response);
  const XPhotoProfile* profile = GetClientProfile();
  // A missing profile is logged but not refused: the client gets the attributes without photos.
  if (profile == nullptr) {
    KIV_ERROR("xml/getphotos: no photo profile for this client");
    return Reply(root, response);
  }
  std::vector<XFile> files;
  std::vector<uint32_t> removed;
  std::unique_ptr<std::vector<PhotoGeoCluster>> clusters;
  // Photos named by id, in that order; an id the copy does not hold is skipped.
  auto lookUp = [&](uint32_t id) {
    std::unique_ptr<XFile> file = cache->GetPhotoXFileById(peerId, id, current);
    if (file == nullptr) {
      KIV_DEBUG("xml/getphotos: unexpected failure retrieving xfile remoteId<%d> peerId<%d>",
                static_cast<int32_t>(id), peerId);
      return;
    }
    files.push_back(std::move(*file));
  };
  if (byList) {
    // The list query compares two revisions, so it yields both the photos that joined the list
    // since from and the ids that left it.
    const std::unique_ptr<ListContents> list =
        cache->GetListById(CatalogueMedia::kPhoto, peerId, from, current, q.listId, *profile, nullptr);
    if (!list) return NotFound(response);
    for (const ListItemRef& item : list->added) lookUp(item.remoteId);
    for (const ListItemRef& item : list->removed) removed.push_back(item.remoteId);
  } else if (byRectangle) {
    clusters = cache->GetPhotoGeoClusters(peerId, current, q.south, q.west, q.north, q.east, q.minDistance);
    if (!clusters) {
      KIV_DEBUG("xml/getphotos: GetPhotoGeoClusters() failed");
      return NotFound(response);
    }
    // Looking the photos up in cluster order gives files the order that the walk in
    // AddPhotoElements relies on.
    for (const PhotoGeoCluster& cluster : *clusters) lookUp(static_cast<uint32_t>(cluster.oneRemoteId));
  } else if (byCluster) {
    // Here clusters stays null, so these photos are written without "GeoCluster" elements.
    const auto ids = cache->GetPhotoIdsInGeoCluster(peerId, current, q.latitude, q.longitude, q.minDistance);
    if (!ids) {
      KIV_DEBUG("xml/getphotos: GetPhotoGeoClusters() failed");
      return NotFound(response);
    }
    for (const uint32_t id : *ids) lookUp(id);
  } else if (byMonth) {
    const auto ids = cache->GetMonthlyTimelinePhotoIds(q.yearMonth, peerId, current);
    if (!ids) {
      KIV_DEBUG("xml/getphotos: GetMonthlyTimelinePhotoIds() failed");
      return NotFound(response);
    }
    for (const uint32_t id : *ids) lookUp(id);
  } else {
    // This branch serves two cases: a folder path, where queries is 1, and no query at all, where
    // the path is empty and the flag asks for every folder.
    const bool allFolders = queries == 0;
    cache->GetXFilesByDisplayPath(CatalogueMedia::kPhoto, peerId, from, current, FieldFilters{}, allFolders, folderPath,
                                  files, *profile, nullptr);
    const auto deleted = cache->GetRemovedXFileIdsForFolders(CatalogueMedia::kPhoto, peerId, from, current,
                                                             FieldFilters{}, allFolders, folderPath, *profile, nullptr);
    if (deleted) {
      removed = *deleted;
    } else {
      KIV_ERROR("xml/getphotos: the removed photos of peer %d were not read", peerId);
    }
  }
  // Once a shutdown has begun the photos are left out, and Reply marks the document so that the
  // client can tell this from an empty result.
  if (!MustShutdown()) AddPhotoElements(files, root, clusters.get());
  for (const uint32_t id : removed) root.AddChild("DeletedId").SetAttribute("Id", Unsigned(id));
  return Reply(root, response);
}
