// Root aliases: document-path prefixes mapped to folders, with per-alias traffic
// counters and figures, stored in httprootaliases.lst.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "aliases/aliastable.h"

namespace mw {

inline constexpr const char* kRootAliasFileName = "httprootaliases.lst";

// The name of an alias: the alias text with every "/" and "\" removed.
std::string RootAliasName(std::string_view alias);

class TRootAliasRecord : public AliasTable<trootaliasdata> {
 public:
  // As the domain alias table, for `folder`/httprootaliases.lst.
  bool loadrootaliases(const std::string& folder);
  bool saverootaliases(const std::string& folder);
  // The first entry whose alias name equals the name of `name` exactly, or -1.
  int findrootalias(std::string_view name) const;
  // The first entry (in table order, empty aliases skipped) whose alias begins
  // `document` ignoring case: cuts the alias off `document` (an empty rest becomes
  // "/", a rest without a leading "/" gets one), sets `root` and the alias `name`;
  // true. Otherwise false, `name` empty, `document` and `root` unchanged.
  bool resolverootalias(std::string& document, std::string& root, std::string& name) const;
  // Refused when an entry has the same alias name, or the text holds ";" or a
  // control character.
  bool addrootalias(std::string_view alias, std::string_view root);
  bool deleterootalias(std::string_view alias);
  bool modifyrootalias(int index, std::string_view alias, std::string_view root);
  bool getrootalias(int index, std::string& alias, std::string& root) const;
  void resetrootstatistics(std::string_view name);
  void countrootconnection(std::string_view name);
  void countrootsession(std::string_view name);
  void countrootbytes(std::string_view name, int64_t n);
  double rootfigure(std::string_view name, AliasCounter counter, AliasPeriod period) const;
  TDateTime rootchanged() const;
  // alias||root||sessions per day "0.0"||per week (whole)||per month (whole)||
  void describerootaliases(StringList& list) const;

 protected:
  int FindLocked(std::string_view name) const override;
  void KeysChangedLocked() override;

 private:
  // Alias name -> first entry of that name; rebuilt whenever the aliases change.
  std::unordered_map<std::string, int> by_name_;
};

// The process-wide root alias table.
TRootAliasRecord& rootaliases();

}  // namespace mw
