// DIDL-Lite for a content directory's Result: the document frame, and one object at a
// time under the request's Filter. Every text is made XML-safe as it is escaped, so
// a tag with control bytes or broken UTF-8 cannot make the whole page unreadable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "UPnPKit/KivUpnpMediaObject.h"

// What is left of one Result's bytes: a page ends before the item that would take its text
// past the bound (the text as it is written, frame excluded: the caller takes the frame off
// the bound). The first item always goes, however long; once one was refused every later
// one is too, so a page is always a run of its listing.
class KivDidlBudget {
 public:
  explicit KivDidlBudget(uint64_t maxBytes) : _maxBytes(maxBytes) {}
  // An item was appended to out at from: true when it stays, false (out cut back to from)
  // when it would take the text past the bound.
  bool Admit(std::string& out, size_t from);
  // A run of items written elsewhere (measured apart): full when a later one was refused.
  void AddWritten(uint64_t bytes, uint32_t items, bool full);
  bool IsFull() const { return _full; }
  uint64_t GetUsedBytes() const { return _usedBytes; }
  uint32_t GetItems() const { return _items; }
  uint64_t GetMaxBytes() const { return _maxBytes; }

 private:
  uint64_t _maxBytes;
  uint64_t _usedBytes = 0;
  uint32_t _items = 0;
  bool _full = false;
};

// The request's Filter, read once: empty or "*" selects everything; otherwise the named
// properties (letter case ignored) on top of id, parentID, restricted, dc:title,
// upnp:class and refID, which are always written. It also says how the text is wanted:
// as DIDL-Lite, or already escaped as the element text of a SOAP reply's Result (markup
// as &lt; and &gt;, text escaped twice), which spares the reply a second pass over it.
class KivDidlFilter {
 public:
  explicit KivDidlFilter(std::string_view filter);
  bool Selects(uint32_t property) const { return (_selected & property) != 0; }
  void SetEscapedForEnvelope(bool escaped) { _escapedForEnvelope = escaped; }
  bool IsEscapedForEnvelope() const { return _escapedForEnvelope; }
  // The bound of the Result the objects written through this filter go to (shared by its
  // copies: one request's writers); none: unbounded.
  void SetBudget(std::shared_ptr<KivDidlBudget> budget) { _budget = std::move(budget); }
  KivDidlBudget* GetBudget() const { return _budget.get(); }

  // Property bits.
  static constexpr uint32_t kCreator = 1u << 0;
  static constexpr uint32_t kDate = 1u << 1;
  static constexpr uint32_t kArtist = 1u << 2;
  static constexpr uint32_t kAlbum = 1u << 3;
  static constexpr uint32_t kGenre = 1u << 4;
  static constexpr uint32_t kAlbumArtUri = 1u << 5;
  static constexpr uint32_t kOriginalTrackNumber = 1u << 6;
  static constexpr uint32_t kRes = 1u << 7;
  static constexpr uint32_t kResDuration = 1u << 8;
  static constexpr uint32_t kResSize = 1u << 9;
  static constexpr uint32_t kResBitrate = 1u << 10;
  static constexpr uint32_t kResResolution = 1u << 11;
  static constexpr uint32_t kSearchable = 1u << 12;
  static constexpr uint32_t kChildCount = 1u << 13;
  static constexpr uint32_t kSearchClass = 1u << 14;
  static constexpr uint32_t kAll = (1u << 15) - 1;

 private:
  uint32_t _selected = 0;
  bool _escapedForEnvelope = false;
  std::shared_ptr<KivDidlBudget> _budget;
};

class KivDidlWriter {
 public:
  static constexpr const char* kHeader =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
  static constexpr const char* kFooter = "</DIDL-Lite>";
  // The document frame as the filter wants the text.
  static std::string_view Header(const KivDidlFilter& filter);
  static std::string_view Footer(const KivDidlFilter& filter);

  // What Write answers when the filter's budget has no room for the object.
  static constexpr int kResultFull = 1;
  // Appends one item or container; -1 (logged, nothing appended) for an object without
  // id or class; kResultFull (nothing appended) when the filter's budget refuses it.
  static int Write(const KivUpnpMediaObject& object, const KivDidlFilter& filter,
                   std::string& out);
  // "H+:MM:SS.000", at least two hour digits.
  static std::string FormatDuration(int64_t seconds);
  // Made XML-safe (NUL as a space too), with the five entities (KivXmlSafeText).
  static void AppendEscaped(std::string_view text, std::string& out);
};
