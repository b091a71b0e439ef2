// Domain aliases: host masks mapped to folders, with per-host traffic counters and
// figures, stored in httpdomainaliases.lst.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "aliases/aliastable.h"

namespace mw {

inline constexpr const char* kDomainAliasFileName = "httpdomainaliases.lst";

class TDomainRecord : public AliasTable<tdomainaliasdata> {
 public:
  // Appends the entries of `folder`/httpdomainaliases.lst; false when the file is
  // missing or a line does not convert (the entries before it stay). A damaged file
  // gives way to its ".bak" copy when that one is sound (logged).
  bool loaddomainaliases(const std::string& folder);
  // Copies the file to ".bak", then replaces it atomically; clears the change mark.
  bool savedomainaliases(const std::string& folder);
  // The first entry whose mask matches `host` (wildcards on both sides, ignoring
  // case), or -1.
  int finddomainalias(std::string_view host) const;
  bool getdomainroot(std::string_view host, std::string& root) const;
  // Refused when the mask matches an existing one either way, or holds ";" or a
  // control character.
  bool adddomainalias(std::string_view host, std::string_view root);
  bool deletedomainalias(std::string_view host);
  bool modifydomainalias(int index, std::string_view host, std::string_view root);
  bool getdomainalias(int index, std::string& host, std::string& root) const;
  void resetdomainstatistics(std::string_view host);
  void countdomainconnection(std::string_view host);
  void countdomainsession(std::string_view host);
  void countdomainbytes(std::string_view host, int64_t n);
  double domainfigure(std::string_view host, AliasCounter counter, AliasPeriod period) const;
  TDateTime domainchanged() const;
  // host||root||sessions per day "0.0"||per week (whole)||per month (whole)||
  void describedomainaliases(StringList& list) const;

 protected:
  int FindLocked(std::string_view host) const override;
  void KeysChangedLocked() override;

 private:
  // Hosts seen recently and the entry they found; emptied when the masks change.
  // Requests ask two or three times per request for the same host.
  static constexpr size_t kFindCacheLimit = 4096;
  static constexpr size_t kCachedHostLimit = 255;
  mutable std::unordered_map<std::string, int> find_cache_;
};

// The process-wide domain alias table.
TDomainRecord& domainaliases();

}  // namespace mw
