// The text of a song list, written one song at a time: the Songs page (an element stream
// under a root the caller made) or a playlist (PLS, M3U, XSPF). The same writer makes a
// list held in memory and one streamed while the catalogue is read, so both have the
// same bytes. Text() holds what was written and not yet taken; the caller may clear it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class KivXmlElement;
class XFile;
class XMusicProfile;

class HttpSongListText {
 public:
  virtual ~HttpSongListText() = default;

  // Songs that are not music (folders, photos) are left out.
  virtual void Add(const XFile& file) = 0;
  // The end of the list; nothing is added after it.
  virtual void End() = 0;
  std::string& Text() { return _text; }

  // The Songs page: the declaration and root's start tag at once (root's attributes;
  // its children are not written), then one "Song" element per song.
  static std::unique_ptr<HttpSongListText> MakeSongsPage(const KivXmlElement& root);
  // The Songs page's "Song" element of file under parent, as MakeSongsPage writes it; none
  // for a file that is not music.
  static void AddSong(KivXmlElement& parent, const XFile& file);
  // The playlist of format ("pls", "m3u", anything else XSPF) of entries songs, each
  // linked as playPrefix + id + "." + the extension of its type for the profile (its own
  // type without one).
  static std::unique_ptr<HttpSongListText> MakePlaylist(const std::string& format, std::string playPrefix,
                                                        const XMusicProfile* profile, bool isThisPeer,
                                                        size_t entries);

 protected:
  std::string _text;
};
