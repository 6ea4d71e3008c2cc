// client/: the application's side, a library that finds, verifies, calls
// and stops the backend.
// backend.json, the backend's announcement: what may be trusted of the
// directory and the file (from their stat), and what the file says. Every
// refusal comes with the reason the Python client gives for it. Pure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane::client {

// The first version of backend.json whose backend gives the proof.
inline constexpr std::int64_t kProofContract = 2;
// backend.json is a few dozen bytes; anything much larger is not one.
inline constexpr std::size_t kAnnouncementLimit = 4096;

struct Announcement {
  std::int64_t contract = 0;  // a larger version than fits reads as INT64_MAX
  pid_t pid = 0;
  std::uint16_t port = 0;
  std::string token;  // 64 lowercase hex digits
};

struct Refusal {
  std::string reason;
};

// Why the .run directory (its lstat or fstat through O_NOFOLLOW) cannot be
// trusted by user `uid`, or nothing.
std::optional<std::string> check_run_dir(const struct stat& st, uid_t uid);

// Why backend.json (its fstat through O_NOFOLLOW) cannot be trusted by user
// `uid`, or nothing.
std::optional<std::string> check_announcement_file(const struct stat& st, uid_t uid);

// The content of backend.json, or the refusal with its reason.
std::variant<Announcement, Refusal> parse_announcement(std::string_view data);

}  // namespace quorvane::client
