/*
 * Gives the content-directory objects their common base: reading browse arguments, turning sort
 * and search criteria into catalogue terms, and setting the reply. ReadBrowseArguments comes
 * first, since it fills the filter, byte budget, page and sort order that handlers work from. A
 * search text is cut up by Tokenize, grouped into terms by ScanUPnPCriteria and ReadTerm, and
 * mapped to field filters by BuildSearchFilter. Replies go out as a finished DIDL text or as a
 * stream of pieces, both followed by the same three numbers. Browse and search handlers that a
 * derived object does not override log an error and return -1.
 */
#include "HttpServer/UPnP/HttpUPnPExtension.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "Core/Client/CatalogueView.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "UPnPKit/KivUpnpAction.h"
#include "Xml/Peer.h"
#include "Xml/XMusicProfile.h"

namespace {

bool IsExtensionBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the same characters, valid only as long as they are.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsExtensionBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsExtensionBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The end of the quoted string that starts at `begin` (just past its closing quote, or
// the end of the text when it is not closed).
size_t QuotedEnd(std::string_view text, size_t begin) {
  size_t i = begin + 1;
  while (i < text.size()) {
    // An escaped character is stepped over: in "a\"b" the quote at position 3 does not end the
    // string, and the result is 6. A backslash at the very end of the text has nothing to escape
    // and is passed like any other character.
    if (text[i] == '\\' && i + 1 < text.size()) {
      i += 2;
    } else if (text[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return text.size();
}

// One side of a term: blanks, then round brackets, trimmed; a value that is one quoted
// string is its content with the escapes read; any other keeps the plain trim of
// quotes and brackets at both ends.
std::string TrimSide(std::string_view text) {
  text = TrimBlanks(text);
  // Brackets come off a second view, because the plain trim further down starts from text again.
  std::string_view inner = text;
  while (!inner.empty() && inner.front() == '(') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == ')') inner.remove_suffix(1);
  inner = TrimBlanks(inner);
  // Both end tests are needed: QuotedEnd also gives the size for a string that is never closed,
  // and a quote at the back may belong to a second string, as in "a" "b".
  if (inner.size() >= 2 && inner.front() == '"' && QuotedEnd(inner, 0) == inner.size() &&
      inner.back() == '"') {
    std::string value;
    for (size_t i = 1; i + 1 < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 2 < inner.size()) ++i;
      value += inner[i];
    }
    return value;
  }
  // Properties and unquoted values end up here: (upnp:class becomes upnp:class.
  auto strip = [](char c) { return c == '"' || c == '(' || c == ')'; };
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A half-open range of positions in the criteria; a quoted string's range takes in its quotes.
// Positions rather than copies let ReadTerm cut out a whole side of a term.
struct Token {
  size_t begin;
  size_t end;
  bool quoted;
};

// Whole tokens: blank-separated words, and quoted strings (a quote starts a new token).
std::vector<Token> Tokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    if (IsExtensionBlank(text[i])) {
      ++i;
    } else if (text[i] == '"') {
      const size_t end = QuotedEnd(text, i);
      tokens.push_back({i, end, true});
      i = end;
    } else {
      // A word runs up to a blank or a quote, so dc:title="x" gives the word dc:title= and no
      // operator, while dc:title = "x" gives the operator a token of its own.
      const size_t begin = i;
      while (i < text.size() && !IsExtensionBlank(text[i]) && text[i] != '"') ++i;
      tokens.push_back({begin, i, false});
    }
  }
  return tokens;
}

// The operators in the order a term's operator is chosen; kOther ones give no filter.
struct OperatorName {
  const char* text;
  UPnPCriteriaOp op;
};
// A row's place is the rank ReadTerm gives it. The first four rows are kinds of their own; the row
// at index 4 stands for all that follow, so it has to stay a kOther one.
constexpr OperatorName kOperators[] = {
    {"contains", UPnPCriteriaOp::kContains},
    {"exists", UPnPCriteriaOp::kExists},
    {"derivedfrom", UPnPCriteriaOp::kDerivedFrom},
    {"=", UPnPCriteriaOp::kEquals},
    {"!=", UPnPCriteriaOp::kOther},
    {"<", UPnPCriteriaOp::kOther},
    {"<=", UPnPCriteriaOp::kOther},
    {">", UPnPCriteriaOp::kOther},
    {">=", UPnPCriteriaOp::kOther},
    {"doesNotContain", UPnPCriteriaOp::kOther},
    {"startsWith", UPnPCriteriaOp::kOther},
};

// Compares the whole word, upper and lower case included; -1 when it is no operator.
int OperatorIndex(std::string_view word) {
  for (size_t i = 0; i < std::size(kOperators); ++i) {
    if (word == kOperators[i].text) return static_cast<int>(i);
  }
  return -1;
}

// One term (tokens [first, last)): false when it has no operator or its operator twice.
bool ReadTerm(std::string_view text, const std::vector<Token>& tokens, size_t first, size_t last,
              UPnPCriteriaTerm& term) {
  // The first kind present wins; "other" operators count as one kind (rank 4).
  constexpr size_t kNone = 5;
  size_t chosen = kNone;
  size_t at = 0;
  int uses = 0;
  for (size_t t = first; t < last; ++t) {
    // A quoted "contains" is part of a value, not an operator.
    if (tokens[t].quoted) continue;
    const int index = OperatorIndex(text.substr(tokens[t].begin, tokens[t].end - tokens[t].begin));
    if (index < 0) continue;
    // derivedfrom at index 2 keeps rank 2, while >= at index 8 comes down to 4, the same as !=.
    const size_t rank = std::min<size_t>(static_cast<size_t>(index), 4);
    // A better kind starts the count again, so uses speaks only of the chosen kind: with one =
    // followed by one contains, contains wins with uses at 1.
    if (rank < chosen) {
      chosen = rank;
      at = t;
      uses = 1;
    } else if (rank == chosen) {
      ++uses;
    }
  }
  // An empty range is turned away here too, so tokens[first] and tokens[last - 1] below exist.
  if (chosen == kNone || uses != 1) return false;
  const size_t termBegin = tokens[first].begin;
  const size_t termEnd = tokens[last - 1].end;
  term.op = kOperators[chosen].op;
  // Both sides are cut from the criteria text itself, so a value of several words keeps the blanks
  // between them.
  term.property = TrimSide(text.substr(termBegin, tokens[at].begin - termBegin));
  term.value = TrimSide(text.substr(tokens[at].end, termEnd - tokens[at].end));
  return true;
}

using F = CatalogueField;

struct SortKey {
  const char* property;
  CatalogueField field;
};
// ParseSortCriteria passes over a property that has no row here.
constexpr SortKey kSortKeys[] = {
    {"dc:title", F::kMusicName},
    {"upnp:artist", F::kMusicArtist},
    {"upnp:album", F::kMusicAlbum},
};

// The catalogue field a criteria property filters; none for another property. dc:title
// follows the class the criteria named.
std::optional<CatalogueField> FilterField(const std::string& property, CatalogueField titleField) {
  // Four properties share the artist field, so terms on two of them end in one filter, that of the
  // later term.
  static constexpr struct {
    const char* property;
    CatalogueField field;
  } kFields[] = {
      {"upnp:artist", F::kMusicArtist},
      {"microsoft:artistAlbumArtist", F::kMusicArtist},
      {"microsoft:artistPerformer", F::kMusicArtist},
      {"dc:creator", F::kMusicArtist},
      {"upnp:album", F::kMusicAlbum},
      {"microsoft:authorComposer", F::kMusicComposer},
      {"upnp:genre", F::kMusicGenre},
  };
  for (const auto& row : kFields) {
    if (property == row.property) return row.field;
  }
  if (property == "dc:title") return titleField;
  return std::nullopt;
}

// Digits are checked one by one because strtoll alone would accept leading blanks and stop quietly
// at trailing text. On failure value is left as it was.
bool ReadInt32(const std::string& text, int32_t& value) {
  // Twelve characters have room for -2147483648, which takes eleven, and are too few to overflow
  // strtoll, so the range test below sees the true number.
  if (text.empty() || text.size() > 12) return false;
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  if (parsed < std::numeric_limits<int32_t>::min() || parsed > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  value = static_cast<int32_t>(parsed);
  return true;
}

}  // namespace

// Splits at each unquoted "and": dc:title contains "rock and roll" and upnp:artist = "x" makes
// seven tokens, cut at index 3 into the ranges [0, 3) and [4, 7). When it returns false, the terms
// read so far stay in the list, and BuildSearchFilter still uses them.
bool ScanUPnPCriteria(std::string_view criteria, std::vector<UPnPCriteriaTerm>& terms) {
  const std::vector<Token> tokens = Tokenize(criteria);
  size_t first = 0;
  // The step past the last token closes the last term. Empty criteria, or an "and" at the end,
  // reach ReadTerm as an empty range and fail.
  for (size_t t = 0; t <= tokens.size(); ++t) {
    const bool conjunction =
        t < tokens.size() && !tokens[t].quoted &&
        criteria.substr(tokens[t].begin, tokens[t].end - tokens[t].begin) == "and";
    if (t < tokens.size() && !conjunction) continue;
    // Tested before a term is read, so exactly kUPnPMaxCriteriaTerms terms pass and one more
    // fails.
    if (terms.size() == kUPnPMaxCriteriaTerms) {
      KIV_WARNING_LIMITED("UPnP criteria: more than %zu terms", kUPnPMaxCriteriaTerms);
      return false;
    }
    UPnPCriteriaTerm term;
    if (!ReadTerm(criteria, tokens, first, t, term)) return false;
    terms.push_back(std::move(term));
    first = t + 1;
  }
  return true;
}

// setup.updateId and setup.revision are dereferenced here and must not be null.
HttpUPnPExtension::HttpUPnPExtension(const Setup& setup)
    : _server(setup.server), _clientCache(setup.clientCache), _peerServerId(setup.peerServerId),
      _objectId(setup.objectId), _upnpClass(setup.upnpClass), _updateId(*setup.updateId),
      _revision(*setup.revision) {}

// With partial set, the asked text may be longer than this object's class but must hold all of it;
// ClassContains below tests the other way round.
bool HttpUPnPExtension::MatchesClass(const std::string& classText, bool partial) const {
  if (partial) return classText.find(_upnpClass) != std::string::npos;
  return classText == _upnpClass;
}

int HttpUPnPExtension::Browse(KivUpnpAction&, const std::string&, const UPnPBrowseArguments&) {
  KIV_ERROR("HttpUPnPExtension::Browse(): not served by this object");
  return -1;
}

int HttpUPnPExtension::BrowseMetaData(KivUpnpAction&, const std::string&,
                                      const UPnPBrowseArguments&) {
  KIV_ERROR("HttpUPnPExtension::BrowseMetaData(): not served by this object");
  return -1;
}

int HttpUPnPExtension::Search(KivUpnpAction&, const std::string&, const std::string&,
                              const UPnPBrowseArguments&) {
  KIV_ERROR("HttpUPnPExtension::Search(): not served by this object");
  return -1;
}

int HttpUPnPExtension::SearchItems(std::string&, KivUpnpAction&, const std::string&,
                                   const std::string&, const UPnPBrowseArguments&, uint32_t&,
                                   uint32_t&) {
  KIV_ERROR("HttpUPnPExtension::SearchItems(): not served by this object");
  return -1;
}

// Compares only as many characters as _objectId has: an object 3/1 matches 3/1/7, and a request
// shorter than the id does not match.
bool HttpUPnPExtension::MatchesIdPrefix(const std::string& requestedId) const {
  return requestedId.compare(0, _objectId.size(), _objectId) == 0;
}

bool HttpUPnPExtension::ClassContains(const std::string& text) const {
  return _upnpClass.find(text) != std::string::npos;
}

int32_t HttpUPnPExtension::GetUpdateId() const { return _updateId.load(); }

int32_t HttpUPnPExtension::GetRevision() const { return _revision.load(); }

// The form for the header and footer around the objects. It has the same envelope escaping that
// ReadBrowseArguments sets on args.filter; if the two differed, one Result would be escaped only
// in part.
const KivDidlFilter HttpUPnPExtension::kResultForm = [] {
  KivDidlFilter form{std::string_view()};
  form.SetEscapedForEnvelope(true);
  return form;
}();

// Returns -1 when an argument is missing or no number; args may then be partly filled and is not
// to be used.
int HttpUPnPExtension::ReadBrowseArguments(const KivUpnpAction& action, UPnPBrowseArguments& args) {
  args = UPnPBrowseArguments();
  std::string index;
  std::string count;
  std::string sort;
  if (action.GetArgumentValue("Filter", args.filterText) != 0 ||
      action.GetArgumentValue("StartingIndex", index) != 0 ||
      action.GetArgumentValue("RequestedCount", count) != 0 ||
      action.GetArgumentValue("SortCriteria", sort) != 0) {
    KIV_WARNING_LIMITED("UPnP %s: a browse argument is missing", action.GetName());
    return -1;
  }
  if (!ReadInt32(index, args.startingIndex) || !ReadInt32(count, args.requestedCount)) {
    KIV_WARNING_LIMITED("UPnP %s: StartingIndex <%s> or RequestedCount <%s> is no 32-bit number", action.GetName(),
                        KivLoggableText(index.data(), index.size()).Get(),
                        KivLoggableText(count.data(), count.size()).Get());
    return -1;
  }
  args.filter = KivDidlFilter(args.filterText);
  args.filter.SetEscapedForEnvelope(true);
  // The budget counts the objects alone, so the header and footer come off the limit first;
  // otherwise a full reply would exceed it by their size.
  const uint64_t frame = KivDidlWriter::Header(kResultForm).size() + KivDidlWriter::Footer(kResultForm).size();
  args.filter.SetBudget(std::make_shared<KivDidlBudget>(kUPnPMaxResultBytes - frame));
  // A control point may be given fewer than it asked for and pages on (NumberReturned <
  // TotalMatches); a reply of the whole of a large library is more than its XML parser
  // reads as one text node.
  if (args.requestedCount == 0 || args.requestedCount > kUPnPMaxReturned) args.requestedCount = kUPnPMaxReturned;
  // A count of 0 has become the maximum by now, so the page stays unset only for a negative count
  // without a positive start.
  if (args.startingIndex > 0 || args.requestedCount > 0) {
    args.page.emplace(args.requestedCount, args.startingIndex);
  }
  args.sortOrder = ParseSortCriteria(sort);
  return 0;
}

// The result is -1 in every case, so a handler can return this call directly once the error is on
// the action.
int HttpUPnPExtension::NoSuchObject(KivUpnpAction& action, const std::string& objectId) {
  KIV_INFO_LIMITED("UPnP Browse: no object <%s>", KivEscapedForLog(objectId, 1024).c_str());
  action.SetError(701, "No such object");
  return -1;
}

int HttpUPnPExtension::SetBrowseResult(KivUpnpAction& action, std::string didl, uint32_t numberReturned,
                                       uint32_t totalMatches) const {
  // The text is expected to have been written with envelope escaping on, and is set as such so
  // that it is not escaped twice.
  int result = action.SetEscapedArgumentValue("Result", std::move(didl));
  return result == 0 ? SetBrowseNumbers(action, numberReturned, totalMatches) : result;
}

int HttpUPnPExtension::SetStreamedBrowseResult(KivUpnpAction& action, KivUpnpValueSource items,
                                               uint32_t numberReturned, uint32_t totalMatches,
                                               std::shared_ptr<KivUpnpValueMeasure> measure) const {
  // The listing is not opened until document is called, and each call opens it anew with a stage
  // of its own.
  KivUpnpValueSource document = [items = std::move(items)]() -> KivUpnpValuePieces {
    // Held by pointer, so a copy of the pull function continues from the same stage.
    auto stage = std::make_shared<int>(0);  // header, items, footer
    return [stage, pieces = items()](std::string& out) mutable {
      if (*stage == 0) {
        *stage = 1;
        out += KivDidlWriter::Header(kResultForm);
        return KivHttpPulledBody::Step::kMore;
      }
      if (*stage == 1) {
        const KivHttpPulledBody::Step step = pieces(out);
        // Any step but the end is passed on unchanged. At the end, the same call goes on to add
        // the footer behind the last objects.
        if (step != KivHttpPulledBody::Step::kEnd) return step;
        *stage = 2;
        pieces = nullptr;  // the listing's cursor goes now
      }
      out += KivDidlWriter::Footer(kResultForm);
      return KivHttpPulledBody::Step::kEnd;
    };
  };
  int result = action.SetStreamedArgumentValue("Result", std::move(document), std::move(measure), true);
  return result == 0 ? SetBrowseNumbers(action, numberReturned, totalMatches) : result;
}

// Pulls a streamed listing into a text held in memory. It stops at the first step other than kMore
// and adds no header or footer; those are left to the caller.
void HttpUPnPExtension::TakeListing(const KivUpnpValueSource& items, std::string& didl) {
  KivUpnpValuePieces pieces = items();
  while (pieces(didl) == KivHttpPulledBody::Step::kMore) {
  }
}

// Stops at the first number that cannot be set and returns that error. The UpdateID is read at
// this moment, not when the listing was made.
int HttpUPnPExtension::SetBrowseNumbers(KivUpnpAction& action, uint32_t numberReturned,
                                        uint32_t totalMatches) const {
  int result = action.SetArgumentValue("NumberReturned", std::to_string(numberReturned));
  if (result == 0) result = action.SetArgumentValue("TotalMatches", std::to_string(totalMatches));
  if (result == 0) result = action.SetArgumentValue("UpdateID", std::to_string(GetUpdateId()));
  return result;
}

int HttpUPnPExtension::SearchOwnItems(KivUpnpAction& action, const std::string& containerId,
                                      const std::string& criteria, const UPnPBrowseArguments& args) {
  std::string didl;
  OpenDocument(didl);
  uint32_t numberReturned = 0;
  uint32_t totalMatches = 0;
  // SearchItems is virtual, so the derived object's own runs here. Its result is not passed on:
  // the reply goes out with the counts as they stand, 0 and 0 if nothing was set.
  SearchItems(didl, action, containerId, criteria, args, numberReturned, totalMatches);
  CloseDocument(didl);
  return SetBrowseResult(action, didl, numberReturned, totalMatches);
}

// Takes the list from left to right, the first key being the main one: "+upnp:album,-dc:title"
// gives album ascending, then title descending.
CatalogueOrder HttpUPnPExtension::ParseSortCriteria(std::string_view sortCriteria) {
  CatalogueOrder order;
  bool used[std::size(kSortKeys)] = {};
  while (!sortCriteria.empty()) {
    const size_t comma = sortCriteria.find(',');
    const std::string_view item = TrimBlanks(sortCriteria.substr(0, comma));
    sortCriteria = comma == std::string_view::npos ? std::string_view() : sortCriteria.substr(comma + 1);
    if (item.empty()) continue;
    // The first character is taken as the sign. An item without one loses a letter (dc:title
    // becomes c:title) and matches no key.
    const std::string_view property = TrimBlanks(item.substr(1));
    for (size_t k = 0; k < std::size(kSortKeys); ++k) {
      // Only the first use of a property counts: "+dc:title,-dc:title" sorts ascending.
      if (property != kSortKeys[k].property || used[k]) continue;
      used[k] = true;
      order.keys.push_back(
          {kSortKeys[k].field, item[0] == '+' ? SortDirection::kAscending : SortDirection::kDescending});
    }
  }
  return order;
}

// Fills filters term by term, in the order written. That order matters: a class term decides which
// field a later dc:title stands for, so class musicAlbum followed by dc:title contains "x" filters
// the album field.
int HttpUPnPExtension::BuildSearchFilter(std::string_view criteria, FieldFilters& filters,
                                         bool& refIdFlag) {
  refIdFlag = false;
  CatalogueField titleField = F::kMusicName;
  std::vector<UPnPCriteriaTerm> terms;
  const bool whole = ScanUPnPCriteria(criteria, terms);
  for (const UPnPCriteriaTerm& term : terms) {
    FieldFilterOp op = FILTER_EQUALS;
    switch (term.op) {
      case UPnPCriteriaOp::kContains:
        op = FILTER_CONTAINS;
        break;
      case UPnPCriteriaOp::kExists:
        // This form sets the flag without a filter; a later @refID term can change the flag again.
        if (term.property == "@refID") {
          refIdFlag = term.value == "true";
          continue;
        }
        if (term.property == "upnp:class") continue;
        // Any value other than true asks for the field to be empty.
        op = term.value == "true" ? FILTER_NOT_EMPTY : FILTER_EMPTY;
        if (term.property == "dc:title") titleField = F::kMusicName;
        break;
      case UPnPCriteriaOp::kEquals:
      case UPnPCriteriaOp::kDerivedFrom:
        break;
      case UPnPCriteriaOp::kOther:
        continue;
    }
    // A class term adds no filter of its own. A class other than these three leaves titleField as
    // it was.
    if (term.property == "upnp:class") {
      if (term.value == "object.container.album.musicAlbum") {
        titleField = F::kMusicAlbum;
      } else if (term.value == "object.container.person.musicArtist") {
        titleField = F::kMusicArtist;
      } else if (term.value == "object.container.genre.musicGenre") {
        titleField = F::kMusicGenre;
      }
      continue;
    }
    if (term.property == "@refID") {
      // The file id is the last segment; an id without one filters nothing.
      const size_t slash = term.value.rfind('/');
      // For 0/3/17 the id is 17; for 0/3/ it is empty, which sets the flag but adds no filter.
      const std::string id = slash == std::string::npos ? term.value : term.value.substr(slash + 1);
      refIdFlag = true;
      if (!id.empty()) filters[F::kRemoteId] = FieldFilter{FILTER_EQUALS, id};
      continue;
    }
    // Assigned, not added: a second term on the same field replaces the first. A property without
    // a field is passed over.
    if (const auto field = FilterField(term.property, titleField)) filters[*field] = FieldFilter{op, term.value};
  }
  // -1 says that the scan stopped early; the filters and the flag from the terms before that point
  // are set all the same.
  return whole ? 0 : -1;
}

// A slash goes in only once text holds something, so a and b give a/b, while an empty first
// segment leaves no slash in front.
void HttpUPnPExtension::JoinPathSegments(const std::vector<std::string>& segments, std::string& text) {
  text.clear();
  for (const std::string& segment : segments) {
    if (!text.empty()) text += '/';
    text += segment;
  }
}

// Also notes in args whether the buddy is the local peer, although args is const here; code that
// reads isThisPeer has to come after this call.
void HttpUPnPExtension::PreCreateClientConnection(const UPnPBrowseArguments& args) const {
  Peer peer;
  if (_clientCache == nullptr || !_clientCache->GetPeerServerNameById(_peerServerId, peer)) {
    KIV_ERROR("HttpUPnPExtension: no buddy with id %d", static_cast<int>(_peerServerId));
  } else {
    args.isThisPeer = peer == _clientCache->GetLocalPeer();
  }
  // Reached even when no buddy was found; peer is then handed on without a successful lookup.
  if (_server != nullptr) _server->PreCreateClientConnection(peer);
}

// The User-Agent header of the request picks the profile; without that header the cache is asked
// with null.
const XMusicProfile& HttpUPnPExtension::GetMusicProfile(const KivUpnpAction& action) const {
  const std::string* agent = action.GetRequest().GetHeaders().Get("User-Agent");
  return *_clientCache->GetXMusicProfile(agent != nullptr ? agent->c_str() : nullptr);
}
