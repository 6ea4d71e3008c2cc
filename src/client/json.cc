/*
 * Reads one JSON text in a single left-to-right pass and keeps the members of a top-level object.
 * parse_json checks the encoding, then hands the bytes to a Reader, whose document() skips leading
 * space, reads one value and demands that nothing but space follows. value() picks the reader by
 * the first character, and array() and object() call it again for what they hold. A false from one
 * of them goes straight up and ends the parse, so what was filled in by then is of no use.
 */
#include "client/json.h"

#include "paths/path.h"

namespace quorvane::client {
namespace {

// Python's limit is its recursion limit (about 1000); a backend.json that
// nests at all is not one, so a lower bound costs nothing.
constexpr int kMaxDepth = 256;

// Writes one code point in one to four bytes, by its size. 0x20AC takes the three-byte branch:
// 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. The caller replaces surrogates first, since
// this function would encode them as they come.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The methods share the cursor at_, which stays between 0 and text_.size(). peek() reads without a
// check, so more() has to be true first. The text is a view, and its bytes must outlive the
// Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool document(JsonDocument& doc) {
    skip_space();
    JsonValue top;
    if (!value(top, 0, &doc.members)) return false;
    doc.kind = top.kind;
    if (top.kind != JsonValue::kObject) doc.members.clear();
    skip_space();
    return at_ == text_.size();
  }

 private:
  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }
  bool take(std::string_view word) {
    // substr() cuts at the end of the text, so a word that is only partly there compares unequal
    // and the cursor stays put.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool digit() const { return more() && peek() >= '0' && peek() <= '9'; }

  // `members` is given for the top level only: its object's members are kept.
  bool value(JsonValue& out, int depth,
             std::vector<std::pair<std::string, JsonValue>>* members = nullptr) {
    if (!more()) return false;
    switch (peek()) {
      case '{':
        out.kind = JsonValue::kObject;
        // The depth grows by one per bracket: the outermost container gets 1, 256 levels are read
        // and the 257th is refused, which bounds the recursion.
        return object(depth + 1, members);
      case '[':
        out.kind = JsonValue::kArray;
        return array(depth + 1);
      case '"':
        out.kind = JsonValue::kString;
        return string(out.text);
      case 'n':
        out.kind = JsonValue::kNull;
        return take("null");
      case 't':
        out.kind = JsonValue::kBool;
        out.text = "true";
        return take("true");
      case 'f':
        out.kind = JsonValue::kBool;
        out.text = "false";
        return take("false");
      case 'N':
        out.kind = JsonValue::kNumber;
        return take("NaN");
      case 'I':
        out.kind = JsonValue::kNumber;
        return take("Infinity");
      default:
        return number(out);
    }
  }

  bool number(JsonValue& out) {
    const std::size_t start = at_;
    if (peek() == '-') {
      ++at_;
      if (take("Infinity")) {
        out.kind = JsonValue::kNumber;
        return true;
      }
    }
    // A lone '-' or a character that starts no value ends here, since value() sends whatever it
    // does not know to number().
    if (!digit()) return false;
    // A leading zero stands alone. In 01 the number ends after the 0, and the 1 left over makes
    // the caller refuse the text.
    if (peek() == '0') {
      ++at_;
    } else {
      while (digit()) ++at_;
    }
    std::string_view integer = text_.substr(start, at_ - start);
    bool fraction = false;
    // A '.' or 'e' not followed by digits ends the number there, as in
    // Python's scanner; what follows is then extra data and refused.
    if (more() && peek() == '.' && at_ + 1 < text_.size() && text_[at_ + 1] >= '0' &&
        text_[at_ + 1] <= '9') {
      ++at_;
      while (digit()) ++at_;
      fraction = true;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      // The probe looks past the sign before the cursor moves, so 1e+ leaves at_ on the e and 1e+5
      // is taken whole.
      std::size_t probe = at_ + 1;
      if (probe < text_.size() && (text_[probe] == '+' || text_[probe] == '-')) ++probe;
      if (probe < text_.size() && text_[probe] >= '0' && text_[probe] <= '9') {
        at_ = probe;
        while (digit()) ++at_;
        fraction = true;
      }
    }
    // 12 becomes kInteger with its digits, while 1.0 and 1e2 become kNumber with no text, even
    // though their value is whole.
    if (fraction) {
      out.kind = JsonValue::kNumber;
    } else {
      out.kind = JsonValue::kInteger;
      out.text = integer == "-0" ? "0" : std::string(integer);
    }
    return true;
  }

  bool hex4(unsigned& code) {
    if (text_.size() - at_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9') code |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') code |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') code |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool string(std::string& out) {
    ++at_;  // the opening quote
    while (more()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // Raw control characters are refused. Bytes from 0x80 up pass unchanged, since parse_json
      // has checked the encoding before.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (!more()) return false;
      switch (text_[at_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            const std::size_t back = at_;
            at_ += 2;
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low < 0xE000) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              at_ = back;  // read again on its own
            }
          }
          // A lone surrogate has no UTF-8 form; it stands for itself in
          // Python and matches nothing that is looked for here.
          append_utf8(out, code >= 0xD800 && code < 0xE000 ? 0xFFFD : code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    skip_space();
    if (more() && peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      JsonValue item;
      if (!value(item, depth)) return false;
      skip_space();
      if (!more()) return false;
      const char c = text_[at_++];
      if (c == ']') return true;
      // After a comma the loop needs another value, so [1,] fails when value() meets the bracket.
      if (c != ',') return false;
    }
  }

  bool object(int depth, std::vector<std::pair<std::string, JsonValue>>* members) {
    if (depth > kMaxDepth) return false;
    ++at_;
    skip_space();
    if (more() && peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      if (!more() || peek() != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (!more() || text_[at_++] != ':') return false;
      skip_space();
      JsonValue item;
      if (!value(item, depth)) return false;
      if (members != nullptr) keep(*members, std::move(key), std::move(item));
      skip_space();
      if (!more()) return false;
      const char c = text_[at_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  // A later value takes the place of the earlier one: keys a, b, a leave a first, with its second
  // value, and then b.
  static void keep(std::vector<std::pair<std::string, JsonValue>>& members, std::string key,
                   JsonValue item) {
    for (auto& [name, value] : members) {
      if (name == key) {
        value = std::move(item);
        return;
      }
    }
    members.emplace_back(std::move(key), std::move(item));
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// The pointer leads into members, so it lasts no longer than the document and may dangle once
// members is changed.
const JsonValue* JsonDocument::find(std::string_view key) const {
  for (const auto& [name, value] : members)
    if (name == key) return &value;
  return nullptr;
}

std::optional<JsonDocument> parse_json(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  JsonDocument doc;
  if (!Reader(bytes).document(doc)) return std::nullopt;
  return doc;
}

}  // namespace quorvane::client
