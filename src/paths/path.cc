#include "paths/path.h"

#include <cstdint>

namespace quorvane {

Path join_path(std::string_view base, std::string_view name) {
  Path out;
  out.reserve(base.size() + 1 + name.size());
  out.append(base);
  if (!base.empty() && base.back() != '/') out += '/';
  out.append(name);
  return out;
}

namespace {

// Length of the well-formed sequence starting at `s[i]`, or, when it is
// ill-formed, minus the length of its maximal subpart (at least 1).
int utf8_sequence(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  int need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const uint8_t b = byte(i + k);
    const bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return need + 1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The Unicode White_Space property.
constexpr bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a well-formed sequence of 1 to 4 bytes.
uint32_t code_point(std::string_view seq) {
  static constexpr uint8_t kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
  uint32_t c = static_cast<uint8_t>(seq[0]) & kLeadBits[seq.size() - 1];
  for (size_t k = 1; k < seq.size(); ++k) c = c << 6 | (static_cast<uint8_t>(seq[k]) & 0x3F);
  return c;
}

// Byte length of the White_Space character that `s` starts with, or 0.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const int n = utf8_sequence(s, 0);
  if (n <= 0) return 0;
  const auto len = static_cast<size_t>(n);
  return is_white_space(code_point(s.substr(0, len))) ? len : 0;
}

// The same at the end, trying each length a White_Space character can have.
size_t trailing_space(std::string_view s) {
  for (size_t len : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() >= len && leading_space(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    int n = utf8_sequence(bytes, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

Path strip_extended_path(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  if (text.starts_with("\\\\?\\") || text.starts_with("//?/")) {
    text.remove_prefix(4);
  } else if (text.starts_with("/?/")) {
    text.remove_prefix(3);
  }
  return Path(text);
}

Path path_buf_native(std::string_view path) {
  if (is_valid_utf8(path)) return strip_extended_path(path);
  return strip_extended_path(utf8_lossy(path));
}

}  // namespace quorvane
