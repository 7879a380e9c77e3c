/*
 * Describes the video entry for the XML reader and writer, tying each element name to one member.
 */
#include "Xml/XVideo.h"

const KivXmlClassInfo& XVideo::XmlInfo() {
  // Element names are literals independent of the member names: aspectRatio travels as
  // "aspect-ratio". Renaming a member leaves the format alone, while changing a literal changes
  // it.
  static const KivXmlClassInfo info = KivXmlDescribe<XVideo>(
      "XVideo",
      KivXmlField("transcodingtype", &XVideo::transcodingtype, XFILE_NO_TRANSCODING),
      KivXmlField("title", &XVideo::title),
      KivXmlField("dateTaken", &XVideo::dateTaken),
      KivXmlField("width", &XVideo::width),
      KivXmlField("height", &XVideo::height),
      KivXmlField("aspect-ratio", &XVideo::aspectRatio),
      KivXmlField("duration", &XVideo::duration),
      KivXmlField("bit-rate", &XVideo::bitRate),
      KivXmlField("audio-channels", &XVideo::audioChannels),
      KivXmlField("audio-sample-rate", &XVideo::audioSampleRate),
      KivXmlField("num-chapters", &XVideo::numChapters),
      KivXmlField("chapter-offsets", &XVideo::chapterOffsets));
  return info;
}
