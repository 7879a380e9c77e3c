/*
 * Builds the text of one e-mail as a single string: header block, then the text and HTML parts,
 * left open at a delimiter so that attachments or the end can follow. HeadAndBodies drives the
 * rest: it encodes the subject, sends the text as 7-bit or Base64, and places the delimiters. It
 * copies both addresses into the header as they are and does not call CheckMessage, so the caller
 * has to run that check first and drop the message when it returns a reason. No state is kept
 * between calls.
 */
#include "Shared/SmtpClient/SmtpMessage.h"

#include <algorithm>
#include <cstring>

#include "Shared/KivOpt/KivBase64.h"

namespace SmtpMime {

namespace {

constexpr char kCrlf[] = "\r\n";
// Input bytes per encoded word: 60 Base64 characters, a word of 72 with its marks.
constexpr size_t kEncodedWordBytes = 45;
constexpr size_t kMaxLineLength = 998;

struct FieldRule {
  const char* name;
  std::string SmtpMessage::*field;
  const char* forbidden;  // besides NUL
};

constexpr FieldRule kFieldRules[] = {
    {"to address", &SmtpMessage::_to, "\r\n<> "},
    {"from address", &SmtpMessage::_from, "\r\n<> "},
    {"subject", &SmtpMessage::_subject, "\r\n"},
};

bool IsContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

void AppendBase64(const std::string& text, std::string& out) {
  Base64().Encode(text.data(), text.size(), out, true);
}

void AppendTextPart(const SmtpMessage& message, std::string& out) {
  // The flag alone is not enough: a text that is marked but does not fit goes out as Base64 rather
  // than failing.
  if (message._asciiText && FitsSevenBit(message._textBody)) {
    out += "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
    out += SevenBitBody(message._textBody);
  } else {
    out += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // Base64 has no dots or hyphens, so this branch needs neither dot stuffing nor a boundary
    // search.
    AppendBase64(message._textBody, out);
  }
}

}  // namespace

std::string CheckMessage(const SmtpMessage& message) {
  for (const FieldRule& rule : kFieldRules) {
    const std::string& value = message.*rule.field;
    // NUL needs its own search because forbidden is a C string, which ends at its first NUL and
    // cannot list one.
    if (value.find('\0') != std::string::npos ||
        value.find_first_of(rule.forbidden) != std::string::npos) {
      return std::string("SMTP message refused: the ") + rule.name +
             " holds a line break, NUL or character not allowed there";
    }
  }
  return std::string();
}

std::string EncodeSubject(const std::string& subject) {
  bool ascii = true;
  for (unsigned char byte : subject) ascii = ascii && byte < 0x80;
  if (ascii) return subject;
  std::string out;
  size_t position = 0;
  while (position < subject.size()) {
    // A word never splits a character: it ends before a continuation byte.
    size_t end = std::min(subject.size(), position + kEncodedWordBytes);
    // With two-byte characters from position 0, byte 45 is a continuation byte and the word ends
    // at 44. The bound of position + 1 leaves at least one byte per word, so the outer loop
    // advances even over a run of continuation bytes.
    while (end > position + 1 && end < subject.size() &&
           IsContinuationByte(static_cast<unsigned char>(subject[end]))) {
      --end;
    }
    // Decoders drop the whitespace between neighbouring encoded words, so the fold does not show
    // up in the subject.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?";
    Base64().Encode(subject.data() + position, end - position, out, false);
    out += "?=";
    position = end;
  }
  return out;
}

std::string SafeFileName(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    // Compared as unsigned: where char is signed, bytes from 0x80 would count as below 0x20 and
    // UTF-8 names would be lost.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') c = '_';
  }
  return safe;
}

bool FitsSevenBit(const std::string& text) {
  size_t lineLength = 0;
  for (unsigned char byte : text) {
    if (byte == 0 || byte >= 0x80) return false;
    if (byte == '\r' || byte == '\n') {
      lineLength = 0;
    } else if (++lineLength > kMaxLineLength) {
      return false;
    }
  }
  // A line starting with "--" and a boundary would end the part early.
  for (const char* boundary : {kMixedBoundary, kAlternativeBoundary}) {
    // Searches the whole text, not just line starts; a harmless match merely costs the Base64
    // form.
    if (text.find(std::string("--") + boundary) != std::string::npos) return false;
  }
  return true;
}

std::string SevenBitBody(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // CRLF counts as one line end, while LF followed by CR gives two.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += kCrlf;
      lineStart = true;
      continue;
    }
    // A line holding a lone dot ends the SMTP data, and the receiver removes one leading dot, so
    // "." travels as "..".
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = false;
  }
  return out;
}

std::string HeadAndBodies(const SmtpMessage& message) {
  const std::string mixed = kMixedBoundary;
  const std::string alternative = kAlternativeBoundary;
  std::string out;
  out.reserve(message._textBody.size() * 4 / 3 + message._htmlBody.size() * 4 / 3 + 1024);
  out += "From:" + message._from + kCrlf;
  out += "To:" + message._to + kCrlf;
  out += "Subject: " + EncodeSubject(message._subject) + kCrlf;
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + mixed + "\"\r\n\r\n";
  out += "This is a multi-part message in MIME format\r\n";
  out += "--" + mixed + kCrlf;
  if (!message._htmlBody.empty()) {
    out += "Content-Type: multipart/alternative; boundary=\"" + alternative + "\"\r\n\r\n\r\n";
    out += "--" + alternative + kCrlf;
    AppendTextPart(message, out);
    // The CRLF before a delimiter belongs to the delimiter, so the part gains no line end from it.
    out += "\r\n--" + alternative + kCrlf;
    out += "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    AppendBase64(message._htmlBody, out);
    out += "\r\n--" + alternative + "--\r\n";
  } else {
    AppendTextPart(message, out);
  }
  // No line end follows here: AttachmentHead begins with it, and a closing delimiter goes on with
  // "--" instead.
  out += "\r\n--" + mixed;
  return out;
}

std::string AttachmentHead(const std::string& fileName) {
  const std::string name = SafeFileName(fileName);
  return "\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
         name + "\"\r\n\r\n";
}

}  // namespace SmtpMime
