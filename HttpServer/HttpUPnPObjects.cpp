#include "HttpServer/HttpUPnPObjects.h"

#include <iterator>

#include "HttpServer/HttpUPnPAggregates.h"
// Music objects:
#include "HttpServer/HttpUPnPMusicObjects.h"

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
     MakeUPnPObject<HttpUPnPPlaylistContainer>},
    {"HttpUPnPMusicContainer", "Music", "object.container",
     MakeUPnPObject<HttpUPnPMusicContainer>},
    {"HttpUPnPPhotoContainer", "Pictures", "object.container",
     MakeUPnPObject<HttpUPnPPhotoContainer>},
    {"HttpUPnPArtistSong", "ArtistSong", "object.item.ArtistSong",
     MakeUPnPObject<HttpUPnPArtistSong>},
    {"HttpUPnPAlbumSong", "AlbumSong", "object.item.AlbumSong",
     MakeUPnPObject<HttpUPnPAlbumSong>},
    {"HttpUPnPGenreSong", "GenreSong", "object.item.GenreSong",
     MakeUPnPObject<HttpUPnPGenreSong>},
    {"HttpUPnPPlaylistSong", "PlaylistSong", "object.item.PlaylistSong",
     MakeUPnPObject<HttpUPnPPlaylistSong>},
    {"HttpUPnPPlaylistItems", "Playlist", "object.container.playlists",
     MakeUPnPObject<HttpUPnPPlaylistItems>},
    {"HttpUPnPArtistContainer", "Artists", "object.container.person.musicArtist",
     MakeUPnPObject<HttpUPnPArtistContainer>},
    {"HttpUPnPAlbumContainer", "Albums", "object.container.album.musicAlbum",
     MakeUPnPObject<HttpUPnPAlbumContainer>},
    {"HttpUPnPGenreContainer", "Genres", "object.container.genre.musicGenre",
     MakeUPnPObject<HttpUPnPGenreContainer>},
    {"HttpUPnPComposersContainer", "Composers", "object.container.artist.musicArtist",
     MakeUPnPObject<HttpUPnPComposersContainer>},
    {"HttpUPnPAllMusicContainer", "All Music", "object.item.audioItem",
     MakeUPnPObject<HttpUPnPAllMusicContainer>},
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
     MakeUPnPObject<HttpUPnPSongs>},
    {"HttpUPnPPictures", "Picture", "object.item.imageItem",
     MakeUPnPObject<HttpUPnPPictures>},
    {"HttpUPnPVideos", "Video", "object.item.videoItem",
     MakeUPnPObject<HttpUPnPVideos>},
    {"HttpUPnPAlbumSongsContainer", "Album", "object.item.Album",
     MakeUPnPObject<HttpUPnPAlbumSongsContainer>},
    {"HttpUPnPArtistSongsContainer", "Artist", "object.container.person.musicArtist",
     MakeUPnPObject<HttpUPnPArtistSongsContainer>},
    {"HttpUPnPGenreSongsContainer", "Genre", "object.item.Genre",
     MakeUPnPObject<HttpUPnPGenreSongsContainer>},
    {"HttpUPnPAllMusicSong", "AllMusicSong", "object.item.AllMusicSong",
     MakeUPnPObject<HttpUPnPAllMusicSong>},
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
    // The composer list's children, twins of the genre pair; reached only by id.
    {"HttpUPnPComposerSong", "ComposerSong", "object.item.ComposerSong",
     MakeUPnPObject<HttpUPnPComposerSong>},
    {"HttpUPnPComposerSongsContainer", "Composer", "object.item.Composer",
     MakeUPnPObject<HttpUPnPComposerSongsContainer>},
};

}  // namespace

std::span<const HttpUPnPObjectRow> HttpUPnPObjectTable() { return kObjects; }
