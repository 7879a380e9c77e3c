#include "HttpServer/UPnP/HttpUPnPObjects.h"

#include <iterator>

#include "HttpServer/UPnP/HttpUPnPAggregates.h"
#include "HttpServer/UPnP/UPnPContainers.h"
// Music objects:
#include "HttpServer/UPnP/HttpUPnPMusicObjects.h"

// Photo objects:
#include "HttpServer/UPnP/HttpUPnPPhotoObjects.h"

namespace {

// How an object is added: write its class (HttpUPnPExtension subclass, constructed from a
// Setup) and put MakeUPnPObject<TheClass> in its row (a music object: a row of
// HttpUPnPMusicObjects.cpp and MakeUPnPMusicObject<its kind>); a fixed container's id is
// its name in UPnPContainers.h. Rows keep their places. New objects are appended after
// "General Search". Each row spans two lines so that rows filled on different branches
// merge without a conflict.
const HttpUPnPObjectRow kObjects[] = {
    {"All Containers", "object.container",
     MakeUPnPObject<HttpUPnPAllContainers>},
    {UPnPContainer(UPnPContainerKind::kRoot).name, "*",
     MakeUPnPObject<HttpUPnPRootContainer>},
    {UPnPContainer(UPnPContainerKind::kPlaylists).name, "object.container.playlistContainer",
     MakeUPnPMusicObject<UPnPMusicKind::kPlaylists>},
    {UPnPContainer(UPnPContainerKind::kMusic).name, "object.container",
     MakeUPnPMusicObject<UPnPMusicKind::kMusic>},
    {UPnPContainer(UPnPContainerKind::kPictures).name, "object.container",
     MakeUPnPObject<HttpUPnPPhotoContainer>},
    {"ArtistSong", "object.item.ArtistSong",
     MakeUPnPMusicObject<UPnPMusicKind::kArtistSong>},
    {"AlbumSong", "object.item.AlbumSong",
     MakeUPnPMusicObject<UPnPMusicKind::kAlbumSong>},
    {"GenreSong", "object.item.GenreSong",
     MakeUPnPMusicObject<UPnPMusicKind::kGenreSong>},
    {"PlaylistSong", "object.item.PlaylistSong",
     MakeUPnPMusicObject<UPnPMusicKind::kPlaylistSong>},
    {"Playlist", "object.container.playlists",
     MakeUPnPMusicObject<UPnPMusicKind::kPlaylist>},
    {UPnPContainer(UPnPContainerKind::kArtists).name, "object.container.person.musicArtist",
     MakeUPnPMusicObject<UPnPMusicKind::kArtists>},
    {UPnPContainer(UPnPContainerKind::kAlbums).name, "object.container.album.musicAlbum",
     MakeUPnPMusicObject<UPnPMusicKind::kAlbums>},
    {UPnPContainer(UPnPContainerKind::kGenres).name, "object.container.genre.musicGenre",
     MakeUPnPMusicObject<UPnPMusicKind::kGenres>},
    {UPnPContainer(UPnPContainerKind::kComposers).name, "object.container.artist.musicArtist",
     MakeUPnPMusicObject<UPnPMusicKind::kComposers>},
    {UPnPContainer(UPnPContainerKind::kAllMusic).name, "object.item.audioItem",
     MakeUPnPMusicObject<UPnPMusicKind::kAllMusic>},
    {UPnPContainer(UPnPContainerKind::kAllPictures).name, "object.item.imageItem",
     MakeUPnPObject<HttpUPnPAllPhotosContainer>},
    {UPnPContainer(UPnPContainerKind::kAllFolders).name, "object.container",
     MakeUPnPObject<HttpUPnPAllPhotoFoldersContainer>},
    {"Folder", "object.container.storageFolder",
     MakeUPnPObject<HttpUPnPPhotoFolderContainer>},
    {UPnPContainer(UPnPContainerKind::kTimelines).name, "object.container",
     MakeUPnPObject<HttpUPnPTimelinesContainer>},
    {"Timeline", "object.item.imageItem",
     MakeUPnPObject<HttpUPnPTimelinePhotosContainer>},
    {"Song", "object.item.audioItem",
     MakeUPnPMusicObject<UPnPMusicKind::kSong>},
    {"Picture", "object.item.imageItem",
     MakeUPnPObject<HttpUPnPPictures>},
    {"Video", "object.item.videoItem",
     MakeUPnPMusicObject<UPnPMusicKind::kVideos>},
    {"Album", "object.item.Album",
     MakeUPnPMusicObject<UPnPMusicKind::kAlbumSongs>},
    {"Artist", "object.container.person.musicArtist",
     MakeUPnPMusicObject<UPnPMusicKind::kArtistSongs>},
    {"Genre", "object.item.Genre",
     MakeUPnPMusicObject<UPnPMusicKind::kGenreSongs>},
    {"AllMusicSong", "object.item.AllMusicSong",
     MakeUPnPMusicObject<UPnPMusicKind::kAllMusicSong>},
    // Registered under its own id: the search dispatch is by class and never reaches it
    // by id.
    {"All Entries", "upnp:class exists",
     MakeUPnPObject<HttpUPnPAllEntries>},
    {"General Search", "object.nothing",
     MakeUPnPObject<HttpUPnPGeneralSearch>},
    // Objects added after the first 29 go here.
    // Answers the All Pictures items under their own ids; after General Search, so that no
    // search reaches it.
    {"AllPicturesPhoto", "object.item.imageItem",
     MakeUPnPObject<HttpUPnPAllPicturesPhoto>},
    // The composer list's children, twins of the genre pair; reached only by id.
    {"ComposerSong", "object.item.ComposerSong",
     MakeUPnPMusicObject<UPnPMusicKind::kComposerSong>},
    {"Composer", "object.item.Composer",
     MakeUPnPMusicObject<UPnPMusicKind::kComposerSongs>},
};

}  // namespace

std::span<const HttpUPnPObjectRow> HttpUPnPObjectTable() { return kObjects; }
