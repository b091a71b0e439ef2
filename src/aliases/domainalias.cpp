// Domain aliases: wildcard lookup of the Host header and the table operations
// over the shared alias table.
#include "aliases/domainalias.h"

namespace mw {

// Finds domain aliases for a request's host and forwards every table operation to the shared alias
// table. FindLocked scans Item in order for the first mask that MatchWildcards accepts for the
// host. It remembers the answer in find_cache_, including -1 misses, for hosts of up to 255
// characters. When the cache reaches 4096 hosts it is emptied whole, and KeysChangedLocked empties
// it after any add, delete, modify or load, so a cached index always points into the current Item.
// The cache is mutable and written only while Lock is held, including from const lookups.
// getdomainroot looks up and copies the root under one lock, so the index cannot go stale in
// between. domainaliases() returns one function-local static table.
int TDomainRecord::FindLocked(std::string_view host) const {
  const std::string key(host);
  if (auto cached = find_cache_.find(key); cached != find_cache_.end()) return cached->second;
  int found = -1;
  for (size_t i = 0; i < Item.size(); ++i) {
    if (MatchWildcards(host, Item[i].host, true)) {
      found = static_cast<int>(i);
      break;
    }
  }
  // Host texts come from clients: keep the cache bounded in entries and in size
  // (no real host name is longer than 255 characters).
  if (key.size() <= kCachedHostLimit) {
    if (find_cache_.size() >= kFindCacheLimit) find_cache_.clear();
    find_cache_.emplace(key, found);
  }
  return found;
}

void TDomainRecord::KeysChangedLocked() { find_cache_.clear(); }

bool TDomainRecord::loaddomainaliases(const std::string& folder) {
  return Load(folder, kDomainAliasFileName);
}

bool TDomainRecord::savedomainaliases(const std::string& folder) {
  return Save(folder, kDomainAliasFileName);
}

int TDomainRecord::finddomainalias(std::string_view host) const { return Find(host); }

bool TDomainRecord::getdomainroot(std::string_view host, std::string& root) const {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(host);
  if (i < 0) return false;
  root = Item[static_cast<size_t>(i)].root;
  return true;
}

bool TDomainRecord::adddomainalias(std::string_view host, std::string_view root) {
  return Add(host, root);
}

bool TDomainRecord::deletedomainalias(std::string_view host) { return Delete(host); }

bool TDomainRecord::modifydomainalias(int index, std::string_view host, std::string_view root) {
  return Modify(index, host, root);
}

bool TDomainRecord::getdomainalias(int index, std::string& host, std::string& root) const {
  return Get(index, host, root);
}

void TDomainRecord::resetdomainstatistics(std::string_view host) { ResetStatistics(host); }

void TDomainRecord::countdomainconnection(std::string_view host) { CountConnection(host); }

void TDomainRecord::countdomainsession(std::string_view host) { CountSession(host); }

void TDomainRecord::countdomainbytes(std::string_view host, int64_t n) { CountBytes(host, n); }

double TDomainRecord::domainfigure(std::string_view host, AliasCounter counter,
                                   AliasPeriod period) const {
  return Figure(host, counter, period);
}

TDateTime TDomainRecord::domainchanged() const { return ChangedTime(); }

void TDomainRecord::describedomainaliases(StringList& list) const { Describe(list); }

TDomainRecord& domainaliases() {
  static TDomainRecord instance;
  return instance;
}

}  // namespace mw
