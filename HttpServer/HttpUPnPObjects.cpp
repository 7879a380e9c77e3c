#include "HttpServer/HttpUPnPObjects.h"

#include <iterator>

#include "HttpServer/HttpUPnPAggregates.h"
// Music objects:

// Photo objects:
#include "HttpServer/HttpUPnPPhotoObjects.h"

namespace {

// How an object is added: write its class (HttpUPnPExtension subclass, constructed from a
// Setup) and put MakeUPnPObject<TheClass> in place of its row's nullptr; rows keep their
// places. New objects are appended after "General Search". Each row spans two lines so
// that rows filled on different branches merge without a conflict.
const HttpUPnPObjectRow kObjects[] = {
    {"HttpUPnPAllContainers", "All Containers", "object.container",
     MakeUPnPObject<HttpUPnPAllContainers>},
    {"HttpUPnPRootContainer", "Root", "*",
     MakeUPnPObject<HttpUPnPRootContainer>},
    {"HttpUPnPPlaylistContainer", "All Playlists", "object.container.playlistContainer",
     nullptr},
    {"HttpUPnPMusicContainer", "Music", "object.container",
     nullptr},
    {"HttpUPnPPhotoContainer", "Pictures", "object.container",
     MakeUPnPObject<HttpUPnPPhotoContainer>},
    {"HttpUPnPArtistSong", "ArtistSong", "object.item.ArtistSong",
     nullptr},
    {"HttpUPnPAlbumSong", "AlbumSong", "object.item.AlbumSong",
     nullptr},
    {"HttpUPnPGenreSong", "GenreSong", "object.item.GenreSong",
     nullptr},
    {"HttpUPnPPlaylistSong", "PlaylistSong", "object.item.PlaylistSong",
     nullptr},
    {"HttpUPnPPlaylistItems", "Playlist", "object.container.playlists",
     nullptr},
    {"HttpUPnPArtistContainer", "Artists", "object.container.person.musicArtist",
     nullptr},
    {"HttpUPnPAlbumContainer", "Albums", "object.container.album.musicAlbum",
     nullptr},
    {"HttpUPnPGenreContainer", "Genres", "object.container.genre.musicGenre",
     nullptr},
    {"HttpUPnPComposersContainer", "Composers", "object.container.artist.musicArtist",
     nullptr},
    {"HttpUPnPAllMusicContainer", "All Music", "object.item.audioItem",
     nullptr},
    {"HttpUPnPAllPhotosContainer", "All Pictures", "object.item.imageItem",
     MakeUPnPObject<HttpUPnPAllPhotosContainer>},
    {"HttpUPnPAllPhotoFoldersContainer", "All Folders", "object.container",
     MakeUPnPObject<HttpUPnPAllPhotoFoldersContainer>},
    {"HttpUPnPPhotoFolderContainer", "Folder", "object.container.storageFolder",
     MakeUPnPObject<HttpUPnPPhotoFolderContainer>},
    {"HttpUPnPTimelinesContainer", "Timelines", "object.container",
     MakeUPnPObject<HttpUPnPTimelinesContainer>},
    {"HttpUPnPTimelinePhotosContainer", "Timeline", "object.item.imageItem",
     MakeUPnPObject<HttpUPnPTimelinePhotosContainer>},
    {"HttpUPnPSongs", "Song", "object.item.audioItem",
     nullptr},
    {"HttpUPnPPictures", "Picture", "object.item.imageItem",
     MakeUPnPObject<HttpUPnPPictures>},
    {"HttpUPnPVideos", "Video", "object.item.videoItem",
     nullptr},
    {"HttpUPnPAlbumSongsContainer", "Album", "object.item.Album",
     nullptr},
    {"HttpUPnPArtistSongsContainer", "Artist", "object.container.person.musicArtist",
     nullptr},
    {"HttpUPnPGenreSongsContainer", "Genre", "object.item.Genre",
     nullptr},
    {"HttpUPnPAllMusicSong", "AllMusicSong", "object.item.AllMusicSong",
     nullptr},
    // Registered under its own id: the search dispatch is by class and never reaches it
    // by id.
    {"HttpUPnPAllEntries", "All Entries", "upnp:class exists",
     MakeUPnPObject<HttpUPnPAllEntries>},
    {"HttpUPnPGeneralSearch", "General Search", "object.nothing",
     MakeUPnPObject<HttpUPnPGeneralSearch>},
    // Objects added after the first 29 go here.
    // Answers the All Pictures items under their own ids; after General Search, so that no
    // search reaches it.
    {"HttpUPnPAllPicturesPhoto", "AllPicturesPhoto", "object.item.imageItem",
     MakeUPnPObject<HttpUPnPAllPicturesPhoto>},
};

}  // namespace

std::span<const HttpUPnPObjectRow> HttpUPnPObjectTable() { return kObjects; }
