/*
 * Turns the stat of a directory, the stat of a file and the text of backend.json into either
 * acceptance or a reason in words. Each check runs its tests in a fixed order and gives the first
 * that fails; parse_announcement fills an Announcement only after its last test has passed. It
 * looks at the text alone and knows nothing of owner or mode, so its result is worth no more than
 * the two stat checks made before it on the same file.
 */
#include "client/announcement.h"

#include <charconv>
#include <climits>
#include <cstdio>

#include "client/json.h"

namespace quorvane::client {
namespace {

// The mask drops the file type and keeps the permission, set-id and sticky bits: a st_mode of
// 0100644 reads as "0644".
std::string octal_mode(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string wrong_owner(uid_t owner, uid_t uid) {
  return "it belongs to uid " + std::to_string(owner) + ", not to this user (uid " +
         std::to_string(uid) + ")";
}

// The value of a JSON integer, saturated to the range of int64.
std::int64_t saturated(const std::string& digits) {
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars leaves value untouched when the number does not fit, so the sign picks the end of
  // the range. The range tests of the callers then hold for a number of any length.
  if (ec == std::errc::result_out_of_range) return digits[0] == '-' ? INT64_MIN : INT64_MAX;
  return value;
}

bool whole(const JsonValue* v) { return v != nullptr && v->kind == JsonValue::kInteger; }

bool valid_token(const JsonValue* v) {
  if (v == nullptr || v->kind != JsonValue::kString || v->text.size() != 64) return false;
  for (char c : v->text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<std::string> check_run_dir(const struct stat& st, uid_t uid) {
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != uid) return wrong_owner(st.st_uid, uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "group or others may write to it (mode " + octal_mode(st.st_mode) + ")";
  return std::nullopt;
}

std::optional<std::string> check_announcement_file(const struct stat& st, uid_t uid) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != uid) return wrong_owner(st.st_uid, uid);
  // Equality, not a mask: a stricter 0400 is refused just as 0644 is.
  if ((st.st_mode & 07777) != 0600) return "its mode is " + octal_mode(st.st_mode) + ", not 0600";
  return std::nullopt;
}

std::variant<Announcement, Refusal> parse_announcement(std::string_view data) {
  const std::optional<JsonDocument> doc = parse_json(data);
  if (!doc) return Refusal{"backend.json is not JSON"};
  if (doc->kind != JsonValue::kObject) return Refusal{"backend.json is not a JSON object"};
  const JsonValue* version = doc->find("contract");
  const bool absent = version == nullptr || version->kind == JsonValue::kNull;
  // A missing or null version counts as 1. Versions 0, 1 and negative ones end here too, while 2
  // and a saturated INT64_MAX go on.
  if (absent || (whole(version) && saturated(version->text) < kProofContract)) {
    return Refusal{"backend.json is of contract version " +
                   (absent ? std::string("1 (no \"contract\" field)") : version->text) +
                   ", which has no proof of the token before the token is sent; refusing to "
                   "send it (a backend of contract version " +
                   std::to_string(kProofContract) + " or later is needed)"};
  }
  if (!whole(version)) return Refusal{"backend.json's contract version is not a number"};
  const JsonValue* pid = doc->find("pid");
  const JsonValue* port = doc->find("port");
  const JsonValue* token = doc->find("token");
  // A pid beyond pid_t is no process of this system.
  if (!whole(pid) || saturated(pid->text) <= 0 || saturated(pid->text) > INT_MAX)
    return Refusal{"backend.json names no valid pid"};
  if (!whole(port) || saturated(port->text) <= 0 || saturated(port->text) >= 65536)
    return Refusal{"backend.json names no valid port"};
  if (!valid_token(token)) return Refusal{"backend.json holds no valid token"};
  // The tests above make the casts below lossless: the pid lies in 1 to INT_MAX and the port in 1
  // to 65535.
  Announcement a;
  a.contract = saturated(version->text);
  a.pid = static_cast<pid_t>(saturated(pid->text));
  a.port = static_cast<std::uint16_t>(saturated(port->text));
  a.token = token->text;
  return a;
}

}  // namespace quorvane::client
