// Root aliases: lookup by alias name, the prefix rule that rewrites a document
// path, and the table operations over the shared alias table.
#include "aliases/rootalias.h"

namespace mw {

// Matches root aliases to document paths and forwards the table operations to the shared alias
// table. RootAliasName drops every "/" and "\", so "/docs/" and "docs" share the name "docs".
// by_name_ maps each name to the first entry that has it and is rebuilt in full by
// KeysChangedLocked after every key change. FindLocked passes the query through the same name
// function before looking it up. resolverootalias does not use that map: it scans Item in order
// for an alias that begins the document, ignoring case, and cuts it off. With alias "/docs",
// "/docs/a.html" becomes "/a.html", "/docs" becomes "/", and "/docsx" becomes "/x". rootaliases()
// returns one function-local static table.
std::string RootAliasName(std::string_view alias) {
  std::string name;
  name.reserve(alias.size());
  for (char c : alias) {
    if (c != '/' && c != '\\') name += c;
  }
  return name;
}

int TRootAliasRecord::FindLocked(std::string_view name) const {
  auto found = by_name_.find(RootAliasName(name));
  return found == by_name_.end() ? -1 : found->second;
}

void TRootAliasRecord::KeysChangedLocked() {
  by_name_.clear();
  for (size_t i = 0; i < Item.size(); ++i) {
    by_name_.emplace(RootAliasName(Item[i].alias), static_cast<int>(i));  // first one wins
  }
}

bool TRootAliasRecord::loadrootaliases(const std::string& folder) {
  return Load(folder, kRootAliasFileName);
}

bool TRootAliasRecord::saverootaliases(const std::string& folder) {
  return Save(folder, kRootAliasFileName);
}

int TRootAliasRecord::findrootalias(std::string_view name) const { return Find(name); }

bool TRootAliasRecord::resolverootalias(std::string& document, std::string& root,
                                        std::string& name) const {
  std::lock_guard<std::mutex> g(Lock);
  for (const trootaliasdata& e : Item) {
    const size_t length = e.alias.size();
    if (length == 0 || document.size() < length) continue;
    if (!SameTextNordic(std::string_view(document).substr(0, length), e.alias, true)) continue;
    // The rest keeps (or gets) a leading "/"; nothing left becomes "/".
    std::string rest;
    rest.reserve(document.size() - length + 1);
    if (document.size() == length || document[length] != '/') rest.push_back('/');
    rest.append(document, length, std::string::npos);
    document = std::move(rest);
    root = e.root;
    name = RootAliasName(e.alias);
    return true;
  }
  name.clear();
  return false;
}

bool TRootAliasRecord::addrootalias(std::string_view alias, std::string_view root) {
  return Add(alias, root);
}

bool TRootAliasRecord::deleterootalias(std::string_view alias) { return Delete(alias); }

bool TRootAliasRecord::modifyrootalias(int index, std::string_view alias, std::string_view root) {
  return Modify(index, alias, root);
}

bool TRootAliasRecord::getrootalias(int index, std::string& alias, std::string& root) const {
  return Get(index, alias, root);
}

void TRootAliasRecord::resetrootstatistics(std::string_view name) { ResetStatistics(name); }

void TRootAliasRecord::countrootconnection(std::string_view name) { CountConnection(name); }

void TRootAliasRecord::countrootsession(std::string_view name) { CountSession(name); }

void TRootAliasRecord::countrootbytes(std::string_view name, int64_t n) { CountBytes(name, n); }

double TRootAliasRecord::rootfigure(std::string_view name, AliasCounter counter,
                                    AliasPeriod period) const {
  return Figure(name, counter, period);
}

TDateTime TRootAliasRecord::rootchanged() const { return ChangedTime(); }

void TRootAliasRecord::describerootaliases(StringList& list) const { Describe(list); }

TRootAliasRecord& rootaliases() {
  static TRootAliasRecord instance;
  return instance;
}

}  // namespace mw
