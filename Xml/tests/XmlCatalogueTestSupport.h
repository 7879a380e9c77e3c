// What the tests of the catalogue documents share.
#pragma once

namespace xmlcataloguetest {

inline constexpr char kProlog[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Logged when a media part is asked for before the file's type is set.
inline constexpr char kCodingError[] = "Potential coding error, SetMediaType() must be called first";

}  // namespace xmlcataloguetest
