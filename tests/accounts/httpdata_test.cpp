// Tests of the member table, its file httpmembers.lst and the active-user registry.
#include "accounts/httpdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "common/damaged_copies.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "log/logqueue.h"
#include "support/datetime.h"

namespace mw {
namespace {

using testing::TempDir;
using testing::DamagedCopies;
using testing::DrainLog;
using testing::AnyLineContains;

// --- Members in memory ---------------------------------------------------------

TEST(Members, AddRefusesExistingNameExactlyAndKeepsOrder) {
  THttpData d;
  EXPECT_TRUE(d.addmember("Bob", "pw", "/home/bob/"));
  EXPECT_FALSE(d.addmember("Bob", "other", "/x/"));     // same name
  EXPECT_TRUE(d.addmember("bob", "pw2", "/home/b2/"));  // names compare exactly
  ASSERT_EQ(d.membercount(), 2);
  const auto m = d.members();
  EXPECT_EQ(m[0].user, "Bob");
  // A new member starts with no address, a zero last time and both permissions off.
  EXPECT_EQ(m[0].addr, "");
  EXPECT_EQ(m[0].lasttime, 0);
  EXPECT_FALSE(m[0].browsefolders);
  EXPECT_FALSE(m[0].allowfiletags);
  EXPECT_EQ(m[1].user, "bob");
  // The take* calls read and clear a change flag: after the additions each reports true once, then
  // false.
  EXPECT_TRUE(d.takeupdated());
  EXPECT_FALSE(d.takeupdated());
  EXPECT_TRUE(d.takememberschanged());
  EXPECT_FALSE(d.takememberschanged());
}

TEST(Members, IndexOperationsCheckTheRange) {
  THttpData d;
  for (const char* n : {"a", "b", "c", "d"}) ASSERT_TRUE(d.addmember(n, "p", "/h/"));
  std::string u, p, h;
  // -1, the count 4 and a far index are all out of range; a failed getmember also clears its three
  // outputs, which were set to "stale" to show it.
  for (int bad : {-1, 4, 100}) {
    EXPECT_FALSE(d.modifymember(bad, "x", "y", "z")) << bad;
    EXPECT_FALSE(d.deletemember(bad)) << bad;
    u = p = h = "stale";
    EXPECT_FALSE(d.getmember(bad, u, p, h)) << bad;
    EXPECT_EQ(u + p + h, "");
  }
  // Deleting index 1 removes "b", so "c" is now at index 1 and "d" at index 2.
  EXPECT_TRUE(d.deletemember(1));
  ASSERT_TRUE(d.getmember(1, u, p, h));
  EXPECT_EQ(u, "c");  // later members moved down one place
  // Renaming to an earlier member's name is allowed; lookups find the earlier one.
  EXPECT_TRUE(d.modifymember(2, "a", "second", "/second/"));
  // Lookups by name take the first match, the original "a" with password "p", so the renamed
  // member's password "second" never passes a check.
  EXPECT_EQ(d.memberhome("a"), "/h/");
  EXPECT_FALSE(d.checkmember("1.2.3.4", "a", "second", "/x"));
}

TEST(Members, CredentialCheckIsExactAndRecordsTheLastVisit) {
  THttpData d;
  ASSERT_TRUE(d.addmember("Bob", "Secret", "/bob/"));
  ASSERT_TRUE(d.addmember("Anonymous", "", "/anon/"));
  d.takeupdated();
  d.takememberschanged();
  struct Case {
    const char* user;
    const char* pass;
    bool ok;
  } cases[] = {
      {"Bob", "Secret", true},   {"bob", "Secret", false}, {"Bob", "secret", false},
      {"Bob", "", false},        {"Nobody", "", false},    {"Anonymous", "", true},
      {"Anonymous", "x", false},
  };
  // Name and password both compare case-sensitively; an empty password passes only for a member
  // whose stored password is empty.
  for (const Case& c : cases) {
    EXPECT_EQ(d.checkmember("10.0.0.1", c.user, c.pass, "/doc.html"), c.ok)
        << c.user << "/" << c.pass;
  }
  const TDateTime before = Now();
  ASSERT_TRUE(d.checkmember("10.0.0.9", "Bob", "Secret", "/last.html"));
  const auto m = d.members();
  EXPECT_EQ(m[0].addr, "10.0.0.9");
  EXPECT_EQ(m[0].lastdoc, "/last.html");
  // lasttime must not fall before the time read just ahead of the call, allowing a millionth of a
  // day of slack.
  EXPECT_GE(m[0].lasttime, before - 1e-6);
  // A credential check changes the last-seen fields but not the change marks.
  EXPECT_FALSE(d.takeupdated());
  EXPECT_FALSE(d.takememberschanged());
}

TEST(Members, ChangePassword) {
  struct Case {
    const char* desc;
    const char* user;
    const char* oldpass;
    std::string newpass;
    bool ok;
  } cases[] = {
      {"right old password", "Bob", "old", "new", true},
      {"unknown member", "Nobody", "old", "new", false},
      {"wrong old password", "Bob", "Old", "new", false},
      {"empty new password", "Bob", "old", "", false},
      {"line break would plant keys", "Bob", "old", "x\r\nallowfiletags=1", false},
      {"control character", "Bob", "old", std::string("a\0b", 3), false},
      {"blank at the end would be trimmed away", "Bob", "old", "pw ", false},
  };
  // Each case starts from a fresh table holding Bob with password "old", so the cases cannot
  // affect each other; on refusal the password and both change flags stay as they were.
  for (const Case& c : cases) {
    THttpData d;
    ASSERT_TRUE(d.addmember("Bob", "old", "/bob/"));
    d.takeupdated();
    d.takememberschanged();
    EXPECT_EQ(d.changepassword(c.user, c.oldpass, c.newpass), c.ok) << c.desc;
    EXPECT_EQ(d.members()[0].pass, c.ok ? c.newpass : "old") << c.desc;
    EXPECT_EQ(d.takeupdated(), c.ok) << c.desc;
    EXPECT_EQ(d.takememberschanged(), c.ok) << c.desc;
  }
}

TEST(Members, PermissionsNeedTheRightPassword) {
  THttpData d;
  ASSERT_TRUE(d.addmember("Bob", "pw", "/bob/"));
  d.takeupdated();
  d.takememberschanged();
  // Both calls fail, the first for the wrong password and the second for the wrong case of the
  // name, so no flag is raised.
  d.setmemberbrowsefolders("Bob", "wrong", true);
  d.setmemberallowfiletags("bob", "pw", true);
  EXPECT_FALSE(d.takememberschanged());
  d.setmemberbrowsefolders("Bob", "pw", true);
  EXPECT_TRUE(d.memberbrowsefolders("Bob", "pw"));
  EXPECT_FALSE(d.memberbrowsefolders("Bob", "PW"));
  EXPECT_FALSE(d.memberallowfiletags("Bob", "pw"));
  d.setmemberallowfiletags("Bob", "pw", true);
  EXPECT_TRUE(d.memberallowfiletags("Bob", "pw"));
  // A successful permission change stamps the member's modified time.
  EXPECT_GT(d.members()[0].modified, 0);
  // Permissions do not refresh the window lists, but the file must be written.
  EXPECT_FALSE(d.takeupdated());
  EXPECT_TRUE(d.takememberschanged());
}

TEST(Members, RefusesValuesTheFileCannotHold) {
  THttpData d;
  // Line breaks and a leading blank are refused in names and passwords; a line break would start
  // new keys or sections in the file, as the home below tries to.
  EXPECT_FALSE(d.addmember("a\nb", "p", "/h/"));
  EXPECT_FALSE(d.addmember("a", "p\r", "/h/"));
  EXPECT_FALSE(d.addmember(" a", "p", "/h/"));
  ASSERT_TRUE(d.addmember("a", "p", "/h/"));
  // A refused modification leaves every field of the member unchanged.
  EXPECT_FALSE(d.modifymember(0, "a", "p", "/h/\n[httpmember1]"));
  EXPECT_EQ(d.members()[0].home, "/h/");
}

TEST(Members, DescribeLines) {
  THttpData d;
  ASSERT_TRUE(d.addmember("Bob", "pw", "/bob/"));
  ASSERT_TRUE(d.addmember("Eve", "pw2", "/eve/"));
  ASSERT_TRUE(d.checkmember("1.2.3.4", "Eve", "pw2", "/x.html"));
  // describemembers replaces the list's contents rather than appending to it: "old line" is gone.
  StringList lines{"old line"};
  ASSERT_TRUE(d.describemembers(lines));
  ASSERT_EQ(lines.size(), 2u);
  // Fields are joined by "||" with a trailing "||"; a member never seen shows "-" for address,
  // last time and last document.
  EXPECT_EQ(lines[0], "Bob||pw||/bob/||-||-||-||");
  const TDateTime t = d.members()[1].lasttime;
  // The last time is shown as the short date, a blank and the long time.
  EXPECT_EQ(lines[1], "Eve||pw2||/eve/||1.2.3.4||" + ShortDateText(t) + " " + LongTimeText(t) +
                          "||/x.html||");
}

TEST(Members, SortByEachColumnIsStable) {
  THttpData d;
  // user, pass, home, addr, lasttime, lastdoc
  struct Row {
    const char* user;
    const char* pass;
    const char* home;
  } rows[] = {{"carl", "b", "/2/"}, {"anna", "c", "/1/"}, {"bert", "a", "/1/"}};
  for (const Row& r : rows) ASSERT_TRUE(d.addmember(r.user, r.pass, r.home));
  auto order = [&d] {
    std::string s;
    for (const auto& m : d.members()) s += m.user + " ";
    return s;
  };
  // Column 0 sorts by user and column 1 by password, which orders bert ("a"), carl ("b"), anna
  // ("c").
  d.sortmembers(0);
  EXPECT_EQ(order(), "anna bert carl ");
  d.sortmembers(1);
  EXPECT_EQ(order(), "bert carl anna ");
  d.sortmembers(2);  // equal homes keep their order
  // anna and bert share "/1/" and keep the bert-before-anna order left by the password sort;
  // carl's "/2/" goes last.
  EXPECT_EQ(order(), "bert anna carl ");
  // carl is seen first and bert second, so bert has the newer last time, and anna has none.
  ASSERT_TRUE(d.checkmember("9.9.9.9", "carl", "b", "/b"));
  ASSERT_TRUE(d.checkmember("1.1.1.1", "bert", "a", "/c"));
  d.sortmembers(4);  // newest first; never-seen members last
  EXPECT_EQ(order(), "bert carl anna ");
  d.sortmembers(3);  // ascending address, empty first
  EXPECT_EQ(order(), "anna bert carl ");
  d.sortmembers(5);  // descending last document
  // Descending last document puts bert's "/c" before carl's "/b", and anna's empty one last.
  EXPECT_EQ(order(), "bert carl anna ");
  // The flag is cleared first, so the false below shows that an unknown column on its own raises
  // nothing.
  d.takeupdated();
  d.sortmembers(77);  // no such column: nothing happens
  EXPECT_FALSE(d.takeupdated());
}

// --- The member file -------------------------------------------------------------

TEST(MemberFile, RoundTrip) {
  TempDir dir;
  THttpData a;
  // The password mixes ";", "=" and brackets, and the second member has non-ASCII letters, to
  // check that the file keeps such text unchanged.
  ASSERT_TRUE(a.addmember("Bob", "p;w=1 [x]", "/srv/bob/"));
  ASSERT_TRUE(a.addmember("Åsa Öberg", "lösen", "/srv/åsa/"));
  ASSERT_TRUE(a.addmember("Anonymous", "", "/srv/anon/"));
  a.setmemberbrowsefolders("Bob", "p;w=1 [x]", true);
  a.setmemberallowfiletags("Åsa Öberg", "lösen", true);
  // Only Bob is seen, so the other two keep a zero last time, which the file holds as
  // "lasttime=0".
  ASSERT_TRUE(a.checkmember("192.168.1.7", "Bob", "p;w=1 [x]", "/index.html"));
  ASSERT_TRUE(a.savemembers(dir.path()));

  THttpData b;
  ASSERT_TRUE(b.loadmembers(dir.path()));
  const auto x = a.members();
  const auto y = b.members();
  ASSERT_EQ(x.size(), y.size());
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].user, y[i].user);
    EXPECT_EQ(x[i].pass, y[i].pass);
    EXPECT_EQ(x[i].home, y[i].home);
    EXPECT_EQ(x[i].addr, y[i].addr);
    EXPECT_NEAR(x[i].lasttime, y[i].lasttime, 1e-9);
    EXPECT_EQ(x[i].lastdoc, y[i].lastdoc);
    EXPECT_EQ(x[i].browsefolders, y[i].browsefolders);
    EXPECT_EQ(x[i].allowfiletags, y[i].allowfiletags);
  }
  // A successful load raises the updated flag.
  EXPECT_TRUE(b.takeupdated());
  const std::string text = dir.read("httpmembers.lst");
  EXPECT_NE(text.find("lasttime=0\r\n"), std::string::npos);  // an unset time is "0"
  EXPECT_NE(text.find("browsefolders=1\r\n"), std::string::npos);
}

