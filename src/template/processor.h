// Internal to the template engine: the state of one replacedocument call and the
// value functions of every tag family (request information, files, statistics,
// conditional text), each family in its own source file.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "template/clientvalues.h"
#include "template/replacedocument.h"
#include "template/tagnames.h"
#include "template/tagparser.h"

namespace mw {

// Resident set size of this process in bytes (/proc/self/statm); 0 when unknown.
int64_t ResidentSetBytes();

// Rounds to the nearest integer, a half going to the even neighbour.
double RoundHalfEven(double value);

class TagProcessor {
 public:
  TagProcessor(std::string& page, const ReplaceContext& ctx);
  void Run();

 private:
  // --- Machinery (processor.cpp) ---------------------------------------------------
  void RunPass();
  bool Holds(TagId id);  // the name occurs in the page now (case-sensitive)
  // Finds every use of the tag text (the name ignoring case, the argument exactly);
  // true when one of them has the exact letter case (the presence test of replacetag).
  bool Locate(std::string_view tag_text, std::vector<size_t>& positions) const;
  // Replaces the located uses, keeping the page within its bound.
  void ReplaceLocated(std::string_view tag_text, const std::vector<size_t>& positions,
                      std::string_view value);
  // replacetag on the page.
  void Replace(std::string_view tag_text, std::string_view value);
  template <class ValueFn>
  void PlainStep(TagId id, ValueFn&& value);
  // `value` gets the argument and returns the text that replaces the use.
  template <class ValueFn>
  void LoopStep(TagId id, ValueFn&& value);
  void Log(std::string_view message) const;
  TDateTime CurrentTime() const;
  // Whether a file tag may touch the path: never one that holds a client value (a
  // visitor does not choose which local file a tag reads, changes or lists).
  bool PathAllowed(const std::string& path) const;

  // --- Client values (processor.cpp) -------------------------------------------------
  // Keeps a shown text apart and returns its placeholder. The texts kept for one page
  // count against the page bound too (they could otherwise pile up out of sight, say
  // in listings a false condition drops): beyond it the call ends with TagPageTooLarge.
  std::string KeepApart(std::string shown);
  // The placeholder of a client value, made once per call for each tag that shows one.
  template <class RawFn>
  std::string ClientValue(TagId id, RawFn&& raw);
  // A text that a tag reads as data (a number, a name, a mask, a date, text to encode)
  // with each client value in it written as its shown text. Only the tag's own
  // reading sees that text: the structure of the argument was cut by the author's
  // separators before.
  std::string Data(const std::string& text) const;

  // --- Request, session and server information (info_tags.cpp) ---------------------
  std::string RequestHeaderText() const;
  std::string ResponseHeaderText() const;
  bool CheckMember();  // the member check, recording this request on success

  // --- Files and folders (file_tags.cpp) -------------------------------------------
  std::string LoadContentValue(const std::string& argument);
  std::string LastChangedValue(const std::string& argument);
  std::string DeleteValue(const std::string& argument);
  std::string RenameValue(const std::string& argument);
  std::string FileSizeValue(const std::string& argument);
  std::string FileRevValue(const std::string& argument);
  std::string FileDateValue(const std::string& argument);
  std::string FileLineCountValue(const std::string& argument);
  std::string DirListValue(const std::string& argument);
  std::string DirSizeValue(const std::string& argument);

  // --- Statistics (stat_tags.cpp) --------------------------------------------------
  void ServerStatSteps();     // uptime and online share
  void ServerCounterSteps();  // run and all-time counters
  void MonitorSteps();        // monitored-file figures
  void BDownAvgStep();        // bytes per hour
  void HostSteps();           // domain alias averages
  void RootSteps();           // root alias averages

  // --- Conditional and text tags (text_tags.cpp) -----------------------------------
  std::string EscapeValue(const std::string& argument);
  std::string UnescapeValue(const std::string& argument);
  std::string SumValue(const std::string& argument);
  std::string IfMemberValue(const std::string& argument);
  std::string IfAnonymousValue(const std::string& argument);
  std::string IfDocumentValue(const std::string& argument);
  std::string IfAgeValue(const std::string& argument, double limit_days);

  std::string& page_;
  const ReplaceContext& ctx_;
  TagPresence presence_;
  std::string scheme_;                // "HTTPS" or "HTTP"
  std::string log_prefix_;            // request log prefix
  std::bitset<kTagIdCount> stopped_;  // loop steps that reached kMaxTagLoopUses
  std::vector<size_t> sites_;         // scratch: where the last replacement inserted
  ClientValues client_;               // values put in after the last pass
  std::array<std::string, kTagIdCount> client_marks_;  // placeholder of each client tag
};

}  // namespace mw

// --- Step templates ------------------------------------------------------------------

namespace mw {

template <class ValueFn>
void TagProcessor::PlainStep(TagId id, ValueFn&& value) {
  // A plain value is computed only when its tag is in the page: no plain value has a
  // side effect, and replacetag would find nothing to replace.
  if (!presence_.Maybe(id)) return;
  const std::string_view name = TagName(id);
  std::vector<size_t> positions;
  if (!Locate(name, positions)) {
    presence_.Forget(id);
    return;
  }
  ReplaceLocated(name, positions, value());
}

template <class RawFn>
std::string TagProcessor::ClientValue(TagId id, RawFn&& raw) {
  std::string& mark = client_marks_[static_cast<size_t>(id)];
  if (mark.empty()) {
    const std::string value = raw();
    if (value.empty()) return std::string();  // nothing to keep apart
    mark = KeepApart(ClientText(value));
  }
  return mark;
}

template <class ValueFn>
void TagProcessor::LoopStep(TagId id, ValueFn&& value) {
  if (stopped_[static_cast<size_t>(id)]) return;
  const std::string_view name = TagName(id);
  std::string tag;
  std::string argument;
  int uses = 0;
  while (presence_.Maybe(id)) {
    tag.assign(name);
    if (!extracttag(page_, argument, tag)) {
      if (page_.find(name) == std::string::npos) presence_.Forget(id);
      return;
    }
    if (uses == kMaxTagLoopUses) {
      stopped_.set(static_cast<size_t>(id));
      Log("> Too many uses of " + std::string(name) + ", the rest is left as written");
      return;
    }
    ++uses;
    const std::string replacement = value(argument);
    Replace(tag, replacement);
  }
}

}  // namespace mw
