// One reply: status, reason, protocol text, headers and an entity (content type, encoding,
// disposition and the body). Serialize writes it exactly as it will go on the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "HttpKit/KivHttpHeaders.h"
#include "HttpKit/KivStream.h"

// A reply body: its length (64 bits; "Content-Length"), type, encoding, disposition, and
// either bytes in memory or a stream the server copies to the client.
class KivHttpEntity {
 public:
  // Content lengths that are no length. Unknown: no "Content-Length", the body ends with
  // the connection. From body: the server reads the stream to its end (at most
  // kMaxBodyFromStream bytes) before it writes the head, then announces what it read.
  static constexpr int64_t kLengthUnknown = -1;
  static constexpr int64_t kLengthFromBody = -2;
  static constexpr int64_t kMaxBodyFromStream = 64 * 1024 * 1024;

  void SetContentType(std::string_view type) { _contentType.assign(type); }
  void SetContentEncoding(std::string_view encoding) { _contentEncoding.assign(encoding); }
  void SetContentDisposition(std::string_view disposition) {
    _contentDisposition.assign(disposition);
  }
  // A body in memory; the content length becomes its size.
  void SetBody(std::string body) {
    _body = std::move(body);
    _contentLength = static_cast<int64_t>(_body.size());
    _stream.reset();
  }
  // A streamed body; the content length stays as set.
  void SetInputStream(std::shared_ptr<KivInputStream> stream) {
    _stream = std::move(stream);
    _body.clear();
  }
  void SetContentLength(int64_t length) { _contentLength = length; }
  const std::string& GetContentType() const { return _contentType; }
  const std::string& GetContentEncoding() const { return _contentEncoding; }
  const std::string& GetContentDisposition() const { return _contentDisposition; }
  const std::string& GetBody() const { return _body; }
  int64_t GetContentLength() const { return _contentLength; }
  const std::shared_ptr<KivInputStream>& GetInputStream() const { return _stream; }

 private:
  std::string _contentType;
  std::string _contentEncoding;
  std::string _contentDisposition;
  std::string _body;
  int64_t _contentLength = 0;
  std::shared_ptr<KivInputStream> _stream;
};

class KivHttpResponse {
 public:
  KivHttpResponse(int statusCode, std::string_view reason, std::string_view protocol);

  void SetStatus(int statusCode, std::string_view reason);
  void SetProtocol(std::string_view protocol) { _protocol.assign(protocol); }
  int GetStatusCode() const { return _statusCode; }
  const std::string& GetReason() const { return _reason; }
  const std::string& GetProtocol() const { return _protocol; }
  KivHttpHeaders& GetHeaders() { return _headers; }
  const KivHttpHeaders& GetHeaders() const { return _headers; }
  KivHttpEntity& GetEntity() { return _entity; }
  const KivHttpEntity& GetEntity() const { return _entity; }

  // Status line, headers (entity headers replace those of the same name; "Content-Length"
  // unless "Transfer-Encoding" is "chunked" or the length is unknown (which also closes);
  // "Connection" as connectionValue when the reply
  // has none, forced to "close" when closing), blank line and, unless headersOnly, the
  // body in memory (a streamed body is copied by the server). Control bytes in a value
  // become spaces; a field whose name is not a token is dropped (logged).
  std::string Serialize(bool closing, bool headersOnly) const;
  // "Transfer-Encoding" is "chunked": the body carries its own framing.
  bool IsChunked() const;
  // Run by the server once the whole reply is on the wire (not when writing failed) and,
  // for a reply that closes its connection, once the client has closed its side too (it has
  // read the reply; at most kKivHttpLingerMs): work that must follow what the reply tells
  // the client, such as a first event.
  void SetWrittenCallback(std::function<void()> callback) { _written = std::move(callback); }
  bool HasWrittenCallback() const { return static_cast<bool>(_written); }
  void RunWrittenCallback() const {
    if (_written) _written();
  }

 private:
  int _statusCode;
  std::string _reason;
  std::string _protocol;
  KivHttpHeaders _headers;
  KivHttpEntity _entity;
  std::function<void()> _written;
};
