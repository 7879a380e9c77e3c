/*
 * Stores the album-art bytes of a music entry and describes its tags to the XML layer; the art is
 * no XML field and is tied in only through the reset hook.
 */
#include "Xml/XMusic.h"

void XMusic::SetAlbumArt(const void* bytes, std::size_t size) {
  // A null pointer or a zero size removes the stored art, so assign below never sees a null
  // pointer.
  if (!bytes || size == 0) {
    _albumArt.clear();
    return;
  }
  // The explicit length keeps zero bytes inside the picture. The bytes are copied, so the caller
  // keeps its buffer.
  _albumArt.assign(static_cast<const char*>(bytes), size);
}

const KivXmlClassInfo& XMusic::XmlInfo() {
  // A third argument is the value a field takes on reset; channels and kind name none and go to 0,
  // not back to their initial 2. The art is not in the field list, so without the hook a reused
  // object would keep the previous entry's picture.
  static const KivXmlClassInfo info = KivXmlDescribe<XMusic>(
      "XMusic",
      KivXmlField("transcodingtype", &XMusic::transcodingtype, XFILE_NO_TRANSCODING),
      KivXmlField("channels", &XMusic::channels),
      KivXmlField("kind", &XMusic::kind),
      KivXmlField("name", &XMusic::name),
      KivXmlField("album", &XMusic::album),
      KivXmlField("artist", &XMusic::artist),
      KivXmlField("albumartist", &XMusic::albumartist),
      KivXmlField("composer", &XMusic::composer),
      KivXmlField("comment", &XMusic::comment),
      KivXmlField("genre", &XMusic::genre),
      KivXmlField("year", &XMusic::year),
      KivXmlField("time", &XMusic::time),
      KivXmlField("starttime", &XMusic::starttime),
      KivXmlField("stoptime", &XMusic::stoptime),
      KivXmlField("trackcount", &XMusic::trackcount),
      KivXmlField("tracknumber", &XMusic::tracknumber),
      KivXmlField("disccount", &XMusic::disccount),
      KivXmlField("discnumber", &XMusic::discnumber),
      KivXmlField("compilation", &XMusic::compilation),
      KivXmlField("bitrate", &XMusic::bitrate),
      KivXmlField("samplerate", &XMusic::samplerate),
      KivXmlField("bpm", &XMusic::bpm),
      KivXmlField("albumartsize", &XMusic::albumartsize),
      KivXmlField("albumarttype", &XMusic::albumarttype, FILETYPE_UNKNOWN),
      KivXmlOnReset<XMusic>([](XMusic& music) { music._albumArt.clear(); }));
  return info;
}
