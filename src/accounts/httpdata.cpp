// Member accounts and the active-user registry: the one THttpData record, its
// member file httpmembers.lst, and the indexes that keep per-request work small.
#include "accounts/httpdata.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "config/ini.h"
#include "log/logqueue.h"
#include "support/files.h"
#include "support/textfile.h"

namespace mw {

namespace {

constexpr std::string_view kCountSection = "httpmembers";
constexpr std::string_view kCountKey = "httpmembers";
constexpr std::string_view kMemberSectionPrefix = "httpmember";
constexpr std::string_view kMissingText = "readfailed";
constexpr double kMsPerDay = 86400000.0;

std::string MemberSection(size_t index) {
  return std::string(kMemberSectionPrefix) + std::to_string(index);
}

// A value the member file can hold and give back unchanged: one line, no control
// characters, and no blanks at either end (the INI reader trims them).
bool StorableValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return false;
  return true;
}

enum class MemberFileState { kSound, kUnreadable, kNoCount, kBadCount };

// Reads the member table out of a parsed member file. The count must be present
// and plausible for the file to be sound; with no count (or a non-number) the table
// is empty, as with a default count of 0.
MemberFileState ReadMemberFile(const IniFile& ini, std::vector<THttpMemberData>& out) {
  out.clear();
  std::optional<std::string> count_text = ini.Get(kCountSection, kCountKey);
  if (!count_text) return MemberFileState::kNoCount;
  int32_t count = 0;
  if (!TryTextToIntSetting(*count_text, count)) return MemberFileState::kNoCount;
  if (count < 0 || count > kMaxStoredMembers) return MemberFileState::kBadCount;
  out.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string section = MemberSection(i);
    THttpMemberData& m = out[i];
    m.user = ini.ReadString(section, "user", kMissingText);
    m.pass = ini.ReadString(section, "pass", kMissingText);
    m.home = ini.ReadString(section, "home", kMissingText);
    m.addr = ini.ReadString(section, "addr", kMissingText);
    m.lasttime = ini.ReadFloat(section, "lasttime", 0);
    m.lastdoc = ini.ReadString(section, "lastdoc", kMissingText);
    m.browsefolders = ini.ReadBool(section, "browsefolders", false);
    m.allowfiletags = ini.ReadBool(section, "allowfiletags", false);
  }
  return MemberFileState::kSound;
}

// Loads and reads one member file; kUnreadable when it cannot be read at all.
MemberFileState LoadMemberFile(const std::string& path, std::vector<THttpMemberData>& out) {
  IniFile ini;
  bool existed = false;
  if (!ini.Load(path, &existed) || !existed) {
    out.clear();
    return MemberFileState::kUnreadable;
  }
  return ReadMemberFile(ini, out);
}

// Writes the member table into the member file's INI form.
void WriteMemberFile(IniFile& ini, const std::vector<THttpMemberData>& members) {
  ini.WriteInteger(kCountSection, kCountKey, static_cast<int64_t>(members.size()));
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string section = MemberSection(i);
    const THttpMemberData& m = members[i];
    ini.Write(section, "user", m.user);
    ini.Write(section, "pass", m.pass);
    ini.Write(section, "home", m.home);
    ini.Write(section, "addr", m.addr);
    ini.Write(section, "lasttime", FloatToText(m.lasttime));
    ini.Write(section, "lastdoc", m.lastdoc);
    ini.Write(section, "browsefolders", m.browsefolders ? "1" : "0");
    ini.Write(section, "allowfiletags", m.allowfiletags ? "1" : "0");
  }
}

}  // namespace

// --- Members ---------------------------------------------------------------------

int THttpData::FindMemberLocked(std::string_view user) const {
  for (size_t i = 0; i < Member.size(); ++i) {
    if (Member[i].user == user) return static_cast<int>(i);
  }
  return -1;
}

