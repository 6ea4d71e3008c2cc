// client/: the application's side, a library that finds, verifies, calls
// and stops the backend.
// The little HTTP/1.1 the client speaks to the backend: the text of one
// request, and the reading of one reply from the bytes received so far,
// read as Python's http.client reads it. Pure: the caller sends and
// receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::client {

// One request: the request line, Host: 127.0.0.1:<port>, `headers`, and a
// Content-Length whenever there is a body or the method is not GET or HEAD.
std::string http_request(std::string_view method, std::string_view target, std::uint16_t port,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body);

struct HttpReply {
  enum State { kNeedMore, kDone, kMalformed } state = kNeedMore;
  int status = 0;
  std::string body;
  // kDone: whether the server keeps the connection for another request.
  bool keep_open = false;
  // kDone: how many bytes the reply took (what follows is not part of it).
  std::size_t consumed = 0;
  // kMalformed: why.
  std::string reason;
};

// The reply in `received`, the bytes read so far on a connection, to a
// request with `method`. `closed` says the server has closed its end, which
// ends a body sent without a length. A body over `body_limit` bytes is
// refused as malformed.
HttpReply read_http_reply(std::string_view received, std::string_view method, bool closed,
                          std::size_t body_limit);

}  // namespace quorvane::client
