/*
 * Turns media objects into DIDL-Lite XML, writing just the optional properties that a Filter
 * string selected. The filter is parsed into bits once, and Write tests those bits while appending
 * to the caller's string. The same filter also decides the form: a plain document, or text already
 * escaped for the inside of a SOAP reply, in which case header, objects and footer must all be
 * written with that filter. A budget attached to the filter can refuse an object, and its partial
 * output is then cut off again.
 */
#include "UPnPKit/KivDidlWriter.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "HttpKit/KivHttpHeaders.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlSafeText.h"

namespace {

struct FilterName {
  const char* name;
  uint32_t properties;
};

// What a Filter name selects. A res attribute brings its element.
constexpr FilterName kFilterNames[] = {
    {"dc:creator", KivDidlFilter::kCreator},
    {"dc:date", KivDidlFilter::kDate},
    {"upnp:artist", KivDidlFilter::kArtist},
    {"upnp:album", KivDidlFilter::kAlbum},
    {"upnp:genre", KivDidlFilter::kGenre},
    {"upnp:albumArtURI", KivDidlFilter::kAlbumArtUri},
    {"upnp:originalTrackNumber", KivDidlFilter::kOriginalTrackNumber},
    {"upnp:searchClass", KivDidlFilter::kSearchClass},
    {"res", KivDidlFilter::kRes},
    {"res@duration", KivDidlFilter::kRes | KivDidlFilter::kResDuration},
    {"res@size", KivDidlFilter::kRes | KivDidlFilter::kResSize},
    {"res@bitrate", KivDidlFilter::kRes | KivDidlFilter::kResBitrate},
    {"res@resolution", KivDidlFilter::kRes | KivDidlFilter::kResResolution},
    {"@searchable", KivDidlFilter::kSearchable},
    {"container@searchable", KivDidlFilter::kSearchable},
    {"@childCount", KivDidlFilter::kChildCount},
    {"container@childCount", KivDidlFilter::kChildCount},
};

// The optional text elements, in the order they are written after dc:title.
struct TextElement {
  std::string_view name;
  // A pointer to member lets one loop in Write fetch each text from whichever object it is given.
  std::string KivUpnpMediaObject::*member;
  uint32_t property;
};

constexpr TextElement kTextElements[] = {
    {"dc:creator", &KivUpnpMediaObject::creator, KivDidlFilter::kCreator},
    {"dc:date", &KivUpnpMediaObject::date, KivDidlFilter::kDate},
    {"upnp:artist", &KivUpnpMediaObject::artist, KivDidlFilter::kArtist},
    {"upnp:album", &KivUpnpMediaObject::album, KivDidlFilter::kAlbum},
    {"upnp:genre", &KivUpnpMediaObject::genre, KivDidlFilter::kGenre},
    {"upnp:albumArtURI", &KivUpnpMediaObject::albumArtUri, KivDidlFilter::kAlbumArtUri},
};

std::string_view DidlTrim(std::string_view text) { return KivHttpHeaders::TrimBlanks(text); }

// The same entities escaped once more, for text that goes inside a SOAP reply's element:
// what the reply's pass would make of the first escaping (the safe text itself needs nothing).
constexpr KivXmlEntities kElementTextInEnvelope{{{'\0', " "},
                                                 {'&', "&amp;amp;"},
                                                 {'<', "&amp;lt;"},
                                                 {'>', "&amp;gt;"},
                                                 {'"', "&amp;quot;"},
                                                 {'\'', "&amp;apos;"},
                                                 {'\t', "&amp;#9;"},
                                                 {'\n', "&amp;#10;"},
                                                 {'\r', "&amp;#13;"},
                                                 {'\x7F', "&amp;#127;"}},
                                                true,
                                                "&amp;#"};
// Values here are unwrapped twice by the receiver: & is written as &amp;amp;, the SOAP parser
// turns that into &amp;, and the DIDL parser reads & again.
constexpr KivXmlEntities kAttributeValueInEnvelope{{'\0', " "},        {'&', "&amp;amp;"},  {'<', "&amp;lt;"},
                                                   {'>', "&amp;gt;"},  {'"', "&amp;quot;"}, {'\'', "&amp;apos;"},
                                                   {'\t', "&amp;#9;"}, {'\n', "&amp;#10;"}, {'\r', "&amp;#13;"}};

// How one document is written: its text escapes and whether its markup is escaped too.
struct Form {
  // These are references, so a Form must refer to tables that outlive it; both forms below use
  // constants with static storage.
  const KivXmlEntities& elementText;
  const KivXmlEntities& attributeValue;
  bool envelope;
};

constexpr Form kDocumentForm{KivXmlSafeText::kElementText, KivXmlSafeText::kAttributeValue, false};
constexpr Form kEnvelopeForm{kElementTextInEnvelope, kAttributeValueInEnvelope, true};

const Form& FormOf(const KivDidlFilter& filter) {
  return filter.IsEscapedForEnvelope() ? kEnvelopeForm : kDocumentForm;
}

// In the envelope form <res becomes &lt;res. Quotes pass through, as they are legal in element
// text, and so does &, so markup given here must not contain one that needs escaping. Values
// belong in KivXmlSafeText::Append instead.
void Markup(std::string& out, const Form& form, std::string_view markup) {
  if (!form.envelope) {
    out.append(markup);
    return;
  }
  for (const char c : markup) {
    if (c == '<') {
      out.append("&lt;");
    } else if (c == '>') {
      out.append("&gt;");
    } else {
      out.push_back(c);
    }
  }
}

void Attribute(std::string& out, const Form& form, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name).append("=\"");
  KivXmlSafeText::Append(value, form.attributeValue, out);
  out.push_back('"');
}