bool THttpData::loadmembers(const std::string& folder) {
  const std::string path = AddTrailingBackslash(folder) + kMembersFileName;
  if (!FileExists(path)) return false;
  std::string message;  // logged after the locks are released
  bool result = true;
  {
    // The file is read outside the registry's lock; the file lock keeps saves out.
    std::lock_guard<std::mutex> file(file_lock_);
    std::vector<THttpMemberData> loaded;
    const MemberFileState state = LoadMemberFile(path, loaded);
    bool use_loaded = true;
    if (state != MemberFileState::kSound) {
      // A damaged main file: the backup made before the last save may still be
      // sound. The damaged file is kept aside before it is first written over.
      const std::string backup = path + ".bak";
      std::vector<THttpMemberData> from_backup;
      file_.MarkDamaged(path);
      file_.KeepBackup();
      const bool backup_exists = FileExists(backup);
      if (backup_exists && LoadMemberFile(backup, from_backup) == MemberFileState::kSound) {
        message = "- Member file " + path + " is damaged, loaded the backup copy " + backup;
        loaded = std::move(from_backup);
      } else {
        if (backup_exists) file_.MarkDamaged(backup);
        message = "- Member file " + path + " is damaged and has no usable backup";
        // Without a count the table is empty; an unreadable file or an impossible
        // count leaves the table as it was. Either way the file did not load.
        use_loaded = state == MemberFileState::kNoCount;
        result = false;
      }
    }
    if (use_loaded) {
      std::lock_guard<std::mutex> g(Lock);
      Member = std::move(loaded);
      Updated = true;
    }
  }
  if (!message.empty()) addlogline(message);
  return result;
}

bool THttpData::savemembers(const std::string& folder) {
  const std::string path = AddTrailingBackslash(folder) + kMembersFileName;
  std::vector<std::string> log;  // logged after the locks are released
  bool saved = false;
  {
    // One save at a time. The registry's lock is held only to copy the table: the
    // current file is read, the text built and the file written without it, so
    // requests wait neither for the disk nor for the text.
    std::lock_guard<std::mutex> file(file_lock_);
    IniFile ini;
    // Start from the current file so that sections beyond the count and foreign
    // lines stay; a damaged file is not carried over.
    if (file_.IsMarked(path) || !ini.Load(path)) ini = IniFile();
    std::vector<THttpMemberData> table;
    {
      // Only a copy is taken under the lock; a change made meanwhile marks the
      // table anew.
      std::lock_guard<std::mutex> g(Lock);
      table = Member;
      members_changed_ = false;
    }
    WriteMemberFile(ini, table);
    table = std::vector<THttpMemberData>();
    const std::string text = ini.Text();
    ini = IniFile();  // freed before the write
    saved = file_.Write(path, text, log);
    if (saved) {
      save_failing_ = false;
    } else {
      {
        std::lock_guard<std::mutex> g(Lock);
        members_changed_ = true;  // the housekeeping tick tries again
      }
      // One log line per run of failures.
      if (!save_failing_) log.push_back("- Failed to save member file " + path);
      save_failing_ = true;
    }
  }
  for (const std::string& line : log) addlogline(line);
  return saved;
}

bool THttpData::addmember(std::string_view user, std::string_view pass, std::string_view home) {
  if (!StorableValue(user) || !StorableValue(pass) || !StorableValue(home)) return false;
  std::lock_guard<std::mutex> g(Lock);
  if (FindMemberLocked(user) >= 0) return false;
  THttpMemberData m;
  m.user = user;
  m.pass = pass;
  m.home = home;
  Member.push_back(std::move(m));
  Updated = true;
  members_changed_ = true;
  return true;
}

bool THttpData::modifymember(int index, std::string_view user, std::string_view pass,
                             std::string_view home) {
  if (!StorableValue(user) || !StorableValue(pass) || !StorableValue(home)) return false;
  std::lock_guard<std::mutex> g(Lock);
  if (index < 0 || static_cast<size_t>(index) >= Member.size()) return false;
  THttpMemberData& m = Member[static_cast<size_t>(index)];
  m.user = user;
  m.pass = pass;
  m.home = home;
  Updated = true;
  members_changed_ = true;
  return true;
}

