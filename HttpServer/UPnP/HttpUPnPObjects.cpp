#include "HttpServer/UPnP/HttpUPnPObjects.h"

#include <iterator>

#include "HttpServer/UPnP/HttpUPnPAggregates.h"
// Music objects:
#include "HttpServer/UPnP/HttpUPnPMusicObjects.h"

// Photo objects:
#include "HttpServer/UPnP/HttpUPnPPhotoObjects.h"

namespace {

// How an object is added: write its class (HttpUPnPExtension subclass, constructed from a
// Setup) and put MakeUPnPObject<TheClass> in place of its row's nullptr (a music object: a
// row of HttpUPnPMusicObjects.cpp and MakeUPnPMusicObject<its kind>); rows keep their
// places. New objects are appended after "General Search". Each row spans two lines so
// that rows filled on different branches merge without a conflict.
const HttpUPnPObjectRow kObjects[] = {
    {"HttpUPnPAllContainers", "All Containers", "object.container",
     MakeUPnPObject<HttpUPnPAllContainers>},
    {"HttpUPnPRootContainer", "Root", "*",
     MakeUPnPObject<HttpUPnPRootContainer>},
    {"HttpUPnPPlaylistContainer", "All Playlists", "object.container.playlistContainer",
     MakeUPnPMusicObject<UPnPMusicKind::kPlaylists>},
    {"HttpUPnPMusicContainer", "Music", "object.container",
     MakeUPnPMusicObject<UPnPMusicKind::kMusic>},
    {"HttpUPnPPhotoContainer", "Pictures", "object.container",
     MakeUPnPObject<HttpUPnPPhotoContainer>},
    {"HttpUPnPArtistSong", "ArtistSong", "object.item.ArtistSong",
     MakeUPnPMusicObject<UPnPMusicKind::kArtistSong>},
    {"HttpUPnPAlbumSong", "AlbumSong", "object.item.AlbumSong",
     MakeUPnPMusicObject<UPnPMusicKind::kAlbumSong>},
    {"HttpUPnPGenreSong", "GenreSong", "object.item.GenreSong",
     MakeUPnPMusicObject<UPnPMusicKind::kGenreSong>},
    {"HttpUPnPPlaylistSong", "PlaylistSong", "object.item.PlaylistSong",
     MakeUPnPMusicObject<UPnPMusicKind::kPlaylistSong>},
    {"HttpUPnPPlaylistItems", "Playlist", "object.container.playlists",
     MakeUPnPMusicObject<UPnPMusicKind::kPlaylist>},
    {"HttpUPnPArtistContainer", "Artists", "object.container.person.musicArtist",
     MakeUPnPMusicObject<UPnPMusicKind::kArtists>},
    {"HttpUPnPAlbumContainer", "Albums", "object.container.album.musicAlbum",
     MakeUPnPMusicObject<UPnPMusicKind::kAlbums>},
    {"HttpUPnPGenreContainer", "Genres", "object.container.genre.musicGenre",
     MakeUPnPMusicObject<UPnPMusicKind::kGenres>},
    {"HttpUPnPComposersContainer", "Composers", "object.container.artist.musicArtist",
     MakeUPnPMusicObject<UPnPMusicKind::kComposers>},
    {"HttpUPnPAllMusicContainer", "All Music", "object.item.audioItem",
     MakeUPnPMusicObject<UPnPMusicKind::kAllMusic>},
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
     MakeUPnPMusicObject<UPnPMusicKind::kSong>},
    {"HttpUPnPPictures", "Picture", "object.item.imageItem",
     MakeUPnPObject<HttpUPnPPictures>},
    {"HttpUPnPVideos", "Video", "object.item.videoItem",
     MakeUPnPMusicObject<UPnPMusicKind::kVideos>},
    {"HttpUPnPAlbumSongsContainer", "Album", "object.item.Album",
     MakeUPnPMusicObject<UPnPMusicKind::kAlbumSongs>},
    {"HttpUPnPArtistSongsContainer", "Artist", "object.container.person.musicArtist",
     MakeUPnPMusicObject<UPnPMusicKind::kArtistSongs>},
    {"HttpUPnPGenreSongsContainer", "Genre", "object.item.Genre",
     MakeUPnPMusicObject<UPnPMusicKind::kGenreSongs>},
    {"HttpUPnPAllMusicSong", "AllMusicSong", "object.item.AllMusicSong",
     MakeUPnPMusicObject<UPnPMusicKind::kAllMusicSong>},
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
     MakeUPnPMusicObject<UPnPMusicKind::kComposerSong>},
    {"HttpUPnPComposerSongsContainer", "Composer", "object.item.Composer",
     MakeUPnPMusicObject<UPnPMusicKind::kComposerSongs>},
};

}  // namespace

std::span<const HttpUPnPObjectRow> HttpUPnPObjectTable() { return kObjects; }
