// replacedocument: the passes, the fixed order of the 71 tag steps with their group
// conditions, the replacement that keeps the page within its size bound, and the
// client values put in after the last pass.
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
  // Placeholder marks are never part of UTF-8 text; a page that holds such bytes
  // anyway shows them as U+FFFD, so that no text of the author reads as a placeholder.
  if (HoldsValueMark(page_)) {
    ClearValueMarks(page_);
    if (page_.size() > kMaxReplacedPageBytes) throw TagPageTooLarge();
  }
  presence_.ScanAll(page_);
  try {
    for (int pass = 0; pass < kMaxTagPasses && page_.find("||") != std::string::npos; ++pass) {
      RunPass();
    }
  } catch (...) {
    // The page holds what the completed steps produced, without the client values.
    ClientValues::Remove(page_);
    throw;
  }
  // The client values go in after the last pass, where no tag reads them any more.
  if (client_.Empty()) return;
  if (!client_.Insert(page_, kMaxReplacedPageBytes)) {
    ClientValues::Remove(page_);
    throw TagPageTooLarge();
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
  // An argument quoted in a message shows its client values as the page would.
  line.append(HoldsValueMark(message) ? client_.Resolved(message) : std::string(message));
  addlogline(line);
}

TDateTime TagProcessor::CurrentTime() const { return ctx_.now ? ctx_.now() : Now(); }

bool TagProcessor::PathAllowed(const std::string& path) const {
  if (HoldsValueMark(path)) return false;
  return !ctx_.path_allowed || ctx_.path_allowed(path);
}

std::string TagProcessor::KeepApart(std::string shown) {
  std::string placeholder = client_.Add(std::move(shown));
  if (client_.Bytes() > kMaxReplacedPageBytes) throw TagPageTooLarge();
  return placeholder;
}

std::string TagProcessor::Data(const std::string& text) const {
  return HoldsValueMark(text) ? client_.Resolved(text) : text;
}

void TagProcessor::RunPass() {
  using Arg = const std::string&;
  const TIdHTTPRequestInfo* request = ctx_.request;
  const TIdHTTPResponseInfo* response = ctx_.response;

  // Included files and folder dates first, so that the tags they bring run in this
  // pass; then the Base64 converters.
  LoopStep(kTagLoadContent, [this](Arg a) { return LoadContentValue(a); });
  LoopStep(kTagLastChanged, [this](Arg a) { return LastChangedValue(a); });
  if (Holds(kTagEscape)) LoopStep(kTagEscape, [this](Arg a) { return EscapeValue(a); });
  if (Holds(kTagUnescape)) LoopStep(kTagUnescape, [this](Arg a) { return UnescapeValue(a); });

  // Deleting and renaming: only for a member with the file-tag right. The right is
  // asked for once per pass, and only when one of the two tags is in the page.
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

  // File facts, when the page holds "||FILE".
  if (Holds(kMarkFile)) {
    LoopStep(kTagFileSize, [this](Arg a) { return FileSizeValue(a); });
    LoopStep(kTagFileRev, [this](Arg a) { return FileRevValue(a); });
    LoopStep(kTagFileDate, [this](Arg a) { return FileDateValue(a); });
    LoopStep(kTagFileLineCount, [this](Arg a) { return FileLineCountValue(a); });
  }

  // Process, server and document.
  PlainStep(kTagMemoryUsage, [] { return std::to_string(ResidentSetBytes()); });
  PlainStep(kTagBuild, [] { return std::to_string(settings().getbuild()); });
  PlainStep(kTagServer, [this] { return ctx_.server_text; });
  ServerStatSteps();
  PlainStep(kTagDocument,
            [this] { return ClientValue(kTagDocument, [this] { return ctx_.display_name; }); });
  PlainStep(kTagMimeType,
            [response] { return response != nullptr ? response->ContentType : std::string(); });

  ServerCounterSteps();

  // Clock, caller, transport and request headers. Every value the client chose goes
  // in as a placeholder (see ClientValues).
  PlainStep(kTagTime, [this] { return LongTimeText(CurrentTime()); });
  PlainStep(kTagDate, [this] { return ShortDateText(CurrentTime()); });
  PlainStep(kTagUser, [this] { return ClientValue(kTagUser, [this] { return ctx_.user; }); });
  PlainStep(kTagPassword,
            [this] { return ClientValue(kTagPassword, [this] { return ctx_.password; }); });
  PlainStep(kTagIp, [this] { return ctx_.peer; });
  PlainStep(kTagPort, [this] {
    return std::to_string(ctx_.context != nullptr ? ctx_.context->PeerPort : 0);
  });
  PlainStep(kTagSecure, [this] { return std::string(scheme_ == "HTTPS" ? "True" : "False"); });
  // A missing request gives empty values, which need no placeholder.
  auto header = [this, request](TagId id, std::string TIdHTTPRequestInfo::*field) {
    if (request == nullptr) return std::string();
    return ClientValue(id, [request, field] { return request->*field; });
  };
  PlainStep(kTagAgent, [&] { return header(kTagAgent, &TIdHTTPRequestInfo::UserAgent); });
  PlainStep(kTagReferer, [&] { return header(kTagReferer, &TIdHTTPRequestInfo::Referer); });
  PlainStep(kTagAcceptLang,
            [&] { return header(kTagAcceptLang, &TIdHTTPRequestInfo::AcceptLanguage); });
  PlainStep(kTagUnparsedPar,
            [&] { return header(kTagUnparsedPar, &TIdHTTPRequestInfo::UnparsedParams); });
  PlainStep(kTagRequestHead, [this] {
    return ClientValue(kTagRequestHead, [this] { return RequestHeaderText(); });
  });
  PlainStep(kTagRespHead, [this] { return ResponseHeaderText(); });

  // The member check records this request on the member, so it runs exactly when the
  // page holds the tag.
  if (Holds(kTagIsMember)) Replace(TagName(kTagIsMember), CheckMember() ? "TRUE" : "FALSE");

  MonitorSteps();
  BDownAvgStep();

  // Folder listings and sizes, when the page holds "||DIR".
  if (Holds(kMarkDir)) {
    LoopStep(kTagDirList, [this](Arg a) { return DirListValue(a); });
    LoopStep(kTagDirSize, [this](Arg a) { return DirSizeValue(a); });
  }

  HostSteps();
  RootSteps();

  // The adder and the conditionals last: their arguments hold the values of every
  // other tag of this pass.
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
