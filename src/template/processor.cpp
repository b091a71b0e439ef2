// replacedocument: the passes, the fixed order of the 71 tag steps with their group
// conditions, and the replacement that keeps the page within its size bound.
#include "template/processor.h"

#include "accounts/httpdata.h"
#include "config/settings.h"
#include "log/logqueue.h"

namespace mw {

TagProcessor::TagProcessor(std::string& page, const ReplaceContext& ctx) : page_(page), ctx_(ctx) {
  scheme_ = (ctx.context != nullptr && ctx.context->IsTls) ? "HTTPS" : "HTTP";
  const std::string host = ctx.request != nullptr ? ctx.request->Host : std::string();
  log_prefix_ = RequestLogPrefix(scheme_, host, ctx.peer, ctx.user);
}

void TagProcessor::Run() {
  if (page_.size() > kMaxReplacedPageBytes) throw TagPageTooLarge();
  presence_.ScanAll(page_);
  for (int pass = 0; pass < kMaxTagPasses && page_.find("||") != std::string::npos; ++pass) {
    RunPass();
  }
}

bool TagProcessor::Holds(TagId id) { return presence_.Confirm(page_, id); }

bool TagProcessor::Locate(std::string_view tag_text, std::vector<size_t>& positions) const {
  positions = presence_.FindUses(page_, tag_text);
  // Present means present in this letter case; such a use is among the matches.
  for (const size_t at : positions) {
    if (page_.compare(at, tag_text.size(), tag_text) == 0) return true;
  }
  return false;
}

void TagProcessor::ReplaceLocated(std::string_view tag_text, const std::vector<size_t>& positions,
                                  std::string_view value) {
  if (value == tag_text || positions.empty()) return;
  if (value.size() > tag_text.size()) {
    const size_t growth = value.size() - tag_text.size();
    const size_t room =
        page_.size() < kMaxReplacedPageBytes ? kMaxReplacedPageBytes - page_.size() : 0;
    if (growth > room / positions.size()) throw TagPageTooLarge();
  }
  ReplaceAtPositions(page_, positions, tag_text.size(), value, &sites_);
  presence_.Replaced(page_, positions, tag_text.size(), value.size(), sites_);
}

void TagProcessor::Replace(std::string_view tag_text, std::string_view value) {
  if (tag_text.empty()) return;
  std::vector<size_t> positions;
  if (Locate(tag_text, positions)) ReplaceLocated(tag_text, positions, value);
}

void TagProcessor::Log(std::string_view message) const {
  std::string line = log_prefix_;
  line.append(message);
  addlogline(line);
}

TDateTime TagProcessor::CurrentTime() const { return ctx_.now ? ctx_.now() : Now(); }

bool TagProcessor::PathAllowed(const std::string& path) const {
  return !ctx_.path_allowed || ctx_.path_allowed(path);
}

void TagProcessor::RunPass() {
  using Arg = const std::string&;
  const TIdHTTPRequestInfo* request = ctx_.request;
  const TIdHTTPResponseInfo* response = ctx_.response;

  // Steps 1 to 4.
  LoopStep(kTagLoadContent, [this](Arg a) { return LoadContentValue(a); });
  LoopStep(kTagLastChanged, [this](Arg a) { return LastChangedValue(a); });
  if (Holds(kTagEscape)) LoopStep(kTagEscape, [this](Arg a) { return EscapeValue(a); });
  if (Holds(kTagUnescape)) LoopStep(kTagUnescape, [this](Arg a) { return UnescapeValue(a); });

  // Steps 5 and 6: only for a member with the file-tag right. The right is asked for
  // once per pass, and only when one of the two tags is in the page.
  int file_tags_allowed = -1;
  auto allowed = [&] {
    if (file_tags_allowed < 0) {
      file_tags_allowed = httpdata().memberallowfiletags(ctx_.user, ctx_.password) ? 1 : 0;
    }
    return file_tags_allowed == 1;
  };
  if (Holds(kTagDelete) && allowed()) {
    LoopStep(kTagDelete, [this](Arg a) { return DeleteValue(a); });
  }
  if (Holds(kTagRename) && allowed()) {
    LoopStep(kTagRename, [this](Arg a) { return RenameValue(a); });
  }

  // Steps 7 to 10.
  if (Holds(kMarkFile)) {
    LoopStep(kTagFileSize, [this](Arg a) { return FileSizeValue(a); });
    LoopStep(kTagFileRev, [this](Arg a) { return FileRevValue(a); });
    LoopStep(kTagFileDate, [this](Arg a) { return FileDateValue(a); });
    LoopStep(kTagFileLineCount, [this](Arg a) { return FileLineCountValue(a); });
  }

  // Steps 11 to 17.
  PlainStep(kTagMemoryUsage, [] { return std::to_string(ResidentSetBytes()); });
  PlainStep(kTagBuild, [] { return std::to_string(settings().getbuild()); });
  PlainStep(kTagServer, [this] { return ctx_.server_text; });
  ServerStatSteps();
  PlainStep(kTagDocument, [this] { return ClientText(ctx_.display_name); });
  PlainStep(kTagMimeType,
            [response] { return response != nullptr ? response->ContentType : std::string(); });

  // Steps 18 to 25.
  ServerCounterSteps();

  // Steps 26 to 38.
  PlainStep(kTagTime, [this] { return LongTimeText(CurrentTime()); });
  PlainStep(kTagDate, [this] { return ShortDateText(CurrentTime()); });
  PlainStep(kTagUser, [this] { return ClientText(ctx_.user); });
  PlainStep(kTagPassword, [this] { return ClientText(ctx_.password); });
  PlainStep(kTagIp, [this] { return ctx_.peer; });
  PlainStep(kTagPort, [this] {
    return std::to_string(ctx_.context != nullptr ? ctx_.context->PeerPort : 0);
  });
  PlainStep(kTagSecure, [this] { return std::string(scheme_ == "HTTPS" ? "True" : "False"); });
  PlainStep(kTagAgent, [request] {
    return request != nullptr ? ClientText(request->UserAgent) : std::string();
  });
  PlainStep(kTagReferer, [request] {
    return request != nullptr ? ClientText(request->Referer) : std::string();
  });
  PlainStep(kTagAcceptLang, [request] {
    return request != nullptr ? ClientText(request->AcceptLanguage) : std::string();
  });
  PlainStep(kTagUnparsedPar, [request] {
    return request != nullptr ? ClientText(request->UnparsedParams) : std::string();
  });
  PlainStep(kTagRequestHead, [this] { return ClientText(RequestHeaderText()); });
  PlainStep(kTagRespHead, [this] { return ResponseHeaderText(); });

  // Step 39: the check records this request on the member, so it runs exactly when
  // the page holds the tag.
  if (Holds(kTagIsMember)) Replace(TagName(kTagIsMember), CheckMember() ? "TRUE" : "FALSE");

  // Steps 40 to 44.
  MonitorSteps();
  BDownAvgStep();

  // Steps 45 and 46.
  if (Holds(kMarkDir)) {
    LoopStep(kTagDirList, [this](Arg a) { return DirListValue(a); });
    LoopStep(kTagDirSize, [this](Arg a) { return DirSizeValue(a); });
  }

  // Steps 47 to 64.
  HostSteps();
  RootSteps();

  // Steps 65 to 71.
  LoopStep(kTagSum, [this](Arg a) { return SumValue(a); });
  if (Holds(kMarkIf)) {
    LoopStep(kTagIfMember, [this](Arg a) { return IfMemberValue(a); });
    LoopStep(kTagIfAnonymous, [this](Arg a) { return IfAnonymousValue(a); });
    LoopStep(kTagIfDocument, [this](Arg a) { return IfDocumentValue(a); });
    LoopStep(kTagIfToday, [this](Arg a) { return IfAgeValue(a, 1.0); });
    LoopStep(kTagIfTwoDays, [this](Arg a) { return IfAgeValue(a, 2.0); });
    LoopStep(kTagIfWeek, [this](Arg a) { return IfAgeValue(a, 7.0); });
  }
}

void replacedocument(std::string& page, const ReplaceContext& ctx) {
  // A page without "||" costs this one search.
  if (page.find("||") == std::string::npos) return;
  TagProcessor processor(page, ctx);
  processor.Run();
}

}  // namespace mw
