// The only source that includes Boost.Beast: its parser alone, no Asio I/O.
#include "HttpKit/KivHttpRequestReader.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <optional>

namespace http = boost::beast::http;

struct KivHttpRequestReader::Impl {
  std::optional<http::request_parser<http::string_body>> parser;
  bool started = false;  // some byte of the current request was given to the parser

  void Renew() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser->body_limit(static_cast<std::uint64_t>(kMaxBodyBytes));
    parser->eager(true);
    started = false;
  }
};

KivHttpRequestReader::KivHttpRequestReader() : _impl(std::make_unique<Impl>()) {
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

int KivHttpRequestReader::Fail(const char* why, int status) {
  _error = why;
  _errorStatus = status;
  return kError;
}

int KivHttpRequestReader::Next(KivHttpRawRequest& request) {
  if (!_error.empty()) return kError;
  auto& parser = *_impl->parser;
  while (_used > 0) {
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
