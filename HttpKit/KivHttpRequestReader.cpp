// The only source that includes Boost.Beast: its parser alone, no Asio I/O.
#include "HttpKit/KivHttpRequestReader.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/string.hpp>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace http = boost::beast::http;

namespace {

// The methods the server answers (NOTIFY for event subscribers); any other (a lower-case "get" among them) is refused
// with 501 before a handler sees it, rather than answered as a GET.
constexpr std::string_view kServedMethods[] = {"GET", "HEAD", "POST", "SUBSCRIBE", "UNSUBSCRIBE", "NOTIFY"};

bool IsCodingBlank(char c) { return c == ' ' || c == '\t'; }

// A byte no request line may hold: a control character other than the CR LF that ends it.
bool IsControlInLine(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\r' && c != '\n') || byte == 0x7F;
}

// Why a complete head asks for what the server does not implement (501), or null. A
// transfer coding other than "chunked" would otherwise frame the body by Content-Length.
const char* UnimplementedInHead(const http::request_parser<http::string_body>::value_type& head,
                                bool serverMethods) {
  const std::string_view method(head.method_string().data(), head.method_string().size());
  if (serverMethods &&
      std::find(std::begin(kServedMethods), std::end(kServedMethods), method) == std::end(kServedMethods)) {
    return "method not implemented";
  }
  int chunkedCount = 0;
  for (const auto& field : head.base()) {
    if (field.name() != http::field::transfer_encoding) continue;
    const std::string_view value(field.value().data(), field.value().size());
    for (size_t start = 0; start <= value.size();) {
      const size_t end = std::min(value.find(',', start), value.size());
      size_t from = start;
      size_t to = end;
      while (from < to && IsCodingBlank(value[from])) ++from;
      while (to > from && IsCodingBlank(value[to - 1])) --to;
      const std::string_view coding = value.substr(from, to - from);
      const bool chunked = boost::beast::iequals(boost::beast::string_view(coding.data(), coding.size()), "chunked");
      if (!coding.empty() && !chunked) return "transfer coding not implemented";
      // Chunked framing applied twice is no coding we can undo.
      if (chunked && ++chunkedCount > 1) return "transfer coding chunked applied twice";
      start = end + 1;
    }
  }
  return nullptr;
}

}  // namespace

struct KivHttpRequestReader::Impl {
  std::optional<http::request_parser<http::string_body>> parser;
  bool started = false;  // some byte of the current request was given to the parser
  bool headChecked = false;

  void Renew() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser->body_limit(static_cast<std::uint64_t>(kMaxBodyBytes));
    parser->eager(true);
    started = false;
    headChecked = false;
  }
};

KivHttpRequestReader::KivHttpRequestReader(bool serverMethods)
    : _impl(std::make_unique<Impl>()), _serverMethods(serverMethods) {
  _buffer.reset(new char[kBufferSize]);
  _impl->Renew();
}

KivHttpRequestReader::~KivHttpRequestReader() = default;

char* KivHttpRequestReader::GetSpace(size_t& room) {
  room = kBufferSize - _used;
  return _buffer.get() + _used;
}

void KivHttpRequestReader::Commit(size_t count) {
  _used += std::min(count, kBufferSize - _used);
}

size_t KivHttpRequestReader::Append(const char* bytes, size_t length) {
  size_t room = 0;
  char* space = GetSpace(room);
  const size_t count = std::min(room, length);
  std::memcpy(space, bytes, count);
  Commit(count);
  return count;
}

bool KivHttpRequestReader::HasPartialRequest() const { return _used > 0 || _impl->started; }

bool KivHttpRequestReader::IsReadingBody() const {
  return _impl->started && _impl->parser->is_header_done();
}

uint64_t KivHttpRequestReader::GetBodyBytes() const {
  return _impl->parser->is_header_done() ? _impl->parser->get().body().size() : 0;
}

int KivHttpRequestReader::Fail(const char* why, int status, bool answered) {
  _error = why;
  _errorStatus = status;
  _errorAnswered = answered || status != 400;
  return kError;
}

int KivHttpRequestReader::Next(KivHttpRawRequest& request) {
  if (!_error.empty()) return kError;
  auto& parser = *_impl->parser;
  while (_used > 0) {
    // A request line (it begins as a method does) is all here or not yet taken: a control
    // byte in it is told, where the parser would only refuse the line. Bytes of another
    // protocol (a TLS hello) are not told anything.
    const auto first = static_cast<unsigned char>(_buffer[0]);
    if (!_impl->started && first > 0x20 && first < 0x7F) {
      const char* end = static_cast<const char*>(std::memchr(_buffer.get(), '\n', _used));
      const size_t line = end != nullptr ? static_cast<size_t>(end - _buffer.get()) : _used;
      if (std::any_of(_buffer.get(), _buffer.get() + std::min(line, kMaxRequestLine), IsControlInLine)) {
        return Fail("control character in the request line", 400, true);
      }
    }
    if (!parser.is_header_done()) {
      const size_t look = std::min(_used, kMaxRequestLine + 1);
      if (std::memchr(_buffer.get(), '\n', look) == nullptr && _used > kMaxRequestLine) {
        // Past the request line (taken by the parser on its own) a line is a header field.
        if (_impl->started) return Fail("header field line too long", 431);
        return Fail("request line too long", 414);
      }
    }
    boost::beast::error_code error;
    const size_t consumed = parser.put(boost::asio::buffer(_buffer.get(), _used), error);
    if (consumed > 0) {
      _impl->started = true;
      std::memmove(_buffer.get(), _buffer.get() + consumed, _used - consumed);
      _used -= consumed;
    }
    if (!_impl->headChecked && parser.is_header_done()) {
      _impl->headChecked = true;
      if (const char* why = UnimplementedInHead(parser.get(), _serverMethods)) return Fail(why, 501);
    }
    if (error == http::error::need_more) {
      if (consumed == 0) {
        if (_used == kBufferSize) return Fail("head too large", 431);
        return kNeedMore;
      }
      continue;
    }
    if (error == http::error::header_limit) return Fail(error.message().c_str(), 431);
    if (error == http::error::body_limit) return Fail(error.message().c_str(), 413);
    if (error) return Fail(error.message().c_str());
    if (!parser.is_done()) continue;
    auto message = parser.release();
    const auto method = message.method_string();
    request.method.assign(method.data(), method.size());
    const auto target = message.target();
    request.target.assign(target.data(), target.size());
    request.version = message.version();
    request.fields.clear();
    for (const auto& field : message) {
      if (request.fields.size() == kMaxFields) return Fail("too many header fields", 431);
      const auto name = field.name_string();
      const auto value = field.value();
      request.fields.emplace_back(std::string(name.data(), name.size()),
                                  std::string(value.data(), value.size()));
    }
    request.body = std::move(message.body());
    _impl->Renew();
    return kRequest;
  }
  return kNeedMore;
}
