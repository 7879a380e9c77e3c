/*
 * Turns songs into list text: a page of Song elements, or a playlist in PLS, M3U or XSPF form.
 * Each factory returns a writer whose constructor has already put the head of the document in the
 * inherited _text; the caller then calls Add per file and End once. The XML forms write through a
 * KivXmlElementStream built on that same buffer, while PLS and M3U append to it directly. Streamed
 * and in-memory Song elements both go through FillSong, so their fields and order cannot drift
 * apart.
 */
#include "HttpServer/HttpSongListText.h"

#include "Core/Client/CatalogueView.h"
#include "HttpServer/HttpAppRequestRules.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Xml/KivXmlElement.h"
#include "Xml/KivXmlElementStream.h"
#include "Xml/XFile.h"
#include "Xml/XMusicProfile.h"

namespace {

constexpr const char* kXspfNamespace = "http://xspf.org/ns/0/";

// FillSong and the playlist branches dereference music unchecked, so this test must pass first.
bool IsMusic(const XFile& file) { return !file.isFolder && file.music.has_value(); }

// Playlist lines carry catalogue text: a control byte there would start a line of its own.
std::string OneLine(const std::string& text) {
  std::string line(text);
  for (char& c : line) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, hence below
    // 0x20, and they would be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

void FillSong(const XFile& file, KivXmlElement& song) {
  const XMusic& music = *file.music;
  song.AddChild("DisplayTitle", music.name);
  song.AddChild("Title", HttpEncodeNameForPath(music.name));
  song.AddChild("DisplayArtist", music.artist);
  song.AddChild("Artist", HttpEncodeNameForPath(music.artist));
  song.AddChild("DisplayGenre", music.genre);
  song.AddChild("Genre", HttpEncodeNameForPath(music.genre));
  song.AddChild("DisplayAlbum", music.album);
  song.AddChild("Album", HttpEncodeNameForPath(music.album));
  song.AddChild("TrackNumber", std::to_string(music.tracknumber));
  song.AddChild("Size", std::to_string(file.size));
  song.AddChild("Id", std::to_string(file.id));
}

class SongsPage : public HttpSongListText {
 public:
  explicit SongsPage(const KivXmlElement& root) : _stream(_text) { _stream.Open(root); }

  void Add(const XFile& file) override {
    if (!IsMusic(file)) return;
    KivXmlElement song("Song");
    FillSong(file, song);
    _stream.Add(song);
  }
  void End() override { _stream.Close(); }

 private:
  KivXmlElementStream _stream;
};

class Playlist : public HttpSongListText {
 public:
  enum class Format { kPls, kM3u, kXspf };

  Playlist(Format format, std::string playPrefix, const XMusicProfile* profile, bool isThisPeer, size_t entries)
      : _format(format), _playPrefix(std::move(playPrefix)), _profile(profile), _isThisPeer(isThisPeer) {
    switch (_format) {
      case Format::kPls:
        // The count goes out before any song is seen, so the caller has to know it at
        // construction; the other formats ignore it.
        _text = "[playlist]\r\nNumberOfEntries=" + std::to_string(entries) + "\r\n\r\n";
        break;
      case Format::kM3u:
        _text = "#EXTM3U\r\n";
        break;
      case Format::kXspf: {
        _xspf = std::make_unique<KivXmlElementStream>(_text);
        KivXmlElement root("playlist");
        root.SetAttribute("version", "1");
        root.SetAttribute("xmlns", kXspfNamespace);
        _xspf->Open(root);
        // XSPF names it trackList; players compare element names exactly.
        _xspf->Open(KivXmlElement("trackList"));
        break;
      }
    }
  }

  void Add(const XFile& file) override {
    // A photo between two songs gives File1 and File3: numbers follow the position in the caller's
    // list.
    const std::string n = std::to_string(++_entry);  // songs that are left out keep their numbers
    if (!IsMusic(file)) return;
    const XMusic& music = *file.music;
    switch (_format) {
      case Format::kPls:
        _text += "File" + n + "=" + UrlOf(file) + "\r\n";
        _text += "Title" + n + "=" + OneLine(music.name) + "\r\n";
        // Integer division drops the remainder: a stoptime of 215900 is written as 215. XSPF below
        // gets the undivided value, as its duration is in milliseconds.
        _text += "Length" + n + "=" + std::to_string(music.stoptime / 1000) + "\r\n\r\n";
        break;
      case Format::kM3u:
        _text += "#EXTINF:" + std::to_string(music.stoptime / 1000) + "," + OneLine(music.artist) + " - " +
                 OneLine(music.name) + "\r\n" + UrlOf(file) + "\r\n";
        break;
      case Format::kXspf: {
        KivXmlElement track("track");
        track.AddChild("title", music.name);
        track.AddChild("location", UrlOf(file));
        track.AddChild("creator", music.artist);
        track.AddChild("album", music.album);
        track.AddChild("duration", std::to_string(music.stoptime));
        track.AddChild("trackNum", std::to_string(music.tracknumber));
        _xspf->Add(track);
        break;
      }
    }
  }

  void End() override {
    if (_format == Format::kPls) _text += "Version=2\r\n";
    // Closes the innermost element first: trackList, then playlist. _xspf is null for PLS and M3U,
    // which leave nothing open.
    if (_xspf) {
      while (_xspf->Depth() > 0) _xspf->Close();
    }
  }

 private:
  std::string UrlOf(const XFile& file) const {
    XFileType type = file.fileType;
    if (_profile != nullptr) {
      bool mustTranscode = false;
      type = CatalogueView::GetFileTypeForProfile(file, *_profile, _isThisPeer, mustTranscode);
    }
    // With prefix "/play/", id 42 and extension "mp3" the result is "/play/42.mp3"; a type without
    // an extension leaves "/play/42.".
    const char* extension = GetFileExtensionForType(type);
    return _playPrefix + std::to_string(file.id) + "." + (extension != nullptr ? extension : "");
  }

  const Format _format;
  const std::string _playPrefix;
  // Not owned: each Add for a song reads it through UrlOf, so a non-null profile must outlive the
  // writer.
  const XMusicProfile* const _profile;
  const bool _isThisPeer;
  size_t _entry = 0;
  std::unique_ptr<KivXmlElementStream> _xspf;
};

}  // namespace

void HttpSongListText::AddSong(KivXmlElement& parent, const XFile& file) {
  // The check comes before AddChild, since that call would leave an empty Song in parent.
  if (IsMusic(file)) FillSong(file, parent.AddChild("Song"));
}

std::unique_ptr<HttpSongListText> HttpSongListText::MakeSongsPage(const KivXmlElement& root) {
  return std::make_unique<SongsPage>(root);
}

std::unique_ptr<HttpSongListText> HttpSongListText::MakePlaylist(const std::string& format, std::string playPrefix,
                                                                 const XMusicProfile* profile, bool isThisPeer,
                                                                 size_t entries) {
  // The match is exact and case-sensitive, so "PLS" yields XSPF.
  const Playlist::Format kind = format == "pls"   ? Playlist::Format::kPls
                                : format == "m3u" ? Playlist::Format::kM3u
                                                  : Playlist::Format::kXspf;
  return std::make_unique<Playlist>(kind, std::move(playPrefix), profile, isThisPeer, entries);
}
