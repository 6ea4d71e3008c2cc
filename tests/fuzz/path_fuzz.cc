// Fuzz target for path cleaning: strip_extended_path and path_buf_native on
// arbitrary bytes. Besides the sanitizers' checks it compares the result
// with a reference built from ICU: ICU's UTF-8 converter (which, like the
// launcher, substitutes one U+FFFD per maximal ill-formed subpart) and
// ICU's White_Space property.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "paths/path.h"

#ifdef QUORVANE_FUZZ_ICU
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#endif

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "property violated: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

void check(bool ok, const char* what, std::string_view input) {
  if (!ok) fail(what, input);
}

#ifdef QUORVANE_FUZZ_ICU

// UTF-16 -> UTF-8 through ICU, for comparing with the launcher's bytes.
std::string to_utf8(const std::u16string& text) {
  std::string out(text.size() * 3, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
              static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) std::abort();
  out.resize(static_cast<size_t>(len));
  return out;
}

// The input decoded by ICU with U+FFFD substitution, back in UTF-8. Two ICU
// paths are asked, the converter framework and the string function; both
// follow the maximal-subpart practice and must agree with each other.
std::string icu_lossy(std::string_view in) {
  static UConverter* conv = [] {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* c = ucnv_open("UTF-8", &err);
    if (U_FAILURE(err)) std::abort();
    return c;
  }();
  std::u16string a(in.size() + 1, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  ucnv_reset(conv);
  int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(a.data()),
                            static_cast<int32_t>(a.size()), in.data(),
                            static_cast<int32_t>(in.size()), &err);
  if (U_FAILURE(err)) std::abort();
  a.resize(static_cast<size_t>(n));

  std::u16string b(in.size() + 1, u'\0');
  err = U_ZERO_ERROR;
  int32_t m = 0;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(b.data()), static_cast<int32_t>(b.size()),
                       &m, in.data(), static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) std::abort();
  b.resize(static_cast<size_t>(m));
  if (a != b) fail("ICU's converter and u_strFromUTF8WithSub disagree", in);
  return to_utf8(a);
}

bool icu_valid_utf8(std::string_view in) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8(nullptr, 0, &n, in.data(), static_cast<int32_t>(in.size()), &err);
  return err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING ||
         err == U_ZERO_ERROR;
}

// Reference cleaning of well-formed text, decoding code points with ICU and
// testing each with UCHAR_WHITE_SPACE. Returns [begin, end) in `text`.
std::pair<size_t, size_t> icu_clean_range(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t begin = 0, end = len;
  while (begin < end) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, end, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = i;
  }
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  while (begin < end && s[begin] == '"') ++begin;
  while (end > begin && s[end - 1] == '"') --end;
  std::string_view rest = text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
  if (rest.starts_with("\\\\?\\") || rest.starts_with("//?/")) {
    begin += 4;
  } else if (rest.starts_with("/?/")) {
    begin += 3;
  }
  return {static_cast<size_t>(begin), static_cast<size_t>(end)};
}

#endif  // QUORVANE_FUZZ_ICU

// What cleaning may drop from the front: white space, quotes and one
// prefix; from the back only white space and quotes. Checked without ICU,
// so that it holds also where ICU is missing.
void check_is_infix(std::string_view text, std::string_view cleaned, std::string_view input) {
  // The cleaned text must be one piece of the input whose removed tail is
  // nothing but white space and quotes (any non-ASCII byte may belong to a
  // multi-byte space; the ICU reference checks those exactly).
  check(cleaned.size() <= text.size(), "cleaned text is longer than the input", input);
  bool any = false;
  for (size_t pos = text.size() - cleaned.size() + 1; pos-- > 0;) {
    if (text.substr(pos, cleaned.size()) != cleaned) continue;
    std::string_view tail = text.substr(pos + cleaned.size());
    bool removable = true;
    for (unsigned char c : tail)
      if (c != '"' && c != ' ' && (c < 0x09 || c > 0x0D) && c < 0x80) removable = false;
    if (removable) {
      any = true;
      break;
    }
  }
  check(any, "cleaning removed more than white space and quotes at the end", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const quorvane::Path native = quorvane::path_buf_native(input);
  const std::string lossy = quorvane::utf8_lossy(input);
  const bool valid = quorvane::is_valid_utf8(input);

  check(quorvane::is_valid_utf8(native), "path_buf_native gave ill-formed UTF-8", input);
  check(quorvane::is_valid_utf8(lossy), "utf8_lossy gave ill-formed UTF-8", input);
  check(valid == (lossy == input), "utf8_lossy changed well-formed input or kept ill-formed", input);
  if (valid) {
    check(native == quorvane::strip_extended_path(input),
          "path_buf_native differs from strip_extended_path on valid UTF-8", input);
  }
  check(native == quorvane::strip_extended_path(lossy),
        "path_buf_native is not strip_extended_path of the decoded text", input);
  check_is_infix(lossy, native, input);

  // strip_extended_path is only ever given well-formed text by the
  // launcher, but must never step outside its input whatever it gets.
  const quorvane::Path stripped = quorvane::strip_extended_path(input);
  check(input.find(stripped) != std::string_view::npos, "strip_extended_path invented bytes", input);

#ifdef QUORVANE_FUZZ_ICU
  check(valid == icu_valid_utf8(input), "UTF-8 validity differs from ICU's", input);
  check(lossy == icu_lossy(input), "U+FFFD replacement differs from ICU's", input);
  auto [begin, end] = icu_clean_range(lossy);
  check(begin <= end, "reference range inverted", input);
  check(native == std::string_view(lossy).substr(begin, end - begin),
        "cleaning differs from the ICU White_Space reference (or is not the right infix)", input);
#endif
  return 0;
}
