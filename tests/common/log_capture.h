// Reading the lines a test made the program log.
#pragma once

#include <algorithm>
#include <string>

#include "log/logqueue.h"
#include "support/strings.h"

namespace mw::testing {

// Takes every line waiting in the process-wide log queue, oldest first.
inline StringList DrainLog() {
  StringList lines;
  TDateTime t;
  std::string text;
  while (logqueue().takelogline(t, text)) lines.push_back(text);
  return lines;
}

inline bool AnyLineContains(const StringList& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

}  // namespace mw::testing
