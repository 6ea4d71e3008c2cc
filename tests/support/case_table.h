// The tables of cases in tests/client_cases/, which the client library's
// tests and the Python client's tests both run: one case a line, columns
// separated by tabs, bytes written with a few escapes.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace quorvane::testing {

// \xNN is a byte, \t a tab, \n a line feed, \r a carriage return and \\ a
// backslash.
inline std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
  }
  return out;
}

// The columns of one line; a trailing tab ends with an empty column.
inline std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> columns;
  std::istringstream in(line);
  for (std::string column; std::getline(in, column, '\t');) columns.push_back(column);
  if (!line.empty() && line.back() == '\t') columns.emplace_back();
  return columns;
}

}  // namespace quorvane::testing
