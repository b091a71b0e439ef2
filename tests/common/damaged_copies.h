// The copies a store keeps of a damaged data file (NAME.damaged-yyyymmdd-hhnnss).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace mw::testing {

// The contents of the kept copies of `name` in `dir`, in name order.
inline std::vector<std::string> DamagedCopies(const TempDir& dir, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string n = e.path().filename().string();
    if (n.rfind(name + ".damaged-", 0) == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> contents;
  for (const std::string& n : names) contents.push_back(dir.read(n));
  return contents;
}

}  // namespace mw::testing