bool THttpData::getmember(int index, std::string& user, std::string& pass,
                          std::string& home) const {
  std::lock_guard<std::mutex> g(Lock);
  if (index < 0 || static_cast<size_t>(index) >= Member.size()) {
    user.clear();
    pass.clear();
    home.clear();
    return false;
  }
  const THttpMemberData& m = Member[static_cast<size_t>(index)];
  user = m.user;
  pass = m.pass;
  home = m.home;
  return true;
}

bool THttpData::deletemember(int index) {
  std::lock_guard<std::mutex> g(Lock);
  if (index < 0 || static_cast<size_t>(index) >= Member.size()) return false;
  Member.erase(Member.begin() + index);
  Updated = true;
  members_changed_ = true;
  return true;
}

bool THttpData::checkmember(std::string_view address, std::string_view user, std::string_view pass,
                            std::string_view document) {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindMemberLocked(user);
  if (i < 0) return false;
  THttpMemberData& m = Member[static_cast<size_t>(i)];
  if (m.pass != pass) return false;
  m.addr = address;
  m.lasttime = Now();
  m.lastdoc = document;
  return true;
}

bool THttpData::changepassword(std::string_view user, std::string_view oldpass,
                               std::string_view newpass) {
  // The new password arrives from a request: a line break in it would write extra
  // keys into the member file.
  if (newpass.empty() || !StorableValue(newpass)) return false;
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindMemberLocked(user);
  if (i < 0) return false;
  THttpMemberData& m = Member[static_cast<size_t>(i)];
  if (m.pass != oldpass) return false;
  m.pass = newpass;
  Updated = true;
  members_changed_ = true;
  return true;
}

std::string THttpData::memberhome(std::string_view user) const {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindMemberLocked(user);
  return i < 0 ? std::string() : Member[static_cast<size_t>(i)].home;
}

bool THttpData::memberbrowsefolders(std::string_view user, std::string_view pass) const {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindMemberLocked(user);
  return i >= 0 && Member[static_cast<size_t>(i)].pass == pass &&
         Member[static_cast<size_t>(i)].browsefolders;
}

bool THttpData::memberallowfiletags(std::string_view user, std::string_view pass) const {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindMemberLocked(user);
  return i >= 0 && Member[static_cast<size_t>(i)].pass == pass &&
         Member[static_cast<size_t>(i)].allowfiletags;
}

void THttpData::setmemberbrowsefolders(std::string_view user, std::string_view pass, bool value) {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindMemberLocked(user);
  if (i < 0 || Member[static_cast<size_t>(i)].pass != pass) return;
  Member[static_cast<size_t>(i)].browsefolders = value;
  Member[static_cast<size_t>(i)].modified = Now();
  members_changed_ = true;
}

void THttpData::setmemberallowfiletags(std::string_view user, std::string_view pass, bool value) {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindMemberLocked(user);
  if (i < 0 || Member[static_cast<size_t>(i)].pass != pass) return;
  Member[static_cast<size_t>(i)].allowfiletags = value;
  Member[static_cast<size_t>(i)].modified = Now();
  members_changed_ = true;
}

bool THttpData::describemembers(StringList& list) const {
  std::lock_guard<std::mutex> g(Lock);
  list.clear();
  list.reserve(Member.size());
  for (const THttpMemberData& m : Member) {
    const std::string lasttime = m.lasttime == 0
                                     ? std::string("-")
                                     : ShortDateText(m.lasttime) + " " + LongTimeText(m.lasttime);
    list.push_back(m.user + "||" + m.pass + "||" + m.home + "||" + (m.addr.empty() ? "-" : m.addr) +
                   "||" + lasttime + "||" + (m.lastdoc.empty() ? "-" : m.lastdoc) + "||");
  }
  return true;
}

void THttpData::sortmembers(int column) {
  auto by = [column](const THttpMemberData& a, const THttpMemberData& b) {
    switch (static_cast<MemberColumn>(column)) {
      case MemberColumn::kUser:
        return a.user < b.user;
      case MemberColumn::kPass:
        return a.pass < b.pass;
      case MemberColumn::kHome:
        return a.home < b.home;
      case MemberColumn::kAddr:
        return a.addr < b.addr;
      case MemberColumn::kLasttime:
        return a.lasttime > b.lasttime;
      case MemberColumn::kLastdoc:
        return a.lastdoc > b.lastdoc;
    }
    return false;
  };
  if (column < 0 || column > static_cast<int>(MemberColumn::kLastdoc)) return;
  std::lock_guard<std::mutex> g(Lock);
  // A neighbour-exchange sort only swaps pairs that are out of order, so equal keys
  // keep their order: a stable sort gives the same table.
  std::stable_sort(Member.begin(), Member.end(), by);
  Updated = true;
  members_changed_ = true;
}