TEST(MemberFile, HandWrittenFileWithMissingSection) {
  TempDir dir;
  // The count says three members but only two sections follow, and Eve's section lacks addr,
  // lastdoc and both permission keys.
  dir.write("httpmembers.lst",
            "[httpmembers]\r\nhttpmembers=3\r\n"
            "[httpmember0]\r\nuser=Bob\r\npass=pw\r\nhome=/bob/\r\naddr=1.2.3.4\r\n"
            "lasttime=40909,6458333333\r\nlastdoc=/a.html\r\nbrowsefolders=1\r\n"
            "allowfiletags=0\r\n"
            "[httpmember1]\r\nuser=Eve\r\npass=x\r\nhome=/eve/\r\nlasttime=40909.5\r\n");
  THttpData d;
  ASSERT_TRUE(d.loadmembers(dir.path()));
  const auto m = d.members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].user, "Bob");
  EXPECT_EQ(m[0].addr, "1.2.3.4");
  // The last time is read with a comma as its decimal separator; the text checks that it stands
  // for the date and time shown.
  EXPECT_DOUBLE_EQ(m[0].lasttime, 40909.6458333333);
  EXPECT_EQ(ShortDateText(m[0].lasttime) + " " + LongTimeText(m[0].lasttime),
            "2012-01-01 15:30:00");
  EXPECT_TRUE(m[0].browsefolders);
  EXPECT_FALSE(m[0].allowfiletags);
  EXPECT_EQ(m[1].lasttime, 0);  // a point is no decimal separator here
  // Keys missing from a section that is present read as "readfailed", except the time, which reads
  // as 0.
  EXPECT_EQ(m[1].addr, "readfailed");
  EXPECT_EQ(m[1].lastdoc, "readfailed");
  // The third member has no section at all: every text field is "readfailed", the time is 0 and
  // both permissions are off.
  for (const std::string& s : {m[2].user, m[2].pass, m[2].home, m[2].addr, m[2].lastdoc}) {
    EXPECT_EQ(s, "readfailed");
  }
  EXPECT_EQ(m[2].lasttime, 0);
  EXPECT_FALSE(m[2].browsefolders);
  EXPECT_FALSE(m[2].allowfiletags);
}

