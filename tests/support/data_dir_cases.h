// The shared table of data-directory cases (tests/client_cases/data_dir.tsv),
// read for the launcher's unit tests and the client library's.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/case_table.h"

namespace quorvane::testing {

struct DataDirCase {
  std::string name;
  std::map<std::string, std::string> vars;  // the variables that are set
  std::string directory;                    // what the backend is given
  std::string outcome;                      // "accepted" or the refusal
};

// The table's cases; an empty list when it cannot be read or a line has not
// six columns (the caller's check of the count then fails).
inline std::vector<DataDirCase> data_dir_cases(const char* path) {
  static const char* const kVars[] = {"QUORVANE_DATA_DIR", "XDG_DATA_HOME", "HOME"};
  std::vector<DataDirCase> cases;
  std::ifstream table(path);
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto columns = split_tabs(line);
    if (columns.size() != 6) return {};
    DataDirCase c{columns[0], {}, unescape(columns[4]), unescape(columns[5])};
    for (int i = 0; i < 3; ++i) {
      if (columns[i + 1] != "(unset)") c.vars[kVars[i]] = unescape(columns[i + 1]);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace quorvane::testing
