#include "client/http.h"

#include <charconv>
#include <optional>

namespace quorvane::client {
namespace {

// http.client's own limits on a reply's head.
constexpr std::size_t kMaxLine = 65536;
constexpr std::size_t kMaxHeaders = 100;

// ASCII only and independent of the locale, which tolower is not.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Only value is lowered, so token must be given in lower case.
bool has_token(std::string_view value, std::string_view token) {
  std::string text;
  for (char c : value) text += lower(c);
  return text.find(token) != std::string::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The next line of `text` from `at` without its line end; nothing when the
// line is not complete yet.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& at) {
  const std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The position moves only past a complete line and at most to text.size(), so the later
  // subtractions of it from received.size() cannot wrap.
  at = end + 1;
  return line;
}

HttpReply malformed(std::string reason) {
  HttpReply r;
  r.state = HttpReply::kMalformed;
  r.reason = std::move(reason);
  return r;
}

// The length is a view into the received bytes, so a Head must not outlive them.
struct Head {
  int status = 0;
  bool http11 = false;
  std::optional<std::string_view> content_length;  // the first one, as http.client takes it
  bool chunked = false;
  bool connection_close = false;
  bool keep_alive = false;
};

}  // namespace

std::string http_request(std::string_view method, std::string_view target, std::uint16_t port,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  text.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
  // A POST without a body still states "Content-Length: 0"; a GET or HEAD without one leaves the
  // header out.
  if (!body.empty() || (method != "GET" && method != "HEAD"))
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("\r\n").append(body);
  return text;
}

HttpReply read_http_reply(std::string_view received, std::string_view method, bool closed,
                          std::size_t body_limit) {
  std::size_t at = 0;
  Head head;
  // A "100 Continue" and its head are passed over, as http.client does.
  for (;;) {
    const std::size_t start = at;
    const auto line = next_line(received, at);
    if (!line) {
      // An endless line is refused once 65536 bytes have been passed, without waiting for its end.
      if (received.size() - start > kMaxLine) return malformed("the status line is too long");
      return closed ? malformed("the connection closed before a reply") : HttpReply{};
    }
    if (line->size() > kMaxLine) return malformed("the status line is too long");
    if (!line->starts_with("HTTP/1.0 ") && !line->starts_with("HTTP/1.1 "))
      return malformed("the reply does not begin with an HTTP/1.x status line");
    // Starts afresh for each head, so that a length or a "close" from a 100 reply does not leak
    // into the final one.
    head = Head{};
    head.http11 = line->starts_with("HTTP/1.1");
    const std::string_view code = line->substr(9, 3);
    auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), head.status);
    // "HTTP/1.1 200" without a reason is accepted, as is "HTTP/1.1 200 OK". "HTTP/1.1 2000" fails
    // because a digit stands where the space belongs, and "099" because it is below 100.
    if (ec != std::errc() || ptr != code.data() + code.size() || code.size() != 3 ||
        head.status < 100 || (line->size() > 12 && (*line)[12] != ' '))
      return malformed("the status line has no valid status");
    std::size_t count = 0;
    for (;;) {
      const auto header = next_line(received, at);
      if (!header) {
        if (closed) return malformed("the connection closed in the reply's head");
        return HttpReply{};
      }
      if (header->empty()) break;
      if (header->size() > kMaxLine) return malformed("a header line is too long");
      if (++count > kMaxHeaders) return malformed("the reply has too many headers");
      const std::size_t colon = header->find(':');
      // A line without a colon is passed over, though it has already counted towards the limit.
      if (colon == std::string_view::npos) continue;
      const std::string_view name = header->substr(0, colon);
      const std::string_view value = trim(header->substr(colon + 1));
      if (same_word(name, "content-length") && !head.content_length) head.content_length = value;
      if (same_word(name, "transfer-encoding") && has_token(value, "chunked")) head.chunked = true;
      if (same_word(name, "connection")) {
        if (has_token(value, "close")) head.connection_close = true;
        if (has_token(value, "keep-alive")) head.keep_alive = true;
      }
      if (same_word(name, "keep-alive")) head.keep_alive = true;
    }
    if (head.status != 100) break;
  }

  HttpReply reply;
  reply.status = head.status;
  // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless it offers keep-alive. In
  // both, "close" wins.
  reply.keep_open = head.http11 ? !head.connection_close : head.keep_alive && !head.connection_close;
  // Settled before any length is looked at: the answer to a HEAD may state the length of a body
  // that never comes, and waiting for it would not end.
  const bool no_body = method == "HEAD" || head.status == 204 || head.status == 304 ||
                       head.status < 200;
  if (no_body) {
    reply.state = HttpReply::kDone;
    reply.consumed = at;
    return reply;
  }
  // Chunked coding goes before Content-Length, which is then not even parsed.
  if (head.chunked) {
    for (;;) {
      const auto size_line = next_line(received, at);
      if (!size_line) return closed ? malformed("the connection closed in a chunked body") : HttpReply{};
      // Drops a chunk extension: "1A;x=1" leaves "1A", which is 26 bytes.
      std::string_view size_text = trim(size_line->substr(0, size_line->find(';')));
      std::size_t size = 0;
      auto [ptr, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(),
                                       size, 16);
      if (size_text.empty() || ec != std::errc() || ptr != size_text.data() + size_text.size())
        return malformed("a chunk's size does not read");
      // The body never grows beyond body_limit, so the subtraction cannot wrap. With a limit of 10
      // and 8 bytes held, a chunk of 2 fits and one of 3 is refused.
      if (size > body_limit - reply.body.size()) return malformed("the reply's body is too large");
      if (size == 0) {
        // Trailers, up to the empty line.
        for (;;) {
          const auto trailer = next_line(received, at);
          if (!trailer)
            return closed ? malformed("the connection closed in a chunked body") : HttpReply{};
          if (trailer->empty()) break;
        }
        reply.state = HttpReply::kDone;
        reply.consumed = at;
        return reply;
      }
      // Two more bytes are waited for even if the chunk ends in a bare "\n", since at least the
      // line of the closing zero chunk must follow.
      if (received.size() - at < size + 2)
        return closed ? malformed("the connection closed in a chunked body") : HttpReply{};
      reply.body.append(received.substr(at, size));
      at += size;
      if (received.substr(at, 2) == "\r\n") at += 2;
      else if (received.substr(at, 1) == "\n") at += 1;
      else return malformed("a chunk does not end where its size says");
    }
  }
  std::optional<std::size_t> length;
  if (head.content_length) {
    std::size_t value = 0;
    const std::string_view text = *head.content_length;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An empty value, a sign, trailing text or a number too large for size_t is refused rather
    // than read in part.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
      return malformed("the reply's Content-Length does not read");
    length = value;
  }
  if (length) {
    if (*length > body_limit) return malformed("the reply's body is too large");
    if (received.size() - at < *length)
      return closed ? malformed("the connection closed before the whole body came") : HttpReply{};
    reply.body.assign(received.substr(at, *length));
    reply.state = HttpReply::kDone;
    reply.consumed = at + *length;
    return reply;
  }
  // No length: the body runs to the end of the connection.
  if (received.size() - at > body_limit) return malformed("the reply's body is too large");
  // Only the close marks the end of such a body, so until then even bytes that look complete are
  // not handed out.
  if (!closed) return HttpReply{};
  reply.body.assign(received.substr(at));
  reply.keep_open = false;
  reply.state = HttpReply::kDone;
  reply.consumed = received.size();
  return reply;
}

}  // namespace quorvane::client