TEST(MemberFile, MissingFileLeavesTheTable) {
  TempDir dir;
  THttpData d;
  ASSERT_TRUE(d.addmember("Bob", "pw", "/bob/"));
  // Without a file the load reports failure and the table keeps what it held.
  EXPECT_FALSE(d.loadmembers(dir.path()));
  EXPECT_EQ(d.membercount(), 1);
}

TEST(MemberFile, LeftoverSectionsStayAndAreIgnored) {
  TempDir dir;
  THttpData d;
  for (const char* n : {"m0", "m1", "m2", "m3", "m4"}) ASSERT_TRUE(d.addmember(n, "p", "/h/"));
  // After the second save the count reads 3, but sections 3 and 4 from the first save are still in
  // the file; the load reads only as many sections as the count gives.
  ASSERT_TRUE(d.savemembers(dir.path()));
  ASSERT_TRUE(d.deletemember(0));
  ASSERT_TRUE(d.deletemember(0));
  ASSERT_TRUE(d.savemembers(dir.path()));
  const std::string text = dir.read("httpmembers.lst");
  EXPECT_NE(text.find("httpmembers=3\r\n"), std::string::npos);
  EXPECT_NE(text.find("[httpmember3]"), std::string::npos);
  EXPECT_NE(text.find("[httpmember4]"), std::string::npos);
  THttpData e;
  ASSERT_TRUE(e.loadmembers(dir.path()));
  ASSERT_EQ(e.membercount(), 3);
  // Two deletions at index 0 removed m0 and m1, so m2 comes first.
  EXPECT_EQ(e.members()[0].user, "m2");
}

