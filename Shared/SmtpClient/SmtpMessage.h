// One e-mail message for SimpleSmtpClient, and the MIME text made of it: a multipart/mixed
// entity holding the text (with an HTML alternative when there is one) and the attachments.
#pragma once

#include <string>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"

struct SmtpMessage {
  std::string _to;    // recipient address, without angle brackets
  std::string _from;  // sender address, without angle brackets
  std::string _subject;
  std::string _textBody;
  std::string _htmlBody;  // empty for a text-only message
  std::vector<KivFilePath> _attachments;
  // The text is plain 7-bit ASCII, to be sent unencoded. A text that cannot travel so
  // (other bytes, NUL, a line over 998 bytes, a boundary line) is sent in Base64 instead.
  bool _asciiText = false;
};

namespace SmtpMime {

constexpr char kMixedBoundary[] = "8da124de-5cbc-451e-aec4-8b181d33be21";
constexpr char kAlternativeBoundary[] = "88888888-5cbc-451e-aec4-8b181d335555";

// Empty when the addresses and the subject can go into the envelope and the header as
// they are; else the reason, naming the field. An address may not hold CR, LF, NUL, "<",
// ">" or a space; the subject may not hold CR, LF or NUL.
std::string CheckMessage(const SmtpMessage& message);

// The subject as header text: ASCII as it is, anything with bytes from 0x80 as RFC 2047
// encoded words (UTF-8, B), folded onto continuation lines.
std::string EncodeSubject(const std::string& subject);
// Quotes, backslashes and control bytes replaced with "_", for a quoted header parameter.
std::string SafeFileName(const std::string& name);
// True when the text can be sent as a 7-bit part: ASCII without NUL, lines of at most 998
// bytes, and no line that could be taken for one of the boundaries.
bool FitsSevenBit(const std::string& text);
// The 7-bit text as it travels: every line end (CRLF, bare LF, bare CR) made CRLF, and a
// "." added in front of every line that begins with one.
std::string SevenBitBody(const std::string& text);

// The header block and the text and HTML parts, up to and with the delimiter that the
// attachments (or the end of the data) follow.
std::string HeadAndBodies(const SmtpMessage& message);
// The part headers of one attachment (from the CRLF before them to the blank line).
std::string AttachmentHead(const std::string& fileName);

}  // namespace SmtpMime
