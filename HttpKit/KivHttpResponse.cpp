/*
 * Builds the text of a reply from its status, headers and entity. Serialize settles the final
 * headers on a copy, then writes the status line, the fields, a blank line and perhaps the body.
 * Protocol, reason and field values pass through AppendValue, and field names must pass IsToken,
 * so each field stays on one line.
 */
#include "HttpKit/KivHttpResponse.h"

#include <cstring>

#include "Shared/KivBase/KivTrace.h"

namespace {

bool IsTokenChar(unsigned char c) {
  // strchr also finds the string's own terminating null, so a zero byte must be ruled out first.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A value with every control byte (CR and LF among them) written as a space, so that no
// text from a query or a tag can end the field or start another.
void AppendValue(std::string& out, std::string_view value) {
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out.push_back(c < 0x20 || c == 0x7F ? ' ' : ch);
  }
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  // A value can be mended byte by byte, but a field with a bad name is left out whole and the rest
  // of the reply still goes out.
  if (!IsToken(name)) {
    char escaped[256];
    KivEscapeForLog(name.data(), name.size(), escaped, sizeof escaped);
    KIV_WARNING("HTTP reply header <%s> dropped: not a token", escaped);
    return;
  }
  out.append(name);
  out.append(": ");
  AppendValue(out, value);
  out.append("\r\n");
}

}  // namespace

KivHttpResponse::KivHttpResponse(int statusCode, std::string_view reason,
                                 std::string_view protocol)
    : _statusCode(statusCode), _reason(reason), _protocol(protocol) {}

void KivHttpResponse::SetStatus(int statusCode, std::string_view reason) {
  _statusCode = statusCode;
  _reason.assign(reason);
}

std::string KivHttpResponse::Serialize(bool closing, bool headersOnly) const {
  // A copy, so that serializing leaves the reply's own headers as they were set.
  KivHttpHeaders headers = _headers;
  if (!_entity.GetContentType().empty()) headers.Set("Content-Type", _entity.GetContentType());
  if (!_entity.GetContentEncoding().empty()) {
    headers.Set("Content-Encoding", _entity.GetContentEncoding());
  }
  if (!_entity.GetContentDisposition().empty()) {
    headers.Set("Content-Disposition", _entity.GetContentDisposition());
  }
  if (_entity.GetContentLength() == KivHttpEntity::kLengthUnknown) {
    headers.Remove("Content-Length");
    // With no length announced, the end of the connection is what tells the client that the body
    // is over.
    closing = true;
  } else if (!IsChunked()) {
    // kLengthFromBody must have been replaced by the real length before this point, or it would be
    // written as -2.
    headers.Set("Content-Length", std::to_string(_entity.GetContentLength()));
  }
  // Closing overrides a Connection field set earlier; otherwise that field is kept, and keep-alive
  // fills in only when there is none.
  if (closing || headers.Get("Connection") == nullptr) {
    headers.Set("Connection", closing ? "close" : "keep-alive");
  }

  std::string out;
  out.reserve(128 + _entity.GetBody().size());
  AppendValue(out, _protocol);
  out.push_back(' ');
  out.append(std::to_string(_statusCode));
  out.push_back(' ');
  AppendValue(out, _reason);
  out.append("\r\n");
  for (const auto& field : headers.GetFields()) AppendField(out, field.first, field.second);
  out.append("\r\n");
  // With headersOnly the Content-Length above still tells the body's size, though no body follows.
  if (!headersOnly && _entity.GetInputStream() == nullptr) out.append(_entity.GetBody());
  return out;
}

bool KivHttpResponse::IsChunked() const {
  // The whole value is compared, so a list such as "gzip, chunked" does not count.
  const std::string* transfer = _headers.Get("Transfer-Encoding");
  return transfer != nullptr && KivHttpHeaders::NamesEqual(*transfer, "chunked");
}