TEST(MemberFile, BackupHoldsThePreviousFile) {
  TempDir dir;
  THttpData d;
  ASSERT_TRUE(d.addmember("first", "p", "/h/"));
  ASSERT_TRUE(d.savemembers(dir.path()));
  const std::string first = dir.read("httpmembers.lst");
  ASSERT_TRUE(d.addmember("second", "p", "/h/"));
  ASSERT_TRUE(d.savemembers(dir.path()));
  // Each save first copies the file it replaces to httpmembers.lst.bak.
  EXPECT_EQ(dir.read("httpmembers.lst.bak"), first);
}

TEST(MemberFile, DamagedFileFallsBackToTheBackup) {
  const std::string sound =
      "[httpmembers]\r\nhttpmembers=1\r\n[httpmember0]\r\nuser=Bob\r\npass=pw\r\n";
  struct Case {
    const char* desc;
    std::string damaged;
  } cases[] = {
      {"empty file", ""},
      {"binary garbage", std::string("\x00\x01\xff\xfe garbage\x00", 14)},
      {"impossible count", "[httpmembers]\r\nhttpmembers=-4\r\n"},
      {"enormous count", "[httpmembers]\r\nhttpmembers=2000000000\r\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Each case pairs a damaged main file with a sound one-member backup in a fresh folder;
    // DrainLog empties the log so that only this load's lines are checked.
    dir.write("httpmembers.lst", c.damaged);
    dir.write("httpmembers.lst.bak", sound);
    DrainLog();
    THttpData d;
    // A load that falls back to the backup still reports success, and it logs a line containing
    // "damaged".
    ASSERT_TRUE(d.loadmembers(dir.path())) << c.desc;
    ASSERT_EQ(d.membercount(), 1) << c.desc;
    EXPECT_EQ(d.members()[0].user, "Bob") << c.desc;
    EXPECT_TRUE(AnyLineContains(DrainLog(), "damaged")) << c.desc;
    // The next save keeps the sound backup rather than copying the damaged file,
    // and keeps the damaged file aside.
    ASSERT_TRUE(d.savemembers(dir.path())) << c.desc;
    EXPECT_EQ(dir.read("httpmembers.lst.bak"), sound) << c.desc;
    // The list of copies kept aside for the main file must hold the damaged text exactly once.
    EXPECT_EQ(DamagedCopies(dir, "httpmembers.lst"), std::vector<std::string>{c.damaged})
        << c.desc;
    THttpData e;
    ASSERT_TRUE(e.loadmembers(dir.path())) << c.desc;
    EXPECT_EQ(e.membercount(), 1) << c.desc;
  }
}

TEST(MemberFile, DamagedFileWithoutBackup) {
  TempDir dir;
  dir.write("httpmembers.lst", "[httpmembers]\r\nhttpmembers=99999999\r\n");
  DrainLog();
  THttpData d;
  ASSERT_TRUE(d.addmember("kept", "p", "/h/"));
  // A count of 99999999 with no backup makes the load fail, while the member added before it
  // stays.
  EXPECT_FALSE(d.loadmembers(dir.path()));
  EXPECT_EQ(d.membercount(), 1);  // an impossible count changes nothing
  EXPECT_TRUE(AnyLineContains(DrainLog(), "damaged"));
}

TEST(MemberFile, DamagedFileIsKeptAsideAtTheFirstSave) {
  // A damaged file and a damaged backup: the load fails (and says so, never that the
  // file loaded), and no save loses either of them.
  const std::string members =
      "[httpmember0]\r\nuser=Bob\r\npass=pw\r\n[httpmember1]\r\nuser=Ann\r\npass=x\r\n";
  struct Case {
    const char* desc;
    std::string file;
    const char* backup;  // nullptr: none
    int members;         // the table after the load
  } cases[] = {
      {"no count", members, nullptr, 0},
      {"negative count", "[httpmembers]\r\nhttpmembers=-1\r\n" + members, nullptr, 0},
      {"no count, damaged backup", members, "[httpmembers]\r\nhttpmembers=x\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    TempDir dir;
    dir.write("httpmembers.lst", c.file);
    if (c.backup) dir.write("httpmembers.lst.bak", c.backup);
    DrainLog();
    THttpData d;
    // Each case fails to load: a file without the count key, one with a negative count, or one
    // without a count whose backup has an unreadable count.
    EXPECT_FALSE(d.loadmembers(dir.path()));
    EXPECT_EQ(d.membercount(), c.members);
    EXPECT_TRUE(AnyLineContains(DrainLog(), "is damaged and has no usable backup"));
    ASSERT_TRUE(d.addmember("new", "p", "/h/"));
    ASSERT_TRUE(d.savemembers(dir.path()));
    // The first save keeps the damaged file aside once, and the log names the kept copy, which
    // starts with httpmembers.lst.damaged-.
    EXPECT_EQ(DamagedCopies(dir, "httpmembers.lst"), std::vector<std::string>{c.file});
    const auto log = DrainLog();
    EXPECT_TRUE(AnyLineContains(log, "- Damaged file " + dir.file("httpmembers.lst") +
                                         " kept as " + dir.file("httpmembers.lst.damaged-")));
    // A second save replaces the backup, keeping a damaged one aside first.
    ASSERT_TRUE(d.savemembers(dir.path()));
    // The second save is the first to replace the backup: a damaged backup is kept aside before
    // that, nothing when there was no backup, and the main file is not kept aside a second time.
    EXPECT_EQ(DamagedCopies(dir, "httpmembers.lst.bak"),
              c.backup ? std::vector<std::string>{c.backup} : std::vector<std::string>{});
    EXPECT_EQ(DamagedCopies(dir, "httpmembers.lst").size(), 1u);
  }
}

TEST(MemberFile, FailedSaveLeavesTheFileAndMarksForRetry) {
  TempDir dir;
  THttpData d;
  ASSERT_TRUE(d.addmember("a", "p", "/h/"));
  d.takememberschanged();
  // The folder does not exist: nothing can be written.
  DrainLog();
  // Both saves target a subfolder that was never created.
  EXPECT_FALSE(d.savemembers(dir.path() + "missing/"));
  EXPECT_FALSE(d.savemembers(dir.path() + "missing/"));
  const StringList log = DrainLog();
  // Only the first of two failures in a row writes the line starting "- Failed to save member
  // file".
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.rfind("- Failed to save member file", 0) == 0;
                          }),
            1);  // logged once per run of failures
  // A failed save raises the changed flag again so that a later save is tried; the successful save
  // leaves it cleared.
  EXPECT_TRUE(d.takememberschanged());
  EXPECT_TRUE(d.savemembers(dir.path()));
  EXPECT_FALSE(d.takememberschanged());
}

