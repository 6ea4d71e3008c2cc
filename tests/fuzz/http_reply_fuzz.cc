// Fuzz target for the reading of the backend's HTTP reply, which another
// process wrote. Besides the sanitizers' checks: a reply read whole keeps
// to the body limit and a valid status, takes no more bytes than it was
// given, and reads the same whatever follows it; the connection's end
// never turns a reply that was whole into another one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/http.h"

namespace {

using quorvane::client::HttpReply;
using quorvane::client::read_http_reply;

// Small, so that inputs reach it.
constexpr std::size_t kLimit = 64;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "property violated: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

void check(bool ok, const char* what, std::string_view input) {
  if (!ok) fail(what, input);
}

bool same(const HttpReply& a, const HttpReply& b) {
  return a.state == b.state && a.status == b.status && a.body == b.body &&
         a.consumed == b.consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the method; the rest is what was received.
  const std::string_view method = (data[0] & 1) != 0 ? "HEAD" : "GET";
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const HttpReply open = read_http_reply(input, method, false, kLimit);
  const HttpReply closed = read_http_reply(input, method, true, kLimit);
  check(closed.state != HttpReply::kNeedMore, "a closed connection still waits", input);
  if (open.state == HttpReply::kDone) {
    check(open.status >= 100 && open.status <= 999, "a status out of range", input);
    check(open.body.size() <= kLimit, "a body over the limit", input);
    check(open.consumed <= input.size(), "more taken than given", input);
    check(same(open, closed), "the connection's end changed a whole reply", input);
    const std::string longer = std::string(input) + "HTTP/1.1 200 OK\r\n";
    check(same(read_http_reply(longer, method, false, kLimit), open),
          "what follows a reply changed it", input);
  }
  return 0;
}
