/*
 * Describes the photo's dimensions, texts, camera and position to the XML layer.
 */
#include "Xml/XPhoto.h"

const KivXmlClassInfo& XPhoto::XmlInfo() {
  // No field names a reset value, so the numbers go to 0. For the coordinates 0 is a real
  // position, which HasGpsPosition() counts as known; an unknown position has to be written as -1.
  static const KivXmlClassInfo info = KivXmlDescribe<XPhoto>(
      "XPhoto",
      KivXmlField("colors", &XPhoto::colors),
      KivXmlField("depth", &XPhoto::depth),
      KivXmlField("width", &XPhoto::width),
      KivXmlField("height", &XPhoto::height),
      KivXmlField("horizontalDPI", &XPhoto::horizontalDPI),
      KivXmlField("verticalDPI", &XPhoto::verticalDPI),
      KivXmlField("orientation", &XPhoto::orientation),
      KivXmlField("title", &XPhoto::title),
      KivXmlField("subject", &XPhoto::subject),
      KivXmlField("tags", &XPhoto::tags),
      KivXmlField("comments", &XPhoto::comments),
      KivXmlField("author", &XPhoto::author),
      KivXmlField("dateTaken", &XPhoto::dateTaken),
      KivXmlField("cameraMaker", &XPhoto::cameraMaker),
      KivXmlField("cameraModel", &XPhoto::cameraModel),
      KivXmlField("location", &XPhoto::location),
      KivXmlField("latitude", &XPhoto::latitude),
      KivXmlField("longitude", &XPhoto::longitude));
  return info;
}