// --- Active users ------------------------------------------------------------------

std::string Sessions(const THttpData& d) {
  std::string s;
  for (const auto& u : d.activeusers()) s += u.sessionid + " ";
  // Lists the session IDs in table order, each followed by a blank.
  return s;
}

TEST(ActiveUsers, RegisterRefreshesOneEntryPerSession) {
  THttpData d;
  // The first registration of a session returns false, and a refresh of that session returns true;
  // the entry keeps its start time and takes the new address, user, password and document.
  EXPECT_FALSE(d.registeractiveuser("S1", "1.1.1.1", "Anonymous", "", "/srv/a.html"));
  const TDateTime start = d.activeusers()[0].start;
  EXPECT_TRUE(d.registeractiveuser("S1", "2.2.2.2", "Bob", "pw", "/srv/b.html"));
  // Session IDs compare case-sensitively, so "s1" makes a second entry.
  EXPECT_FALSE(d.registeractiveuser("s1", "1.1.1.1", "Anonymous", "", "/x"));  // exact IDs
  ASSERT_EQ(d.activeusercount(), 2);
  const THttpUserData u = d.activeusers()[0];
  EXPECT_EQ(u.sessionid, "S1");
  EXPECT_EQ(u.addr, "2.2.2.2");
  EXPECT_EQ(u.user, "Bob");
  EXPECT_EQ(u.pass, "pw");
  EXPECT_EQ(u.document, "/srv/b.html");
  EXPECT_EQ(u.start, start);
  EXPECT_GE(u.last, u.start);
  // A registration leaves home empty and the document count at zero.
  EXPECT_EQ(u.home, "");
  EXPECT_EQ(u.documents, 0);
  EXPECT_TRUE(d.takeupdated());
}