// Numbers and durations need no escaping: written from the stack, no string of their own.
void NumberAttribute(std::string& out, std::string_view name, int64_t value) {
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room. to_chars writes no terminator, which is why the length comes from the end pointer.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.push_back(' ');
  out.append(name).append("=\"");
  out.append(digits, static_cast<size_t>(end - digits)).push_back('"');
}

// "H+:MM:SS.000" into text, answered as a view of it.
std::string_view DurationText(int64_t seconds, char (&text)[48]) {
  // Negative input is written as zero. For example 3725 seconds gives 01:02:05.000; hours have at
  // least two digits and grow as needed. The returned view points into the caller's buffer and is
  // valid no longer than that.
  if (seconds < 0) seconds = 0;
  const int written = snprintf(text, sizeof text, "%02" PRId64 ":%02d:%02d.000", seconds / 3600,
                               static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return {text, written < 0 ? 0 : static_cast<size_t>(written)};
}

void StartTag(std::string& out, const Form& form, std::string_view name) {
  Markup(out, form, "<");
  out.append(name);
  Markup(out, form, ">");
}

void EndTag(std::string& out, const Form& form, std::string_view name) {
  Markup(out, form, "</");
  out.append(name);
  Markup(out, form, ">");
}

void Element(std::string& out, const Form& form, std::string_view name, std::string_view value) {
  StartTag(out, form, name);
  KivXmlSafeText::Append(value, form.elementText, out);
  EndTag(out, form, name);
}

// A negative number or an empty resolution means the value is unknown, and its attribute is left
// out even when selected; zero is written. protocolInfo and the address do not depend on the
// filter.
void WriteResource(const KivUpnpMediaResource& res, const KivDidlFilter& filter, const Form& form, std::string& out) {
  Markup(out, form, "<res");
  if (res.durationSeconds >= 0 && filter.Selects(KivDidlFilter::kResDuration)) {
    char text[48];
    Attribute(out, form, "duration", DurationText(res.durationSeconds, text));
  }
  if (res.size >= 0 && filter.Selects(KivDidlFilter::kResSize)) {
    NumberAttribute(out, "size", res.size);
  }
  if (res.bitrate >= 0 && filter.Selects(KivDidlFilter::kResBitrate)) {
    NumberAttribute(out, "bitrate", res.bitrate);
  }
  if (!res.resolution.empty() && filter.Selects(KivDidlFilter::kResResolution)) {
    Attribute(out, form, "resolution", res.resolution);
  }
  Attribute(out, form, "protocolInfo", res.protocolInfo);
  Markup(out, form, ">");
  KivXmlSafeText::Append(res.uri, form.elementText, out);
  EndTag(out, form, "res");
}

}  // namespace

KivDidlFilter::KivDidlFilter(std::string_view filter) {
  // A blank filter selects everything, the same as a * anywhere in the list.
  if (DidlTrim(filter).empty()) {
    _selected = kAll;
    return;
  }
  while (!filter.empty()) {
    // Takes one name per round. With "dc:date, res@size" the first round adds kDate and the second
    // adds kRes and kResSize. Without a further comma the rest becomes empty, which ends the loop.
    const size_t comma = filter.find(',');
    const std::string name(DidlTrim(filter.substr(0, comma)));
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
    if (name == "*") {
      _selected = kAll;
      return;
    }
    for (const FilterName& entry : kFilterNames) {
      // Case is ignored, and a name that is not in the table adds no bits here.
      if (strcasecmp(entry.name, name.c_str()) == 0) _selected |= entry.properties;
    }
    // Any other attribute of res still asks for the element.
    if (strncasecmp(name.c_str(), "res@", 4) == 0) _selected |= kRes;
  }
}

