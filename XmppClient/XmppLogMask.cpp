#include "XmppClient/XmppLogMask.h"

#include "Shared/KivBase/KivEscapedForLog.h"

namespace {

// Elements whose text is a secret or stands for one (SASL PLAIN is the password in
// Base64; the other mechanisms' answers allow guessing it offline).
constexpr std::string_view kSecretElements[] = {"auth", "response", "password", "digest"};

// A '<' cannot be part of a name; treating it as one lets an end tag such as "</x<y:auth"
// match and makes masking the masked text differ.
bool IsMaskNameEnd(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '<';
}

// The local name of the tag that starts at open ("<name" or "<prefix:name").
std::string_view LocalName(std::string_view message, size_t open) {
  size_t i = open + 1;
  size_t nameStart = i;
  while (i < message.size() && !IsMaskNameEnd(message[i])) {
    if (message[i] == ':') nameStart = i + 1;
    ++i;
  }
  return message.substr(nameStart, i - nameStart);
}

bool IsSecret(std::string_view name) {
  for (std::string_view secret : kSecretElements) {
    if (name == secret) return true;
  }
  return false;
}

// The end of the start tag beginning at open (the index after its '>'), quotes respected;
// npos when the message ends inside it.
size_t StartTagEnd(std::string_view message, size_t open, bool& empty) {
  char quote = 0;
  char last = 0;
  for (size_t i = open + 1; i < message.size(); ++i) {
    const char c = message[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      empty = last == '/';
      return i + 1;
    }
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') last = c;
  }
  return std::string_view::npos;
}

}  // namespace

std::string XmppMaskSecrets(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  size_t copied = 0;
  size_t at = 0;
  while ((at = message.find('<', at)) != std::string_view::npos) {
    if (at + 1 >= message.size() || message[at + 1] == '/' || message[at + 1] == '!' ||
        message[at + 1] == '?') {
      ++at;
      continue;
    }
    const std::string_view name = LocalName(message, at);
    if (!IsSecret(name)) {
      ++at;
      continue;
    }
    bool empty = false;
    const size_t contentStart = StartTagEnd(message, at, empty);
    if (contentStart == std::string_view::npos) {
      // The tag itself is cut: nothing of it after the name is shown.
      out.append(message.substr(copied, at - copied)).append("<").append(name).append(" ");
      out.append(kXmppMaskedText);
      return out;
    }
    if (empty) {
      at = contentStart;
      continue;
    }
    // The content ends at the first end tag of the same local name; none masks to the end.
    size_t contentEnd = contentStart;
    for (;;) {
      contentEnd = message.find("</", contentEnd);
      if (contentEnd == std::string_view::npos) break;
      if (LocalName(message, contentEnd + 1) == name) break;
      contentEnd += 2;
    }
    out.append(message.substr(copied, contentStart - copied)).append(kXmppMaskedText);
    if (contentEnd == std::string_view::npos) return out;
    copied = contentEnd;
    at = contentEnd + 2;
  }
  out.append(message.substr(copied));
  return out;
}

std::string XmppTextForLog(std::string_view message) { return KivEscapedForLog(XmppMaskSecrets(message)); }