TEST(ActiveUsers, EntriesKeepBoundedCredentials) {
  // A request may name a user and password of megabytes; the entry, which lives as
  // long as the session, keeps a bounded prefix cut on a character boundary.
  THttpData d;
  const std::string huge(1 << 20, 'u');
  // With the "a" in front, each two-byte "é" starts at an odd offset, so the expected size
  // kMaxActiveUserText - 1 is a cut that drops a first byte whose second byte would lie past the
  // limit.
  std::string wide = "a";
  while (wide.size() < 2 * kMaxActiveUserText) wide += "\xc3\xa9";  // "é", two bytes each
  d.registeractiveuser("S1", "1.1.1.1", huge, wide, "/srv/a.html");
  THttpUserData u = d.activeusers()[0];
  EXPECT_EQ(u.user, huge.substr(0, kMaxActiveUserText));
  EXPECT_EQ(u.pass.size(), kMaxActiveUserText - 1);  // the last "é" would not fit whole
  EXPECT_EQ(u.pass, wide.substr(0, kMaxActiveUserText - 1));
  // A refresh cuts the same way; ordinary texts stay whole.
  d.registeractiveuser("S1", "1.1.1.1", wide, huge, "/srv/b.html");
  u = d.activeusers()[0];
  // On refresh the roles swap: the user is cut as the password was, and the password as the user
  // was.
  EXPECT_EQ(u.user.size(), kMaxActiveUserText - 1);
  EXPECT_EQ(u.pass.size(), kMaxActiveUserText);
  d.registeractiveuser("S1", "1.1.1.1", "Bob", "pw", "/srv/c.html");
  // Short texts replace the long ones in full.
  EXPECT_EQ(d.activeusers()[0].user, "Bob");
  EXPECT_EQ(d.activeusers()[0].pass, "pw");
}

