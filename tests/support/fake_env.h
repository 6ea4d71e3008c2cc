// A fixed environment for the functions that read variables through an
// EnvLookup.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "paths/data_dir.h"

namespace quorvane::testing {

// A fixed environment that also records which names were asked for.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::vector<std::string> asked;

  EnvLookup lookup() {
    return [this](const char* name) -> const char* {
      asked.emplace_back(name);
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

}  // namespace quorvane::testing
