// The member commands: the member list and its editor.
#include "accounts/httpdata.h"
#include "server/commands_run.h"
#include "support/datetime.h"

namespace mw::ops {

namespace {

// The member sort columns by name, in column order.
constexpr const char* kMemberColumns[] = {"user", "pass", "home", "addr", "lasttime", "lastdoc"};

}  // namespace

// ---------------------------------------------------------------------------------
// member

void Run::Member() {
  // The verb is the second word, after the command word itself, so fewer than two words leaves
  // nothing to dispatch on. name_ is not set yet, so this message names "member" directly.
  if (w_.pos.size() < 2) {
    Usage("missing arguments for member", kUsageMember);
    return;
  }
  const std::string verb = w_.pos[1];
  // name_ is set before Allow and Count run, because their usage messages name the command, as in
  // "unknown option --x for member add".
  name_ = "member " + verb;
  THttpData& m = st_.members;

  if (verb == "list") {
    if (!Allow({}, kUsageMember) || !Count(2, 2, kUsageMember)) return;
    // members() and describemembers are matched by position. Row i takes user, password, home and
    // the two permissions from members[i]. It takes the address, last login and last document from
    // display fields 3 to 5 of lines[i], with "-" where that line or field is missing.
    const std::vector<THttpMemberData> members = m.members();
    StringList lines;
    m.describemembers(lines);
    Json arr = Json::array();
    std::vector<StringList> rows{{"#", "user", "password", "home", "browse", "filetags", "address",
                                  "last login", "last document"}};
    for (size_t i = 0; i < members.size(); ++i) {
      const THttpMemberData& x = members[i];
      const StringList f = i < lines.size() ? DisplayFields(lines[i]) : StringList{};
      auto col = [&](size_t n) { return n < f.size() ? f[n] : std::string("-"); };
      Json e = Json::object();
      e["index"] = static_cast<int64_t>(i);
      e["user"] = x.user;
      e["pass"] = x.pass;
      e["home"] = x.home;
      e["browsefolders"] = x.browsefolders;
      e["allowfiletags"] = x.allowfiletags;
      e["addr"] = x.addr;
      e["lasttime"] = DateJson(x.lasttime);
      e["lastdoc"] = x.lastdoc;
      arr.push_back(std::move(e));
      // The table shows the permissions as yes/no, while the JSON keeps them as booleans. The
      // first column is the number that modify and delete take as INDEX.
      rows.push_back({std::to_string(i), x.user, x.pass, x.home, x.browsefolders ? "yes" : "no",
                      x.allowfiletags ? "yes" : "no", col(3), col(4), col(5)});
    }
    r_.json["members"] = std::move(arr);
    if (members.empty()) {
      Out("No members.");
    } else {
      r_.out += Table(rows, "");
    }
    return;
  }

  if (verb == "add" || verb == "modify") {
    if (!Allow({"--browse", "--no-browse", "--filetags", "--no-filetags"}, kUsageMember)) return;
    const bool add = verb == "add";
    // The counts include the command and the verb: "member add USER PASSWORD HOME" is 5 words, and
    // "member modify INDEX USER PASSWORD HOME" is 6.
    if (!Count(add ? 5 : 6, add ? 5 : 6, kUsageMember)) return;
    // A flag given together with its negation is a usage error, rather than letting the later
    // assignment below decide.
    if ((w_.Has("--browse") && w_.Has("--no-browse")) ||
        (w_.Has("--filetags") && w_.Has("--no-filetags"))) {
      Usage("give each permission once", kUsageMember);
      return;
    }
    int index = -1;
    if (!add && !ParseIndex(w_.pos[2], index)) {
      Usage("INDEX is the number 'marrowick member list' shows, not \"" + w_.pos[2] + "\"",
            kUsageMember);
      return;
    }
    // base is the position of USER: 2 for add, and 3 for modify, where INDEX holds position 2.
    const size_t base = add ? 2 : 3;
    const std::string& user = w_.pos[base];
    const std::string& pass = w_.pos[base + 1];
    const std::string& home = w_.pos[base + 2];
    if (user.empty()) {
      Usage("USER must not be empty", kUsageMember);
      return;
    }
    // A new member may see directory listings and may not use file tags, as the
    // editor offers; a modified member keeps what it had unless told otherwise.
    bool browse = true, filetags = false;
    if (!add) {
      std::string u, p, h;
      // getmember only confirms that the index exists; the u, p and h it fills are not used
      // afterwards.
      if (!m.getmember(index, u, p, h)) {
        Log("- Failed to locate member selected", true);
        Refuse("There is no member number " + w_.pos[2] + " ('marrowick member list' shows them).");
        return;
      }
      // The current permissions are read by the same index, so a modify without flags keeps them.
      // If the vector is shorter, the bounds check leaves the defaults above in place.
      const std::vector<THttpMemberData> all = m.members();
      if (static_cast<size_t>(index) < all.size()) {
        browse = all[static_cast<size_t>(index)].browsefolders;
        filetags = all[static_cast<size_t>(index)].allowfiletags;
      }
    }
    // The flags are applied after the defaults or the kept values are in place, so they override
    // either one.
    if (w_.Has("--browse")) browse = true;
    if (w_.Has("--no-browse")) browse = false;
    if (w_.Has("--filetags")) filetags = true;
    if (w_.Has("--no-filetags")) filetags = false;

    const bool ok = add ? m.addmember(user, pass, home) : m.modifymember(index, user, pass, home);
    if (!ok) {
      Log((add ? "- Failed to add new member " : "- Failed to modify member ") + user, true);
      // addmember and modifymember return only a bool, so the message is chosen here. An add whose
      // user name is already present is reported as a duplicate; every other failure gets the
      // text-rule message.
      bool exists = false;
      for (const THttpMemberData& x : m.members()) exists |= x.user == user;
      Refuse(add && exists ? "A member named " + user + " exists already."
                           : std::string("A name, password or home folder cannot hold control "
                                         "characters or begin or end with a blank."));
      return;
    }
    // The permissions are set by user and password after the add or modify succeeded, so they
    // reach the member under its new name and password.
    m.setmemberbrowsefolders(user, pass, browse);
    m.setmemberallowfiletags(user, pass, filetags);
    // Changed ORs the members bit into the result, alongside any other store marked by this
    // command.
    Changed(kChangedMembers);
    Log((add ? "- New member added " : "- HTTP member modified ") + user);
    r_.json["user"] = user;
    r_.json["home"] = home;
    r_.json["browsefolders"] = browse;
    r_.json["allowfiletags"] = filetags;
    return;
  }

  if (verb == "delete") {
    if (!Allow({}, kUsageMember) || !Count(3, 3, kUsageMember)) return;
    int index = -1;
    if (!ParseIndex(w_.pos[2], index)) {
      Usage("INDEX is the number 'marrowick member list' shows, not \"" + w_.pos[2] + "\"",
            kUsageMember);
      return;
    }
    // The name is fetched before deleting so that the log line and the JSON can still name the
    // member once its index is gone.
    std::string u, p, h;
    if (!m.getmember(index, u, p, h)) {
      Log("- Failed to locate member selected", true);
      Refuse("There is no member number " + w_.pos[2] + " ('marrowick member list' shows them).");
      return;
    }
    if (!m.deletemember(index)) {
      Log("- Failed to delete member " + u, true);
      Refuse("");
      return;
    }
    Changed(kChangedMembers);
    Log("- HTTP member deleted " + u);
    r_.json["user"] = u;
    return;
  }

  if (verb == "sort") {
    if (!Allow({}, kUsageMember) || !Count(3, 3, kUsageMember)) return;
    int column = -1;
    // Matching ignores letter case and accepts either the column name or its position, so "Home",
    // "home" and "2" all select column 2. "password" is an extra name for column 1.
    const std::string wanted = LowerCaseNordic(w_.pos[2]);
    for (int i = 0; i < 6; ++i) {
      if (wanted == kMemberColumns[i] || wanted == std::to_string(i)) column = i;
    }
    if (wanted == "password") column = 1;
    if (column < 0) {
      Usage("COLUMN is one of user, pass, home, addr, lasttime, lastdoc (or 0 to 5)", kUsageMember);
      return;
    }
    // sortmembers receives the column number 0 to 5. The answer names the column from
    // kMemberColumns, so a request for "2" is answered with "home".
    m.sortmembers(column);
    Changed(kChangedMembers);
    r_.json["column"] = kMemberColumns[column];
    Out(std::string("Members sorted by ") + kMemberColumns[column] + ".");
    return;
  }
  // Reached when the verb is none of list, add, modify, delete or sort.
  Usage("unknown member command " + verb, kUsageMember);
}

}  // namespace mw::ops
