#include "launcher/child_env.h"

#include <algorithm>
#include <cstring>

namespace quorvane {

namespace {

struct Entry {
  std::string_view name;
  const char* text;  // the whole NAME=VALUE entry
};

}  // namespace

ChildEnv build_child_env(const char* const* block,
                         std::span<const EnvSetting> settings) {
  ChildEnv env;
  std::vector<Entry> all;
  size_t count = 0;
  while (block != nullptr && block[count] != nullptr) ++count;
  all.reserve(count + settings.size());

  for (size_t i = 0; i < count; ++i) {
    std::string_view text(block[i]);
    if (text.size() < 2) continue;
    size_t eq = text.find('=', 1);
    if (eq == std::string_view::npos) continue;
    all.push_back({text.substr(0, eq), block[i]});
  }

  // Reserved up front: the entries keep pointers into these strings.
  env.owned.reserve(settings.size());
  for (const EnvSetting& s : settings) {
    std::string& text = env.owned.emplace_back();
    text.reserve(s.name.size() + 1 + s.value.size());
    text.append(s.name).append(1, '=').append(s.value);
    all.push_back({s.name, text.c_str()});
  }

  // Stable, so that among equal names the last one given stays last.
  std::stable_sort(all.begin(), all.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });

  env.entries.reserve(all.size() + 1);
  for (size_t i = 0; i < all.size(); ++i) {
    if (i + 1 < all.size() && all[i + 1].name == all[i].name) continue;
    env.entries.push_back(all[i].text);
  }
  env.entries.push_back(nullptr);
  return env;
}

}  // namespace quorvane