TEST(ActiveUsers, RootGoesToTheOldestEntryOfTheAddress) {
  THttpData d;
  d.registeractiveuser("A", "1.1.1.1", "Anonymous", "", "/a");
  d.registeractiveuser("B", "9.9.9.9", "Anonymous", "", "/b");
  d.registeractiveuser("C", "9.9.9.9", "Anonymous", "", "/c");
  d.takeupdated();
  d.setactiveuserroot("9.9.9.9", "/srv/site/");
  d.setactiveuserroot("7.7.7.7", "/nowhere/");
  auto users = d.activeusers();
  EXPECT_EQ(users[1].root, "/srv/site/");
  EXPECT_EQ(users[2].root, "");
  EXPECT_FALSE(d.takeupdated());
  // After the older entry moves to another address, the next one is the oldest.
  d.registeractiveuser("B", "5.5.5.5", "Anonymous", "", "/b");
  d.setactiveuserroot("9.9.9.9", "/srv/other/");
  users = d.activeusers();
  EXPECT_EQ(users[2].root, "/srv/other/");
}

TEST(ActiveUsers, RemoveKeepsOrder) {
  THttpData d;
  for (const char* s : {"S1", "S2", "S3", "S4"}) d.registeractiveuser(s, "1.1.1.1", "A", "", "/");
  d.takeupdated();
  // Removing an unknown session returns false and raises no flag.
  EXPECT_FALSE(d.removeactiveuser("S9"));
  EXPECT_FALSE(d.takeupdated());
  EXPECT_TRUE(d.removeactiveuser("S2"));
  EXPECT_EQ(Sessions(d), "S1 S3 S4 ");
  EXPECT_TRUE(d.takeupdated());
  // clearactiveusers also raises the updated flag.
  d.clearactiveusers();
  EXPECT_EQ(d.activeusercount(), 0);
  EXPECT_TRUE(d.takeupdated());
}

TEST(ActiveUsers, PurgeByIdleTimeInEitherDirection) {
  THttpData d;
  d.registeractiveuser("S1", "1.1.1.1", "A", "", "/");
  d.registeractiveuser("S2", "1.1.1.2", "A", "", "/");
  d.registeractiveuser("S3", "1.1.1.3", "A", "", "/");
  const TDateTime last = d.activeusers()[2].last;
  d.takeupdated();
  const double minute = 1.0 / 1440.0;
  // The first argument is in milliseconds (120000 is two minutes) and 0 turns the age limit off;
  // the time argument is in days.
  d.purgeactiveusers(0, last + 1000);  // 0: never by age
  EXPECT_EQ(d.activeusercount(), 3);
  d.purgeactiveusers(120000, last + minute);  // one minute idle, two allowed
  EXPECT_EQ(d.activeusercount(), 3);
  EXPECT_FALSE(d.takeupdated());
  // A now three minutes before the last activity also counts as three minutes of idle time, more
  // than two, so every entry goes and the flag is raised.
  d.purgeactiveusers(120000, last - 3 * minute);  // a clock set back also counts
  EXPECT_EQ(d.activeusercount(), 0);
  EXPECT_TRUE(d.takeupdated());
}

TEST(ActiveUsers, DescribeLines) {
  THttpData d;
  // An empty address and an empty document show as "-"; the idle time is printed with a comma
  // decimal, followed by the time of last activity.
  d.registeractiveuser("S1", "", "Anonymous", "", "");
  d.registeractiveuser("S2", "1.2.3.4", "Bob", "pw", "/srv/x.html");
  StringList lines;
  ASSERT_TRUE(d.describeactiveusers(lines));
  ASSERT_EQ(lines.size(), 2u);
  const auto u = d.activeusers();
  EXPECT_EQ(lines[0], "S1||-||-||Anonymous||0,00 min||" + LongTimeText(u[0].last) + "||");
  EXPECT_EQ(lines[1], "S2||1.2.3.4||/srv/x.html||Bob||0,00 min||" + LongTimeText(u[1].last) + "||");
}

