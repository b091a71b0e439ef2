// The registry record of the process: member accounts (stored in httpmembers.lst)
// and the active users of the listeners' sessions, both under one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/datafile.h"
#include "support/datetime.h"
#include "support/hash_index.h"
#include "support/strings.h"

namespace mw {

// One member account.
struct THttpMemberData {
  std::string user;
  std::string pass;  // clear text, compared exactly
  std::string home;
  std::string addr;        // peer address of the last successful credential check
  TDateTime lasttime = 0;  // time of the last successful credential check
  std::string lastdoc;     // document of the last successful credential check
  bool browsefolders = false;
  bool allowfiletags = false;
  TDateTime modified = 0;  // when a permission was last set; never stored
};

// One active user (one session of a listener).
struct THttpUserData {
  std::string user;
  std::string pass;
  std::string home;  // never filled
  std::string addr;
  std::string sessionid;  // the key of the entry
  std::string document;
  int32_t documents = 0;  // never filled
  TDateTime start = 0;
  TDateTime last = 0;
  std::string root;
};

// The line describeactiveusers gives for one entry.
std::string ActiveUserLine(const THttpUserData& u);

// Columns of sortmembers.
enum class MemberColumn : int {
  kUser = 0,
  kPass = 1,
  kHome = 2,
  kAddr = 3,
  kLasttime = 4,
  kLastdoc = 5,
};

inline constexpr const char* kMembersFileName = "httpmembers.lst";
// A member count beyond this marks the file as damaged (it would only allocate).
inline constexpr int32_t kMaxStoredMembers = 100000;
// Longest user name or password an active-user entry keeps (cut on a character
// boundary). Any request may send megabytes as its "user" and "pass" parameters, and
// the entry lives as long as its session.
inline constexpr size_t kMaxActiveUserText = 1024;

class THttpData {
 public:
  THttpData() = default;
  THttpData(const THttpData&) = delete;
  THttpData& operator=(const THttpData&) = delete;

  // --- Members -------------------------------------------------------------------
  // Replaces the table by the members of `folder`/httpmembers.lst. False when the
  // file is missing (table unchanged) or did not load. A damaged file (unreadable,
  // count missing or impossible) is replaced by its ".bak" copy when that one is
  // sound, with a log line; either way it is kept aside at the first save.
  bool loadmembers(const std::string& folder);
  // Copies the file to httpmembers.lst.bak, then replaces it atomically with the
  // table (sections beyond the count are kept as they are). True when written. Only
  // the copy of the table is made under the lock; the file is built and written
  // after it is released.
  bool savemembers(const std::string& folder);
  // False when a member named `user` exists, or when a value cannot be stored in
  // the member file (control characters, blanks at either end).
  bool addmember(std::string_view user, std::string_view pass, std::string_view home);
  bool modifymember(int index, std::string_view user, std::string_view pass, std::string_view home);
  bool getmember(int index, std::string& user, std::string& pass, std::string& home) const;
  bool deletemember(int index);
  // The credential check of every request: on an exact match of name and password
  // records address, time and document of the check.
  bool checkmember(std::string_view address, std::string_view user, std::string_view pass,
                   std::string_view document);
  // False when the member is unknown, the old password differs, or the new one is
  // empty or cannot be stored in the member file.
  bool changepassword(std::string_view user, std::string_view oldpass, std::string_view newpass);
  std::string memberhome(std::string_view user) const;
  bool memberbrowsefolders(std::string_view user, std::string_view pass) const;
  bool memberallowfiletags(std::string_view user, std::string_view pass) const;
  void setmemberbrowsefolders(std::string_view user, std::string_view pass, bool value);
  void setmemberallowfiletags(std::string_view user, std::string_view pass, bool value);
  // One line per member: user||pass||home||addr||lasttime||lastdoc||
  bool describemembers(StringList& list) const;
  // Stable sort by one column (ascending text, or newest / descending as designed).
  void sortmembers(int column);
  int membercount() const;
  std::vector<THttpMemberData> members() const;

