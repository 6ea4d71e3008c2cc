// Fuzz target for backend.json's parser, the first thing the client reads
// of what another process wrote. Besides the sanitizers' checks: a refusal
// gives one of the known reasons; an accepted file names a usable pid, port
// and token, and the same values written out plainly read back the same;
// white space around the document changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "client/announcement.h"

namespace {

using quorvane::client::Announcement;
using quorvane::client::parse_announcement;
using quorvane::client::Refusal;

// Aborting is what makes the fuzzer record the input as a failure. The input's length is printed
// rather than its bytes, which may be unprintable.
[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "property violated: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

void check(bool ok, const char* what, std::string_view input) {
  if (!ok) fail(what, input);
}

// Reasons are matched word for word, so a changed or added message in the parser has to be
// mirrored here or the target aborts.
bool known_reason(const std::string& reason) {
  static const char* const kFixed[] = {
      "backend.json is not JSON",
      "backend.json is not a JSON object",
      "backend.json's contract version is not a number",
      "backend.json names no valid pid",
      "backend.json names no valid port",
      "backend.json holds no valid token",
  };
  for (const char* fixed : kFixed)
    if (reason == fixed) return true;
  // The version number in the middle varies, so this reason is recognised by its two ends and
  // whatever stands between them is not examined.
  return reason.starts_with("backend.json is of contract version ") &&
         reason.ends_with(", which has no proof of the token before the token is sent; "
                          "refusing to send it (a backend of contract version 2 or later is "
                          "needed)");
}

bool same(const std::variant<Announcement, Refusal>& a,
          const std::variant<Announcement, Refusal>& b) {
  // Once the alternatives are known to match, std::get on b cannot throw. Two refusals are equal
  // only when their reasons are.
  if (a.index() != b.index()) return false;
  if (const auto* r = std::get_if<Refusal>(&a)) return r->reason == std::get<Refusal>(b).reason;
  const auto& x = std::get<Announcement>(a);
  const auto& y = std::get<Announcement>(b);
  return x.contract == y.contract && x.pid == y.pid && x.port == y.port && x.token == y.token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto result = parse_announcement(input);
  if (const auto* refusal = std::get_if<Refusal>(&result)) {
    check(known_reason(refusal->reason), "a refusal with an unknown reason", input);
  } else {
    const auto& a = std::get<Announcement>(result);
    check(a.contract >= 2, "a contract version below 2 accepted", input);
    check(a.pid > 0 && a.port > 0, "no pid or port accepted", input);
    // This has to come before the document is rebuilt below: a token of hex digits alone can stand
    // between quotes without escaping.
    check(a.token.size() == 64 &&
              a.token.find_first_not_of("0123456789abcdef") == std::string::npos,
          "a token accepted that is not 64 lowercase hex digits", input);
    // For contract 2, pid 7 and port 80 this gives {"contract": 2, "pid": 7, "port": 80, "token":
    // "..."}, however the input spelled or ordered them.
    const std::string plain = "{\"contract\": " + std::to_string(a.contract) +
                              ", \"pid\": " + std::to_string(a.pid) + ", \"port\": " +
                              std::to_string(a.port) + ", \"token\": \"" + a.token + "\"}";
    check(same(parse_announcement(plain), result), "the values written plainly read otherwise",
          input);
  }
  // Runs for refusals too, so a rejected input must be rejected for the same reason once padded.
  // The four characters in front are all the white space JSON allows.
  check(same(parse_announcement(" \t\r\n" + std::string(input) + "\n"), result),
        "white space around the document changed the outcome", input);
  return 0;
}
