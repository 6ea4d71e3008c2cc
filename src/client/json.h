// client/: the application's side, a library that finds, verifies, calls
// and stops the backend.
// The small JSON reader for what the backend writes: backend.json and the
// proof's answer, both one flat object. It accepts exactly what Python's
// json.loads accepts of UTF-8 bytes (NaN and Infinity included, a repeated
// key's last value winning), so that this library and the Python client
// refuse the same files. Only the top level is kept: nested arrays and
// objects are read through and known by their kind alone. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::client {

struct JsonValue {
  enum Kind { kNull, kBool, kInteger, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  // kInteger: the decimal digits with a '-' for a negative number, as
  // Python prints the int ("-0" reads as "0"); kString: the decoded text
  // as UTF-8, a lone surrogate as U+FFFD; kBool: "true" or "false".
  std::string text;
};

struct JsonDocument {
  JsonValue::Kind kind = JsonValue::kNull;
  // The members of a top-level object, each key once with its last value,
  // in the order of first appearance.
  std::vector<std::pair<std::string, JsonValue>> members;

  const JsonValue* find(std::string_view key) const;
};

// The document in `bytes`, or nothing when Python's json.loads would refuse
// it (or it nests deeper than this reader goes).
std::optional<JsonDocument> parse_json(std::string_view bytes);

}  // namespace quorvane::client