  // Returns whether the member table or the active users changed since the last
  // call, and clears the mark.
  bool takeupdated();
  // Returns whether the member table changed in a way the member file holds since
  // the last call (or the last save), and clears the mark. Lets the housekeeping
  // tick save members soon after a change instead of only at shut-down.
  bool takememberschanged();

  // --- Active users ----------------------------------------------------------------
  void clearactiveusers();
  // Refreshes the entry of `sessionid` (true) or appends a new one (false). The user
  // name and password are kept to kMaxActiveUserText bytes.
  bool registeractiveuser(std::string_view sessionid, std::string_view address,
                          std::string_view user, std::string_view pass, std::string_view document);
  // The oldest entry whose address equals `address` gets `root` and a fresh `last`.
  void setactiveuserroot(std::string_view address, std::string_view root);
  bool removeactiveuser(std::string_view sessionid);
  // Removes entries whose `last` is more than `timeout` ms from now (either
  // direction); 0 removes nothing.
  void purgeactiveusers(int64_t timeout);
  // The same, measuring idle times from `now`.
  void purgeactiveusers(int64_t timeout, TDateTime now);
  int activeusercount() const;
  // One line per entry: sessionid||addr||document||user||duration||last time||
  bool describeactiveusers(StringList& list) const;
  // The entries in creation order.
  std::vector<THttpUserData> activeusers() const;
  // The first `limit` entries in creation order, and in `total` how many there are:
  // one look under the lock that copies no more than it returns.
  std::vector<THttpUserData> activeusers(size_t limit, size_t& total) const;

 private:
  // Active users are kept in creation order in a list, with an index by session ID
  // and, per address, a chain of the entries holding it in creation order, so that
  // a flood of sessions costs O(1) per request: a new entry is the newest of its
  // address and goes to the end of its chain without a search.
  // An entry holds only what is filled (a session may live for hours, and a flood
  // of cookie-less clients keeps 100,000 of them): THttpUserData's home and
  // documents are never set and are not stored.
  struct ActiveUser {
    std::string sessionid;  // the key of the entry
    std::string addr;
    std::string document;
    std::string user;
    std::string pass;
    std::string root;
    TDateTime start = 0;
    TDateTime last = 0;
    THttpUserData Public() const;
  };
  struct UserSlot {
    uint64_t seq = 0;   // creation order
    uint64_t hash = 0;  // of data.sessionid
    ActiveUser data;
    UserSlot* addr_older = nullptr;  // neighbours in the chain of data.addr
    UserSlot* addr_newer = nullptr;
  };
  using UserIter = std::list<UserSlot>::iterator;
  struct AddrChain {
    UserSlot* oldest = nullptr;
    UserSlot* newest = nullptr;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  mutable std::mutex Lock;
  std::list<UserSlot> User;
  HashIndex<UserIter> by_session_;
  std::unordered_map<std::string, AddrChain, TextHash, std::equal_to<>> by_addr_;
  uint64_t next_seq_ = 0;
  std::vector<THttpMemberData> Member;
  bool Updated = false;
  bool members_changed_ = false;
  // Taken by load and save before Lock (never the other way round): saves run one at
  // a time and write the member file after Lock is released.
  std::mutex file_lock_;
  DataFileGuard file_;          // damaged files and the backup rule, under file_lock_
  bool save_failing_ = false;  // the last save failed (logged once); under file_lock_

  int FindMemberLocked(std::string_view user) const;
  void IndexAddrLocked(UserSlot& slot);
  void UnindexAddrLocked(UserSlot& slot);
  // Takes the entry out of the indexes and moves it to `gone`, which the caller
  // frees after releasing the lock.
  void UnlinkUserLocked(UserIter it, std::list<UserSlot>& gone);
  // The entry of `sessionid`, or nullptr.
  const UserIter* FindUserLocked(std::string_view sessionid, uint64_t hash) const;
};

// The process-wide registry.
THttpData& httpdata();

}  // namespace mw
