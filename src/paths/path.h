// paths/: path text (joining, cleaning, UTF-8) and finding the interpreter.
// Paths as the launcher sees them: owned byte strings, joined one fixed
// relative name at a time, cleaned of the decorations that installers and
// shells put around paths they hand over in the environment.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

using Path = std::string;

// `name` alone when `base` is empty, `base` + `name` when `base` ends in '/',
// otherwise `base` + '/' + `name`. Nothing else is normalised.
Path join_path(std::string_view base, std::string_view name);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subpart with
// one U+FFFD. Well-formed input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode White_Space from both ends, then double quotes from both
// ends, then drops one leading extended-length prefix (`\\?\`, `//?/` or
// `/?/`).
Path strip_extended_path(std::string_view text);

// Any bytes to a cleaned, valid UTF-8 path: utf8_lossy, then
// strip_extended_path.
Path path_buf_native(std::string_view path);

}  // namespace quorvane