int THttpData::membercount() const {
  std::lock_guard<std::mutex> g(Lock);
  return static_cast<int>(Member.size());
}

std::vector<THttpMemberData> THttpData::members() const {
  std::lock_guard<std::mutex> g(Lock);
  return Member;
}

bool THttpData::takeupdated() {
  std::lock_guard<std::mutex> g(Lock);
  const bool was = Updated;
  Updated = false;
  return was;
}

bool THttpData::takememberschanged() {
  std::lock_guard<std::mutex> g(Lock);
  const bool was = members_changed_;
  members_changed_ = false;
  return was;
}

// --- Active users ----------------------------------------------------------------

namespace {

// `text` cut to at most kMaxActiveUserText bytes, never inside a UTF-8 sequence.
std::string_view EntryText(std::string_view text) {
  if (text.size() <= kMaxActiveUserText) return text;
  size_t end = kMaxActiveUserText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

THttpUserData THttpData::ActiveUser::Public() const {
  THttpUserData u;
  u.user = user;
  u.pass = pass;
  u.addr = addr;
  u.sessionid = sessionid;
  u.document = document;
  u.start = start;
  u.last = last;
  u.root = root;
  return u;
}

void THttpData::IndexAddrLocked(UserSlot& slot) {
  AddrChain& chain = by_addr_.try_emplace(slot.data.addr).first->second;
  // A new entry is the newest; only an entry whose address changed has to find
  // its place by creation order.
  UserSlot* older = chain.newest;
  while (older && older->seq > slot.seq) older = older->addr_older;
  UserSlot* newer = older ? older->addr_newer : chain.oldest;
  slot.addr_older = older;
  slot.addr_newer = newer;
  (older ? older->addr_newer : chain.oldest) = &slot;
  (newer ? newer->addr_older : chain.newest) = &slot;
}

void THttpData::UnindexAddrLocked(UserSlot& slot) {
  auto a = by_addr_.find(std::string_view(slot.data.addr));
  if (a == by_addr_.end()) return;
  AddrChain& chain = a->second;
  (slot.addr_older ? slot.addr_older->addr_newer : chain.oldest) = slot.addr_newer;
  (slot.addr_newer ? slot.addr_newer->addr_older : chain.newest) = slot.addr_older;
  slot.addr_older = slot.addr_newer = nullptr;
  if (!chain.oldest) by_addr_.erase(a);
}

void THttpData::UnlinkUserLocked(UserIter it, std::list<UserSlot>& gone) {
  UnindexAddrLocked(*it);
  by_session_.EraseHandle(it->hash, it);
  gone.splice(gone.end(), User, it);
}

const THttpData::UserIter* THttpData::FindUserLocked(std::string_view sessionid,
                                                     uint64_t hash) const {
  return by_session_.Find(hash, [&](UserIter it) { return it->data.sessionid == sessionid; });
}

void THttpData::clearactiveusers() {
  std::list<UserSlot> gone;  // freed after the lock
  std::lock_guard<std::mutex> g(Lock);
  gone.swap(User);
  by_session_.clear();
  by_addr_.clear();
  Updated = true;
}

bool THttpData::registeractiveuser(std::string_view sessionid, std::string_view address,
                                   std::string_view user, std::string_view pass,
                                   std::string_view document) {
  // The entry is built before the lock, which every request of every thread takes:
  // the allocations and copies stay out of it. For a known session its texts are
  // swapped into the entry, and the old ones are freed with `fresh` after the lock.
  std::list<UserSlot> fresh;
  UserSlot& slot = fresh.emplace_back();
  slot.hash = HashKeyBytes(sessionid);
  ActiveUser& n = slot.data;
  n.user = EntryText(user);
  n.pass = EntryText(pass);
  n.addr = address;
  n.sessionid = sessionid;
  n.document = document;
  n.start = n.last = Now();
  std::lock_guard<std::mutex> g(Lock);
  Updated = true;
  if (const UserIter* found = FindUserLocked(sessionid, slot.hash)) {
    UserSlot& known = **found;
    ActiveUser& u = known.data;
    u.user.swap(n.user);
    u.pass.swap(n.pass);
    u.document.swap(n.document);
    if (u.addr != n.addr) {
      UnindexAddrLocked(known);
      u.addr.swap(n.addr);
      IndexAddrLocked(known);
    }
    u.last = n.last;
    return true;
  }
  slot.seq = next_seq_++;
  User.splice(User.end(), fresh);
  const UserIter it = std::prev(User.end());
  bool indexed = false;
  try {
    by_session_.Insert(slot.hash, it);
    indexed = true;
    IndexAddrLocked(slot);
  } catch (...) {
    if (indexed) by_session_.EraseHandle(slot.hash, it);
    User.erase(it);
    throw;
  }
  return false;
}

void THttpData::setactiveuserroot(std::string_view address, std::string_view root) {
  const TDateTime now = Now();
  std::lock_guard<std::mutex> g(Lock);
  auto a = by_addr_.find(address);
  if (a == by_addr_.end() || !a->second.oldest) return;
  ActiveUser& u = a->second.oldest->data;
  u.root = root;
  u.last = now;
}

bool THttpData::removeactiveuser(std::string_view sessionid) {
  const uint64_t hash = HashKeyBytes(sessionid);
  std::list<UserSlot> gone;  // freed after the lock
  std::lock_guard<std::mutex> g(Lock);
  const UserIter* found = FindUserLocked(sessionid, hash);
  if (!found) return false;
  UnlinkUserLocked(*found, gone);
  Updated = true;
  return true;
}

void THttpData::purgeactiveusers(int64_t timeout) { purgeactiveusers(timeout, Now()); }

void THttpData::purgeactiveusers(int64_t timeout, TDateTime now) {
  if (timeout == 0) return;
  std::list<UserSlot> gone;  // freed after the lock
  std::lock_guard<std::mutex> g(Lock);
  for (auto it = User.begin(); it != User.end();) {
    auto next = std::next(it);
    if (std::fabs(now - it->data.last) * kMsPerDay > static_cast<double>(timeout))
      UnlinkUserLocked(it, gone);
    it = next;
  }
  if (!gone.empty()) Updated = true;
}

int THttpData::activeusercount() const {
  std::lock_guard<std::mutex> g(Lock);
  return static_cast<int>(User.size());
}

std::string ActiveUserLine(const THttpUserData& u) {
  std::string duration = "-";
  std::string last = "-";
  if (u.last != 0) {
    duration = FormatFixed((u.last - u.start) * 1440.0, 2) + " min";
    last = LongTimeText(u.last);
  }
  return u.sessionid + "||" + (u.addr.empty() ? "-" : u.addr) + "||" +
         (u.document.empty() ? "-" : u.document) + "||" + u.user + "||" + duration + "||" +
         last + "||";
}

bool THttpData::describeactiveusers(StringList& list) const {
  std::lock_guard<std::mutex> g(Lock);
  list.clear();
  list.reserve(User.size());
  for (const UserSlot& slot : User) list.push_back(ActiveUserLine(slot.data.Public()));
  return true;
}

std::vector<THttpUserData> THttpData::activeusers() const {
  size_t total = 0;
  return activeusers(SIZE_MAX, total);
}

std::vector<THttpUserData> THttpData::activeusers(size_t limit, size_t& total) const {
  std::lock_guard<std::mutex> g(Lock);
  total = User.size();
  std::vector<THttpUserData> out;
  out.reserve(std::min(limit, total));
  for (const UserSlot& slot : User) {
    if (out.size() == limit) break;
    out.push_back(slot.data.Public());
  }
  return out;
}

THttpData& httpdata() {
  static THttpData instance;
  return instance;
}

}  // namespace mw
