/*
 * Tests the text side of an HTTP/1.x client, with no socket opened. http_request builds the full
 * text of a request, and read_http_reply parses whatever bytes have arrived so far, given the
 * request method, whether the peer has closed and a limit on the body. The parser is handed the
 * whole buffer on each call, and its state says whether the reply is complete, needs more bytes or
 * is malformed. A table pins these outcomes, and a second test cuts complete replies at every
 * offset and appends the start of another to check the consumed count.
 */
#include "client/http.h"

#include <gtest/gtest.h>

namespace quorvane::client {
namespace {

// The table probes just past this limit. A Content-Length of 65 is malformed before a body byte
// has arrived, and so are chunks of hex 40, which is 64, and 1, which add up to 65.
constexpr std::size_t kLimit = 64;

TEST(HttpRequest, SaysTheHostAndALengthWhereABodyMayBe) {
  EXPECT_EQ(http_request("GET", "/health?nonce=abc", 40181, {}, ""),
            "GET /health?nonce=abc HTTP/1.1\r\nHost: 127.0.0.1:40181\r\n\r\n");
  // A POST states a length of 0 even with nothing to send, while the GET above leaves the header
  // out. The caller's headers go between Host and Content-Length, and since the whole text is
  // compared, a change of order fails here.
  EXPECT_EQ(http_request("POST", "/shutdown", 80, {{"Authorization", "Bearer t"}}, ""),
            "POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1:80\r\nAuthorization: Bearer t\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(http_request("PUT", "/n", 80, {{"Content-Type", "application/json"}}, "{}"),
            "PUT /n HTTP/1.1\r\nHost: 127.0.0.1:80\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}");
}

TEST(ReadHttpReply, ReadsWhatHttpClientReads) {
  const struct {
    const char* what;
    std::string received;
    // The parser has to know what was asked, because a reply to HEAD may state a length of 5 and
    // still end with its head.
    const char* method;
    // Whether the peer has closed its end. That completes a reply without a length, whose body
    // runs to the end of the connection, but makes one cut off in its head or in a counted body
    // malformed instead of unfinished.
    bool closed;
    HttpReply::State state;
    int status;
    // The body with its framing removed. In the chunked row, 3;x=y announces the 3 bytes abc, A is
    // hexadecimal for the 10 digits, and 0 ends the chunks, so 13 bytes remain and the trailer T
    // is not among them.
    std::string body;
    // Whether the connection can carry another request. HTTP/1.1 says yes unless the reply has
    // Connection: close, HTTP/1.0 needs Keep-Alive, and a body that ran to the end of the
    // connection rules it out.
    bool keep_open;
  } cases[] = {
      {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "GET", false,
       HttpReply::kDone, 200, "hello", true},
      {"header names in any case, the first length", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: 2\r\n"
       "Content-Length: 9\r\n\r\nhi", "GET", false, HttpReply::kDone, 200, "hi", true},
      {"connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "GET", false, HttpReply::kDone, 200, "", false},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", false,
       HttpReply::kDone, 200, "", false},
      {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0"
       "\r\n\r\n", "GET", false, HttpReply::kDone, 200, "", true},
      {"chunked, with an extension and a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n", "GET", false,
       HttpReply::kDone, 200, "abc0123456789", true},
      {"no length: to the end", "HTTP/1.1 404 Not Found\r\n\r\ngone", "GET", true,
       HttpReply::kDone, 404, "gone", false},
      {"no length, still open", "HTTP/1.1 200 OK\r\n\r\npart", "GET", false,
       HttpReply::kNeedMore, 0, "", false},
      {"100 Continue passed over", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 No\r\n"
       "Content-Length: 1\r\n\r\nx", "POST", false, HttpReply::kDone, 401, "x", true},
      {"no body for HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HEAD", false,
       HttpReply::kDone, 200, "", true},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", "POST", false, HttpReply::kDone,
       204, "", true},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 1\n\nx", "GET", false,
       HttpReply::kDone, 200, "x", true},
      {"closed in the head", "HTTP/1.1 200 OK\r\nContent-Le", "GET", true,
       HttpReply::kMalformed, 0, "", false},
      {"closed in the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "GET", true,
       HttpReply::kMalformed, 0, "", false},
      {"nothing, closed", "", "GET", true, HttpReply::kMalformed, 0, "", false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "GET", false, HttpReply::kMalformed, 0, "", false},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", "GET", false, HttpReply::kMalformed, 0, "", false},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", "GET", false,
       HttpReply::kMalformed, 0, "", false},
      {"a status below 100", "HTTP/1.1 099 Odd\r\n\r\n", "GET", false, HttpReply::kMalformed,
       0, "", false},
      {"a length that does not read", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", "GET",
       false, HttpReply::kMalformed, 0, "", false},
      {"a body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", "GET", false,
       HttpReply::kMalformed, 0, "", false},
      {"chunks over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "40\r\n" + std::string(64, 'a') + "\r\n1\r\n", "GET", false, HttpReply::kMalformed, 0,
       "", false},
      {"a chunk size that does not read", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
       "\r\nzz\r\n", "GET", false, HttpReply::kMalformed, 0, "", false},
      {"a chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nab\r\n0\r\n\r\n", "GET", false, HttpReply::kMalformed, 0, "", false},
  };
  for (const auto& c : cases) {
    const HttpReply r = read_http_reply(c.received, c.method, c.closed, kLimit);
    EXPECT_EQ(r.state, c.state) << c.what << ": " << r.reason;
    // Rows that end in kNeedMore or kMalformed hold 0, an empty body and false as fillers, so for
    // them the state alone is pinned.
    if (r.state != HttpReply::kDone) continue;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(r.keep_open, c.keep_open) << c.what;
  }
}

// Whatever a read ends with, a reply cut short waits for more, and what
// follows a complete one is left for the next.
TEST(ReadHttpReply, WaitsForTheWholeReplyAndTakesNoMore) {
  // Three ways for a reply to end while the connection stays open: a counted body, a last chunk
  // with its trailer, and a status without a body, here behind a 100 Continue.
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
  };
  for (const auto& whole : replies) {
    // Starts with the empty prefix and stops one byte short of the whole. In the third reply one
    // cut falls right after the 100 Continue head, which is complete in itself but must not pass
    // for the final reply.
    for (std::size_t cut = 0; cut < whole.size(); ++cut)
      EXPECT_EQ(read_http_reply(whole.substr(0, cut), "GET", false, kLimit).state,
                HttpReply::kNeedMore)
          << whole << " cut at " << cut;
    const HttpReply r = read_http_reply(whole + "HTTP/1.1 200", "GET", false, kLimit);
    EXPECT_EQ(r.state, HttpReply::kDone) << whole;
    // The count covers the 100 Continue head too and stops before the appended text, so a caller
    // can drop that many bytes and parse the next reply from there.
    EXPECT_EQ(r.consumed, whole.size()) << whole;
  }
}

}  // namespace
}  // namespace quorvane::client
