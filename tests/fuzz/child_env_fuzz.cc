// Fuzz target for the backend's environment: build_child_env on arbitrary
// environment blocks. The result is compared with a plain model (a map from
// name to entry, filled in block order and then with the settings), which
// gives every property at once: names unique and in byte order, the
// settings present with their values, later duplicates winning, and no
// entry that the filter drops.
//
// Input layout: the first byte chooses whether the sixth setting
// (PLAYWRIGHT_BROWSERS_PATH) is applied, as the launcher does only when the
// directory exists; the rest is split at NUL bytes, the first pieces
// giving the settings' values and the remaining ones the block's entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/child_env.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

constexpr const char* kNames[] = {"QUORVANE_ROOT", "QUORVANE_DATA_DIR", "QUORVANE_TAURI",
                                  "QUORVANE_USE_EMBEDDED", "PYTHONPATH",
                                  "PLAYWRIGHT_BROWSERS_PATH"};

// The name of an entry the filter keeps, or nothing: at least 2 bytes and
// an '=' at or after the second byte; a leading '=' belongs to the name.
bool entry_name(std::string_view entry, std::string_view* name) {
  if (entry.size() < 2) return false;
  size_t eq = entry.find('=', 1);
  if (eq == std::string_view::npos) return false;
  *name = entry.substr(0, eq);
  return true;
}

bool byte_less(std::string_view a, std::string_view b) {
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t setting_count = (data[0] & 1) ? 6 : 5;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\0') {
      pieces.emplace_back(rest, start, i - start);
      start = i + 1;
    }
  }

  // Setting values come first; a value may contain anything but NUL.
  std::vector<quorvane::EnvSetting> settings;
  size_t next = 0;
  for (size_t k = 0; k < setting_count; ++k) {
    std::string_view value = next < pieces.size() ? std::string_view(pieces[next]) : "";
    ++next;
    settings.push_back({kNames[k], value});
  }
  std::vector<const char*> block;
  for (size_t k = next; k < pieces.size(); ++k) block.push_back(pieces[k].c_str());
  block.push_back(nullptr);

  const quorvane::ChildEnv env = quorvane::build_child_env(block.data(), settings);

  // The model: name -> (entry text, pointer into the block or nullptr for a
  // setting), later entries replacing earlier ones.
  struct Want {
    std::string text;
    const char* origin;
  };
  std::map<std::string, Want, decltype(&byte_less)> model(&byte_less);
  for (size_t k = 0; k + 1 < block.size(); ++k) {
    std::string_view name;
    if (entry_name(block[k], &name)) model.insert_or_assign(std::string(name), Want{block[k], block[k]});
  }
  for (const auto& s : settings) {
    std::string text(s.name);
    text += '=';
    text += s.value;
    model.insert_or_assign(std::string(s.name), Want{text, nullptr});
  }

  check(!env.entries.empty() && env.entries.back() == nullptr, "list not ended by a null pointer");
  check(env.entries.size() == model.size() + 1, "entry count differs from the model");
  std::string_view previous;
  size_t k = 0;
  for (const auto& [name, want] : model) {
    const char* got = env.entries[k];
    check(got != nullptr, "null pointer inside the list");
    std::string_view got_name;
    check(entry_name(got, &got_name), "an entry the filter rejects");
    check(k == 0 || byte_less(previous, got_name), "names not unique or not in byte order");
    check(got_name == name, "names differ from the model");
    check(want.text == got, "entry differs from the last one given for its name");
    // Inherited entries are passed on in place, not copied.
    if (want.origin != nullptr) check(got == want.origin, "inherited entry not the block's own");
    previous = got_name;
    ++k;
  }
  for (const auto& s : settings) {
    bool found = false;
    for (const char* e : env.entries) {
      if (e == nullptr) break;
      std::string_view text(e);
      if (text.size() > s.name.size() && text.starts_with(s.name) && text[s.name.size()] == '=') {
        check(text.substr(s.name.size() + 1) == s.value, "setting present with another value");
        found = true;
      }
    }
    check(found, "setting missing");
  }
  return 0;
}