// Judges the object that begins at offset from, once it is completely written. The first one is
// admitted whatever its size, so a reply can make progress even with a small limit. A refusal cuts
// out back to from and is final: later objects are refused too, even if they would fit.
bool KivDidlBudget::Admit(std::string& out, size_t from) {
  const uint64_t bytes = out.size() - from;
  // The min keeps the unsigned subtraction from wrapping when an oversized first object has passed
  // the limit. With a limit of 1000 and 900 used, 150 bytes exceed the remaining 100; with 1200
  // used, the remainder counts as 0.
  if (_full || (_items > 0 && bytes > _maxBytes - std::min(_usedBytes, _maxBytes))) {
    _full = true;
    out.resize(from);
    return false;
  }
  _usedBytes += bytes;
  ++_items;
  return true;
}

// Adds output that did not pass through Admit to the same totals. The limit is not checked here,
// and a full budget stays full even when the argument is false.
void KivDidlBudget::AddWritten(uint64_t bytes, uint32_t items, bool full) {
  _usedBytes += bytes;
  _items += items;
  _full = _full || full;
}

std::string KivDidlWriter::FormatDuration(int64_t seconds) {
  char text[48];
  return std::string(DurationText(seconds, text));
}

void KivDidlWriter::AppendEscaped(std::string_view text, std::string& out) {
  KivXmlSafeText::Append(text, KivXmlSafeText::kElementText, out);
}

std::string_view KivDidlWriter::Header(const KivDidlFilter& filter) {
  if (!filter.IsEscapedForEnvelope()) return kHeader;
  // Built on the first call and kept for the life of the program, so the returned view stays
  // valid.
  static const std::string escaped = [] {
    std::string text;
    Markup(text, kEnvelopeForm, kHeader);
    return text;
  }();
  return escaped;
}

std::string_view KivDidlWriter::Footer(const KivDidlFilter& filter) {
  return filter.IsEscapedForEnvelope() ? "&lt;/DIDL-Lite&gt;" : kFooter;
}

// Appends one object and returns 0, or -1 without an id or class, or kResultFull when the budget
// refuses it. In both other cases out ends as it was on entry.
int KivDidlWriter::Write(const KivUpnpMediaObject& object, const KivDidlFilter& filter,
                         std::string& out) {
  if (object.id.empty() || object.upnpClass.empty()) {
    KIV_ERROR("DIDL object without %s", object.id.empty() ? "id" : "class");
    return -1;
  }
  KivDidlBudget* budget = filter.GetBudget();
  // A full budget would refuse the object anyway, so the work of formatting it is saved.
  if (budget != nullptr && budget->IsFull()) return kResultFull;
  const size_t from = out.size();
  const Form& form = FormOf(filter);
  const char* element = object.isContainer ? "container" : "item";
  Markup(out, form, "<");
  out.append(element);
  Attribute(out, form, "id", object.id);
  Attribute(out, form, "parentID", object.parentId);
  // This text has neither angle brackets nor values to escape, so it is the same in both forms.
  out.append(" restricted=\"1\"");
  // Searchability and child count are written for containers alone, and a reference id for items
  // alone. A negative child count means unknown and is left out.
  if (object.isContainer) {
    if (filter.Selects(KivDidlFilter::kSearchable)) {
      out.append(object.searchable ? " searchable=\"1\"" : " searchable=\"0\"");
    }
    if (object.childCount >= 0 && filter.Selects(KivDidlFilter::kChildCount)) {
      NumberAttribute(out, "childCount", object.childCount);
    }
  } else if (!object.refId.empty()) {
    Attribute(out, form, "refID", object.refId);
  }
  Markup(out, form, ">");
  Element(out, form, "dc:title", object.title);
  for (const TextElement& text : kTextElements) {
    const std::string& value = object.*text.member;
    if (!value.empty() && filter.Selects(text.property)) Element(out, form, text.name, value);
  }
  // Zero stands for no track number.
  if (object.originalTrackNumber != 0 && filter.Selects(KivDidlFilter::kOriginalTrackNumber)) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, object.originalTrackNumber).ptr;
    Element(out, form, "upnp:originalTrackNumber", std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  if (filter.Selects(KivDidlFilter::kRes)) {
    for (const KivUpnpMediaResource& res : object.resources) WriteResource(res, filter, form, out);
  }
  if (filter.Selects(KivDidlFilter::kSearchClass)) {
    for (const KivUpnpSearchClass& searchClass : object.searchClasses) {
      Markup(out, form, "<upnp:searchClass includeDerived=\"");
      out.append(searchClass.includeDerived ? "1" : "0");
      Markup(out, form, "\">");
      KivXmlSafeText::Append(searchClass.upnpClass, form.elementText, out);
      EndTag(out, form, "upnp:searchClass");
    }
  }
  // The class, like the id and title, is written whatever the filter says.
  Element(out, form, "upnp:class", object.upnpClass);
  EndTag(out, form, element);
  // The size is known only after the end tag, so the budget decides here on the whole object and
  // never leaves half an element behind.
  if (budget != nullptr && !budget->Admit(out, from)) return kResultFull;
  return 0;
}