// The indexes must always agree with the plain design: a list searched from the
// start. A long random run against that simple model checks them.
TEST(ActiveUsers, IndexesAgreeWithALinearModel) {
  // The model is the plain list: session, address, and the root last given to the first entry at
  // that address.
  struct ModelUser {
    std::string sid, addr, root;
  };
  std::vector<ModelUser> model;
  THttpData d;
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return std::to_string(rng() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 20000; ++step) {
    // Half the steps register, a fifth set a root, a fifth remove, and one in fifty of the rest
    // clears all; 400 session names and 30 addresses make repeats frequent.
    const unsigned op = rng() % 10;
    if (op < 5) {
      const std::string sid = "S" + pick(400), addr = "10.0.0." + pick(30);
      auto it = std::find_if(model.begin(), model.end(),
                             [&](const ModelUser& u) { return u.sid == sid; });
      const bool existed = it != model.end();
      if (existed) {
        // A refresh moves the session to the new address but keeps its place in the list and its
        // root.
        it->addr = addr;
      } else {
        model.push_back({sid, addr, ""});
      }
      ASSERT_EQ(d.registeractiveuser(sid, addr, "u", "", "/"), existed);
    } else if (op < 7) {
      const std::string addr = "10.0.0." + pick(30), root = "/r" + pick(1000) + "/";
      auto it = std::find_if(model.begin(), model.end(),
                             [&](const ModelUser& u) { return u.addr == addr; });
      if (it != model.end()) it->root = root;
      d.setactiveuserroot(addr, root);
    } else if (op < 9) {
      const std::string sid = "S" + pick(400);
      auto it = std::find_if(model.begin(), model.end(),
                             [&](const ModelUser& u) { return u.sid == sid; });
      const bool existed = it != model.end();
      if (existed) model.erase(it);
      ASSERT_EQ(d.removeactiveuser(sid), existed);
    } else if (rng() % 50 == 0) {
      model.clear();
      d.clearactiveusers();
    }
  }
  const auto users = d.activeusers();
  ASSERT_EQ(users.size(), model.size());
  for (size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(users[i].sessionid, model[i].sid);
    EXPECT_EQ(users[i].addr, model[i].addr);
    EXPECT_EQ(users[i].root, model[i].root);
  }
}

// --- Concurrency -----------------------------------------------------------------

// "<lead><a>-<b>", built by appending (GCC 12 warns falsely about "x" + to_string()
// chains at -O3).
std::string Name(char lead, int a, int b) {
  // Builds names that are unique per thread and step, for the sessions and for the members the
  // workers add.
  std::string name(1, lead);
  name += std::to_string(a);
  name += '-';
  name += std::to_string(b);
  return name;
}

TEST(HttpDataConcurrency, RequestsAndSavesTogether) {
  TempDir dir;
  THttpData d;
  ASSERT_TRUE(d.addmember("Bob", "pw", "/bob/"));
  constexpr int kThreads = 6;
  constexpr int kPerThread = 2000;
  std::atomic<int> ok_checks{0};
  std::atomic<bool> done{false};
  // The saver keeps saving and loading while the workers run; every file it writes must load and
  // hold at least Bob.
  std::thread saver([&] {
    while (!done) {
      ASSERT_TRUE(d.savemembers(dir.path()));
      THttpData other;
      ASSERT_TRUE(other.loadmembers(dir.path()));  // every saved file loads
      ASSERT_GE(other.membercount(), 1);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // i % 100 makes each worker reuse a hundred session names, so its registrations include
        // refreshes as well as new entries.
        const std::string sid = Name('T', t, i % 100);
        d.registeractiveuser(sid, "10.0.0." + std::to_string(t), "Bob", "pw", "/x");
        if (d.checkmember("10.0.0.1", "Bob", "pw", "/x")) ++ok_checks;
        // Every tenth step adds a member with a unique name, 200 per worker, which gives 1 + 6 *
        // 200 members at the end.
        if (i % 10 == 0) d.addmember(Name('u', t, i), "p", "/");
        if (i % 7 == 0) d.removeactiveuser(sid);
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  saver.join();
  // Every credential check must succeed while saves, additions and removals run alongside it.
  EXPECT_EQ(ok_checks.load(), kThreads * kPerThread);
  EXPECT_EQ(d.membercount(), 1 + kThreads * (kPerThread / 10));
  ASSERT_TRUE(d.savemembers(dir.path()));
  THttpData e;
  ASSERT_TRUE(e.loadmembers(dir.path()));
  EXPECT_EQ(e.membercount(), d.membercount());
}

}  // namespace
}  // namespace mw
