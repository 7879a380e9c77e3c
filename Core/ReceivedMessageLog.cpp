/*
 * Turns raw received bytes into one bounded log line. Format inflates gzip input, strips trailing
 * NULs, has RedactSecrets mask the secret values, and only then cuts and escapes the text.
 * RedactSecrets finds the names and MaskValue decides from the surrounding characters whether an
 * element or an attribute follows. The functions share no mutable state.
 */
#include "Core/ReceivedMessageLog.h"

#include <cstdio>
#include <cstring>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlGzip.h"

namespace ReceivedMessageLog {

namespace {

constexpr const char* kSecretNames[] = {"sessionKey", "password"};
constexpr const char* kMask = "***";

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == '.' || c == ':';
}

// Masks the value that starts after the name at `after`: element content up to the next
// '<', or a quoted attribute value. Returns where the search goes on.
std::size_t MaskValue(std::string& text, std::size_t nameStart, std::size_t after) {
  // An element's start tag, also with a namespace prefix ("<ns:sessionKey>").
  std::size_t open = nameStart;
  // Steps back over a namespace prefix: in "<ns:sessionKey>" the name starts at 4, open goes to 3
  // and then to 1, where the '<' before it marks an element.
  if (open > 0 && text[open - 1] == ':') {
    --open;
    while (open > 0 && IsNameChar(text[open - 1]) && text[open - 1] != ':') --open;
  }
  const bool element = open > 0 && text[open - 1] == '<';
  if (element) {
    const std::size_t close = text.find('>', after);
    if (close == std::string::npos) return text.size();
    if (close > 0 && text[close - 1] == '/') return close + 1;  // <sessionKey/>
    // Without a following '<' the search gives npos, and min turns that into the end of the text,
    // so a cut-off value is masked whole.
    const std::size_t end = std::min(text.find('<', close + 1), text.size());
    text.replace(close + 1, end - close - 1, kMask);
    return close + 1 + std::strlen(kMask);
  }
  std::size_t i = after;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  // An end tag such as "</sessionKey>" also gets here, since '/' and not '<' precedes the name;
  // finding no '=', it is passed over unchanged.
  if (i >= text.size() || text[i] != '=') return after;
  ++i;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return after;
  const char quote = text[i];
  const std::size_t end = std::min(text.find(quote, i + 1), text.size());
  text.replace(i + 1, end - i - 1, kMask);
  return i + 1 + std::strlen(kMask);
}

std::string HexPrefix(const char* bytes, std::size_t length) {
  std::string hex;
  char two[4];
  for (std::size_t i = 0; i < length && i < kHexBytes; ++i) {
    // Without the cast a signed char such as 0x8B would be widened to ffffff8b and cut to "fff" by
    // the four-byte buffer.
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
    hex += two;
  }
  return hex;
}

}  // namespace

std::string Escape(const std::string& text) { return KivEscapedForLog(text, 256); }

std::string RedactSecrets(const std::string& input) {
  std::string text = input;
  for (const char* name : kSecretNames) {
    const std::size_t nameLength = std::strlen(name);
    std::size_t from = 0;
    while ((from = text.find(name, from)) != std::string::npos) {
      const std::size_t after = from + nameLength;
      // Skips longer names such as "sessionKeyId". The colon counts as a name character, so it is
      // let through explicitly for prefixed names.
      const bool whole = (from == 0 || !IsNameChar(text[from - 1]) || text[from - 1] == ':') &&
                         (after >= text.size() || !IsNameChar(text[after]));
      from = whole ? MaskValue(text, from, after) : after;
    }
  }
  return text;
}

std::string Format(const char* bytes, std::size_t length) {
  if (bytes == nullptr) return "(none)";
  std::string text;
  if (length >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
      static_cast<unsigned char>(bytes[1]) == 0x8B) {
    std::string error;
    // A member cut short inflates to what it held: nothing at all counts as a failure.
    if (!KivXmlGunzip(bytes, length, kMaxInflatedBytes, text, error) || text.empty()) {
      return std::to_string(length) + " bytes that do not inflate, first bytes " +
             HexPrefix(bytes, length);
    }
  } else {
    text.assign(bytes, length);
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Taken before masking, which changes the length: 600 bytes with a 200-byte key shrink to 403,
  // so no "..." follows, yet the line says 600 bytes.
  const std::size_t total = text.size();
  text = RedactSecrets(text);
  const std::size_t shown = std::min(text.size(), kShownBytes);
  // Room for four characters per byte plus the terminator, 2049 for a full 512 bytes; the unused
  // rest is trimmed below.
  std::string escaped(shown * 4 + 1, '\0');
  KivEscapeForLog(text.data(), shown, escaped.data(), escaped.size());
  escaped.resize(std::strlen(escaped.c_str()));
  if (shown < text.size()) escaped += "...";
  return escaped + " (" + std::to_string(total) + " bytes)";
}

}  // namespace ReceivedMessageLog
