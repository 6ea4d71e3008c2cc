#include "paths/data_dir.h"

namespace quorvane {

std::optional<std::string_view> present_var(const EnvLookup& lookup, const char* name) {
  const char* value = lookup(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

Path resolve_data_dir(const EnvLookup& lookup) {
  if (auto v = present_var(lookup, "QUORVANE_DATA_DIR"))
    return strip_extended_path(*v);
  // The fallbacks are used exactly as given: not cleaned, not required to
  // be absolute.
  if (auto v = present_var(lookup, "XDG_DATA_HOME"))
    return join_path(*v, "quorvane");
  if (auto v = present_var(lookup, "HOME"))
    return join_path(join_path(join_path(*v, ".local"), "share"), "quorvane");
  return Path("quorvane-data");
}

}  // namespace quorvane
