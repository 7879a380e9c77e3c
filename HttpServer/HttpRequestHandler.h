// The base of every handler of the local web application server: its server and catalogue,
// the query readers, and the documents several handlers share (the Songs and Photos pages,
// the photo elements with their image URLs, and playlists in PLS, M3U and XSPF form).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HttpKit/KivHttpRequestHandler.h"

class CatalogueView;
class HttpServerBase;
class HttpSongListText;
class Peer;
class KivXmlElement;
class XFile;
class XMusicProfile;
class XPhotoProfile;

class HttpRequestHandler : public KivHttpRequestHandler {
 public:
  explicit HttpRequestHandler(HttpServerBase* server) : _server(server) {}

  CatalogueView* GetClientCache();
  HttpServerBase* GetServer() const { return _server; }

  // The value of the first query field named exactly name; empty when absent (fields with
  // an empty name or value are dropped; "+" reads as a space).
  static std::string GetQueryParameter(const KivHttpRequest& request, const char* name);
  // Base 10 from the leading digits (a sign allowed; none: 0), saturating at the type's
  // limits; defaultValue when absent.
  static int GetQueryParameterInt(const KivHttpRequest& request, const char* name,
                                  int defaultValue);
  static unsigned GetQueryParameterUnsigned(const KivHttpRequest& request, const char* name,
                                            unsigned defaultValue);

  // A peer id as pages and links carry it: unsigned decimal, which "peerId" and the play
  // paths read back to the same id.
  static std::string PeerIdText(int32_t peerId);
  // A name as a link's path carries it (HttpEncodeNameForPath: "/" encoded too).
  static std::string EncodeName(const std::string& name);

  // A page of another site may not read what a local page reads: 403 "Forbidden" (logged,
  // what names the reply) when the request comes from one. True when refused.
  static bool RefuseCrossSite(const KivHttpRequest& request, KivHttpResponse& response,
                              const char* what);

  // Content type, encoding and disposition of the playlist format the query asks for: a
  // download named after the list.
  static void SetPlaylistContentType(const KivHttpRequest& request, KivHttpResponse& response,
                                     const std::string& listName = "playlist");
  // "attachment" with the list's name and extension, plain and in UTF-8: no quote, control
  // byte or folder separator of the name reaches the header.
  static std::string PlaylistDisposition(const std::string& listName, const char* extension);

  // The Songs page of a list (only its music files). containerName and searchTerm: null
  // for none; searchQuery: a search's own fields encoded, that its links carry.
  std::unique_ptr<KivXmlElement> BuildSongListPage(int32_t peerId, const std::vector<XFile>& files,
                                                   const char* containerName,
                                                   const char* searchTerm,
                                                   const char* searchQuery = nullptr);
  // The same page's XML text.
  std::string BuildSongListXml(int32_t peerId, const std::vector<XFile>& files,
                               const char* containerName, const char* searchTerm,
                               const char* searchQuery = nullptr);
  // The same page written a song at a time: its beginning is written already.
  std::unique_ptr<HttpSongListText> MakeSongListText(int32_t peerId, const char* containerName,
                                                     const char* searchTerm, const char* searchQuery = nullptr);
  // One "Photo" element per photo of files under parent, with its three image URLs on
  // host:port.
  static void AddPhotoElements(int32_t peerId, const std::vector<XFile>& files,
                               const XPhotoProfile& profile, const std::string& host,
                               uint16_t port, KivXmlElement& parent, bool includeProfile);
  // The Photos page of a folder: its sub-folders, then its photos.
  std::unique_ptr<KivXmlElement> BuildPhotoFolderPage(const KivHttpRequest& request, int32_t peerId,
                                                      const std::vector<XFile>& photos,
                                                      const std::vector<XFile>& folders,
                                                      const char* containerName);
  // The same page's XML text.
  std::string BuildPhotoFolderXml(const KivHttpRequest& request, int32_t peerId,
                                  const std::vector<XFile>& photos,
                                  const std::vector<XFile>& folders, const char* containerName);
  // The playlist of the list's music files in the format the query asks for; links on the
  // request's host and port.
  // The buddy is looked up once for the whole list.
  std::string BuildPlaylist(const KivHttpRequest& request, const XMusicProfile& profile,
                            int32_t peerId, const std::vector<XFile>& files);
  // The same playlist of entries songs written a song at a time.
  std::unique_ptr<HttpSongListText> MakePlaylistText(const KivHttpRequest& request,
                                                     const XMusicProfile& profile, int32_t peerId,
                                                     size_t entries);

 protected:
  // Hands the record to the server's senders through a ring whose read side becomes the
  // reply body (album art when albumArt). The senders' result: 0 when set up.
  int SendThroughRing(const KivHttpRequest& request, KivHttpResponse& response,
                      const KivHttpRequestContext& context, int32_t peerId, const Peer& peer,
                      XFile& file, bool albumArt);

  // A Songs page's root, without its songs.
  std::unique_ptr<KivXmlElement> SongListRoot(int32_t peerId, const char* containerName,
                                              const char* searchTerm,
                                              const char* searchQuery = nullptr);

  HttpServerBase* _server;  // not owned: the server owns its handlers

 private:
  // The root of a Songs or Photos page: the buddy's id and names, and the container.
  void SetPageHeader(KivXmlElement& root, int32_t peerId, const char* containerName);

};
