// The settings record, its file and its lookups.
#include "config/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "config/ini.h"
#include "config/mime_builtin.h"
#include "log/logqueue.h"
#include "support/datafile.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/textfile.h"

namespace mw {

namespace {

// All settings keys live in this one INI section of the settings file; both file names are
// appended directly to mainpath.
constexpr const char* kSection = "settings";
constexpr const char* kSettingsFile = "httpsettings.lst";
constexpr const char* kMimeFile = "mimelisting.lst";
// How long start-up waits for a mimelisting.lst that exists but stays unreadable.
constexpr int kMimeLoadLimitMs = 2000;

// Reading one field from the INI file, keeping the current value when the key is
// missing or does not convert.
void ReadField(const IniFile& ini, const char* key, bool& field) {
  field = ini.ReadBool(kSection, key, field);
}
void ReadField(const IniFile& ini, const char* key, int32_t& field) {
  field = ini.ReadInteger(kSection, key, field);
}
void ReadField(const IniFile& ini, const char* key, std::string& field) {
  field = ini.ReadString(kSection, key, field);
}
void ReadField(const IniFile&, const char*, uint32_t&) {}
void ReadField(const IniFile&, const char*, double&) {}

void WriteField(IniFile& ini, const char* key, bool value) { ini.WriteBool(kSection, key, value); }
void WriteField(IniFile& ini, const char* key, int32_t value) {
  ini.WriteInteger(kSection, key, value);
}
void WriteField(IniFile& ini, const char* key, const std::string& value) {
  ini.Write(kSection, key, value);
}
void WriteField(IniFile&, const char*, uint32_t) {}
void WriteField(IniFile&, const char*, double) {}

// Walks the ";"-ended items in list order and stops at the first non-empty one that PosFrom finds
// in path (a position above zero), returning that item's text and position; when none is found the
// default-constructed result comes back with found unset.
settingsrecord::ExtensionMatch MatchExtension(const std::string& list, std::string_view path) {
  // Items are the texts that end with ";" (a last one without it does not count).
  settingsrecord::ExtensionMatch m;
  const std::string_view items(list);
  for (size_t from = 0, end; (end = items.find(';', from)) != std::string_view::npos; from = end + 1) {
    const std::string_view item = items.substr(from, end - from);
    // An empty item, as between two adjacent ";", is not searched for.
    if (item.empty()) continue;
    const size_t pos = PosFrom(item, path, true, 1);
    if (pos > 0) {
      m.found = true;
      m.extension = std::string(item);
      m.position = pos;
      return m;
    }
  }
  return m;
}

}  // namespace

// A function-local static, so the one record is built on first use, and that first construction is
// thread-safe under C++11.
settingsrecord& settings() {
  static settingsrecord record;
  return record;
}

// Returns a copy taken under the lock, so the caller sees one consistent set of values without
// holding the lock afterwards.
settingsvalues settingsrecord::snapshot() const {
  std::lock_guard<std::mutex> g(lock);
  return v_;
}

// Both derived lookups are rebuilt in the same locked step, so getmimetype and isbanned never
// answer from an index older than the values.
void settingsrecord::setvalues(const settingsvalues& values) {
  std::lock_guard<std::mutex> g(lock);
  v_ = values;
  RebuildIndexesLocked();
}

// Callers must already hold lock; every path that changes mimelist or banned ends here before
// releasing it.
void settingsrecord::RebuildIndexesLocked() {
  RebuildMimeIndexLocked();
  RebuildBanListLocked();
}

void settingsrecord::RebuildBanListLocked() {
  // Connections in progress keep the list they took; the next ones take this one.
  ban_list_ = std::make_shared<const BanList>(v_.banned);
}

// Items without "=" are skipped, and emplace keeps the first of two items whose keys fold alike.
// The key is the text before "=" lowered but not trimmed. For example ".HTML=text/html;" indexes
// ".html" to "text/html", and a later ".html=text/plain;" is ignored.
void settingsrecord::RebuildMimeIndexLocked() {
  mime_index_.clear();
  std::string_view list = v_.mimelist;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) break;  // text after the last ";" is no item
    std::string_view item = list.substr(start, end - start);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      mime_index_.emplace(LowerCaseNordic(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
    start = end + 1;
  }
}

// Every default path below is built as mainpath plus a relative name, so mainpath is stored with
// its trailing separator added.
void settingsrecord::setmainpath(const std::string& path) {
  std::lock_guard<std::mutex> g(lock);
  v_.mainpath = AddTrailingBackslash(path);
}

void settingsrecord::setbuild(uint32_t build) {
  std::lock_guard<std::mutex> g(lock);
  v_.build = build;
}

void settingsrecord::setstarttime(TDateTime t) {
  std::lock_guard<std::mutex> g(lock);
  v_.starttime = t;
}

void settingsrecord::sethooks(SettingsHooks hooks) {
  std::lock_guard<std::mutex> g(lock);
  hooks_ = std::move(hooks);
}

// Keeps only mainpath, build and starttime from the current values and takes every other field
// from the literals here. This is why setmainpath must run before this call for the path fields to
// point inside the installation.
void settingsrecord::setdefaultsettings() {
  std::lock_guard<std::mutex> g(lock);
  settingsvalues d;
  const std::string& m = v_.mainpath;
  d.mainpath = m;
  d.build = v_.build;
  d.starttime = v_.starttime;
  d.startonstartup = false;
  d.startminimized = false;
  d.maxconnections = 0;
  d.sessiontimeout = 60000;
  d.defaultfiles = "index.html;index.php;";
  d.homedirectory = m + "http/public/";
  d.servername = "My Web Server";
  d.adminemail = "webmaster@localhost";
  const std::string t = m + "http/templates/";
  d.resp_filenotfound = t + "FileNotFound.html";
  d.resp_unauthorized = t + "Unauthorized.html";
  d.resp_loginsuccesfull = t + "LoginSuccesfull.html";
  d.resp_logoutsuccesfull = t + "LogoutSuccesfull.html";
  d.resp_loginfailed = t + "LoginFailed.html";
  d.resp_passwordchanged = t + "PasswordChanged.html";
  d.resp_passwordchangefailed = t + "PassChangeFailed.html";
  d.resp_uploadok = t + "UploadOk.html";
  d.resp_uploadfailed = t + "UploadFailed.html";
  d.replacedata = true;
  d.phpcompiler = "/usr/bin/php-cgi";
  d.phpextensions = ".php;";
  d.enablecgiapplications = true;
  d.cgialias = "/cgi-bin/";
  d.enableisapilibraries = false;
  d.isapialias = "/dll-bin/";
  d.cert_http = true;
  d.cert_https = false;
  d.cert_ssl = true;
  d.cert_tls = false;
  d.cert_password = "biyn dyv qpwdes sgxl";
  d.cert_checkpeer = false;
  d.cert_checkvalid = false;
  d.enablerootaliases = false;
  d.enabledomainaliases = false;
  d.readspeed = 0;
  d.writespeed = 0;
  d.phpinipath = "";
  d.httpport = 80;
  d.httpsport = 443;
  d.maxloglines = 1000;
  d.logextensions = ".jpg;.bmp;.gif;.png;";
  d.logtofile = false;
  d.logfilename = m + "WebServerLog.txt";
  d.nocloseconfirmation = true;
  d.logtofilelines = 0;
  d.detailedmessaging = false;
  d.cgiextensions = ".exe;.cgi;";
  d.isapiextensions = ".dll;";
  // PATHEXT is taken from the process environment at this moment; an unset variable gives an empty
  // value.
  const char* pathext = std::getenv("PATHEXT");
  d.pathext = pathext ? pathext : "";
  d.showtrayicon = true;
  d.dontlogservefails = true;
  d.dontlogunexistingfiles = false;
  d.dontlogbannedips = true;
  d.dontlogdate = true;
  d.newlogfileondaychange = true;
  d.aban_enable = false;
  d.aban_minutes = 1;
  d.aban_filenotfound = 50;
  d.browsefolders = true;
  d.iconpath = m + "iconcache/";
  d.iconalias = "/iconcache/";
  // The MIME table starts empty; loadsettings fills it from its own file.
  d.mimelist.clear();
  d.uselogincookies = false;
  d.disableupdatecheck = true;
  d.upload_anonymous = false;
  d.upload_member = true;
  d.upload_masks = "*.exe;*.dll;";
  d.cgi_timeout = 60000;
  d.keepalive = false;
  d.keepalivetimeout = 5000;
  d.internalaccounts = true;
  v_ = d;
  RebuildIndexesLocked();
}

// Only the flag and the path are copied under the lock; the log line is written after the lock is
// released.
bool settingsrecord::loadsettings() {
  bool loaded = false;
  bool mime_unloaded = false;
  std::string mime_path;
  {
    std::lock_guard<std::mutex> g(lock);
    loaded = loadsettings_locked();
    mime_unloaded = mime_unloaded_;
    mime_path = v_.mainpath + kMimeFile;
  }
  if (mime_unloaded) {
    addlogline("- MIME table " + mime_path +
               " cannot be read; it is left as it is until the table is edited");
  }
  return loaded;
}

// IniFile::Load returns true for a missing file, so a missing settings file reads every key as
// absent and each field keeps its current value. Only an existing, unreadable file takes the early
// return below.
bool settingsrecord::loadsettings_locked() {
  IniFile ini;
  bool existed = false;
  // A settings file that cannot be read leaves every default in place; the MIME
  // table is read all the same.
  bool ok = ini.Load(v_.mainpath + kSettingsFile, &existed);
  mime_unloaded_ = false;
  auto read_mime = [&] {
    const std::string path = v_.mainpath + kMimeFile;
    // When FileExists says no but lstat still finds an entry, something other than a readable file
    // occupies the name. That case is flagged as unloaded, while a truly absent file just gives an
    // empty table without failing the load.
    if (!FileExists(path)) {
      // A folder or a device in its place cannot be read either.
      struct stat st {};
      mime_unloaded_ = ::lstat(path.c_str(), &st) == 0;
      v_.mimelist.clear();
      ok = ok && !mime_unloaded_;
      return;
    }
    StringList lines;
    // Retries for up to kMimeLoadLimitMs before giving up on a file that exists.
    if (LoadListRetry(path, lines, true, kMimeLoadLimitMs)) {
      v_.mimelist = JoinText(lines, ';');
    } else {
      // The administrator's table is not written over until it is edited on purpose.
      v_.mimelist.clear();
      mime_unloaded_ = true;
      ok = false;
    }
  };
  if (!ok) {
    read_mime();
    RebuildIndexesLocked();
    return false;
  }
// Runs for every field in MW_SETTINGS_FIELDS order. The MIME file is read at the point where
// upload_anonymous comes up, the same point at which saving writes it. Fields with an empty key,
// mainpath and internalaccounts are not read here; ReadField picks the overload by the field's
// type.
#define MW_LOAD_FIELD(type, name, key)                                              \
  if (std::string_view(#name) == "upload_anonymous") read_mime();                   \
  if (std::string_view(key) != "" && std::string_view(#name) != "mainpath" &&      \
      std::string_view(#name) != "internalaccounts")                                \
    ReadField(ini, key, v_.name);
  MW_SETTINGS_FIELDS(MW_LOAD_FIELD)
#undef MW_LOAD_FIELD
  // Read last, with a fixed default: a file without the key means built-in accounts.
  v_.internalaccounts = ini.ReadBool(kSection, "internalaccounts", true);
  // Rebuilt once after all fields, so the index reflects the final mimelist and banned values.
  RebuildIndexesLocked();
  return ok;
}

bool settingsrecord::mimeunloaded() const {
  std::lock_guard<std::mutex> g(lock);
  return mime_unloaded_;
}

// Lines to log are collected under the lock and written only after it is released.
bool settingsrecord::savesettings() {
  std::vector<std::string> log;
  bool saved = false;
  {
    std::lock_guard<std::mutex> g(lock);
    saved = savesettings_locked(log);
  }
  for (const std::string& line : log) addlogline(line);
  return saved;
}

bool settingsrecord::savesettings_locked(std::vector<std::string>& log) {
  const std::string path = v_.mainpath + kSettingsFile;
  IniFile ini;
  // The loaded file is changed key by key, so keys outside the field list and any comments survive
  // the save.
  if (!ini.Load(path)) return false;  // never overwrite a file we could not read
  auto write_mime = [&] {
    // A table that could not be read stays as it is until it is edited on purpose.
    if (mime_unloaded_) return;
    const std::string mime_path = v_.mainpath + kMimeFile;
    // Set by applysettings when an edit replaces a table that could not be read. The old file is
    // moved aside before the new one is written.
    if (mime_keep_aside_) {
      // Edited on purpose: the unreadable table is moved aside before it is replaced.
      std::string kept_as;
      if (!KeepDamagedFile(mime_path, Now(), kept_as)) {
        log.push_back("- Damaged file " + mime_path +
                      " could not be kept aside; it is not written over");
        return;
      }
      if (!kept_as.empty()) log.push_back("- Damaged file " + mime_path + " kept as " + kept_as);
      // Cleared only after the old file was kept, so a failed move is tried again on the next
      // save.
      mime_keep_aside_ = false;
    }
    SaveListRetry(mime_path, SplitText(v_.mimelist, ';'));
  };
// Every field with a non-empty key is written in list order, and the MIME file is written at
// upload_anonymous's place, matching the load order.
#define MW_SAVE_FIELD(type, name, key)                              \
  if (std::string_view(#name) == "upload_anonymous") write_mime(); \
  if (std::string_view(key) != "") WriteField(ini, key, v_.name);
  MW_SETTINGS_FIELDS(MW_SAVE_FIELD)
#undef MW_SAVE_FIELD
  return ini.Save(path);
}

// Checks run in order and the first failure returns its outcome. A readspeed from 1 to 9999 needs
// confirmation, and with no ask callback the apply is cancelled; for example readspeed 5000 and an
// empty ui.ask gives kCancelled.
ApplyOutcome settingsrecord::applysettings(const settingsvalues& values, bool restart,
                                           const SettingsEditorCallbacks& ui) {
  auto show_error = [&](const char* text) {
    if (ui.error) ui.error(text);
  };
  if (values.httpport < 1) {
    show_error("Invalid server port setting!");
    return ApplyOutcome::kInvalidHttpPort;
  }
  if (values.httpsport < 1) {
    show_error("Invalid https port setting!");
    return ApplyOutcome::kInvalidHttpsPort;
  }
  if (values.readspeed > 0 && values.readspeed < 10000) {
    bool yes = ui.ask && ui.ask("You have set transfer speed below 10k/sec,\rAre you sure you want to do this?");
    if (!yes) return ApplyOutcome::kCancelled;
  }
  // Hooks are copied under the lock and called after it is released, since savesettings takes the
  // same lock itself.
  SettingsHooks hooks;
  {
    std::lock_guard<std::mutex> g(lock);
    settingsvalues keep = v_;
    v_ = values;
    // Fields the editor does not offer keep their current values.
    v_.mainpath = keep.mainpath;
    v_.build = keep.build;
    v_.starttime = keep.starttime;
    v_.cert_http = keep.cert_http;
    v_.cert_checkpeer = keep.cert_checkpeer;
    v_.cert_checkvalid = keep.cert_checkvalid;
    v_.writespeed = keep.writespeed;
    v_.internalaccounts = keep.internalaccounts;
    // A MIME table that could not be read is written only once the editor changed it.
    if (mime_unloaded_ && v_.mimelist != keep.mimelist) {
      mime_unloaded_ = false;
      mime_keep_aside_ = true;
    }
    RebuildIndexesLocked();
    hooks = hooks_;
  }
  // Short-circuit order: root aliases, then domain aliases, then the settings file. A missing hook
  // counts as success, and the first failure skips the later saves. The new values stay in v_
  // whether or not saving succeeds.
  bool saved = (!hooks.saverootaliases || hooks.saverootaliases()) &&
               (!hooks.savedomainaliases || hooks.savedomainaliases()) && savesettings();
  if (!saved) {
    show_error("Failed to save applied settings.");
    return ApplyOutcome::kSaveFailed;
  }
  applypathext();
  // The server is restarted only when asked to and when the running-listener hook reports it
  // running.
  if (restart && hooks.httplistenerrunning && hooks.httplistenerrunning()) {
    if (hooks.stophttpserver) hooks.stophttpserver();
    if (hooks.starthttpserver) hooks.starthttpserver();
  }
  return ApplyOutcome::kSuccess;
}

// The third setenv argument replaces any existing PATHEXT.
void settingsrecord::applypathext() {
  std::string value = getpathext();
  ::setenv("PATHEXT", value.c_str(), 1);
}

settingsrecord::ExtensionMatch settingsrecord::matchphpextension(std::string_view path) const {
  return MatchExtension(getphpextensions(), path);
}
settingsrecord::ExtensionMatch settingsrecord::matchcgiextension(std::string_view path) const {
  return MatchExtension(getcgiextensions(), path);
}
settingsrecord::ExtensionMatch settingsrecord::matchisapiextension(std::string_view path) const {
  return MatchExtension(getisapiextensions(), path);
}

// The shared pointer is copied under the lock and matched outside it, so a long list never holds
// the lock. A later rebuild swaps in a new list without disturbing this one. A null list, as
// before any rebuild, bans nothing.
bool settingsrecord::isbanned(std::string_view address) const {
  std::shared_ptr<const BanList> list;
  {
    std::lock_guard<std::mutex> g(lock);
    list = ban_list_;
  }
  return list && list->Matches(address);
}

bool settingsrecord::addbannedaddress(std::string_view address, std::string_view notes,
                                      bool only_if_new) {
  {
    std::lock_guard<std::mutex> g(lock);
    if (only_if_new && ban_list_ && ban_list_->Matches(address)) return false;
    StringList items = SplitText(v_.banned, ';');
    std::string item(address);
    item.append("||").append(notes).append("||");
    // A ";" inside the notes would split the entry; the notes are free text.
    std::replace(item.begin(), item.end(), ';', ',');
    items.push_back(item);
    v_.banned = JoinText(items, ';');
    RebuildBanListLocked();
  }
  // Called after the block ends because savesettings locks the same non-recursive mutex; calling
  // it inside would deadlock.
  savesettings();
  return true;
}

// The extension is lowered the same way as the index keys, so it must include the leading dot as
// stored; an unknown extension gives an empty string.
std::string settingsrecord::getmimetype(std::string_view extension) const {
  const std::string wanted = LowerCaseNordic(extension);
  std::lock_guard<std::mutex> g(lock);
  auto it = mime_index_.find(wanted);
  return it == mime_index_.end() ? std::string() : it->second;
}

// Any non-empty mask that matches the file name denies the upload; with the default "*.exe;*.dll;"
// a name like "setup.exe" is denied.
bool settingsrecord::isuploaddenied(std::string_view filename) const {
  for (const auto& mask : SplitText(getupload_masks(), ';')) {
    if (!mask.empty() && MatchWildcards(mask, filename, true)) return true;
  }
  return false;
}

// True exactly when no upload folders are listed.
bool settingsrecord::anyuploadfolder() const { return getupload_folders().empty(); }

// Case-folded prefix test: an item "/upload/" accepts "/UPLOAD/pics/". An empty folder is never
// accepted, and an empty list accepts every non-empty folder.
bool settingsrecord::isuploadfolder(std::string_view folder) const {
  if (folder.empty()) return false;
  const std::string folders = getupload_folders();
  if (folders.empty()) return true;
  const std::string upper = UpperCaseNordic(folder);
  for (const auto& item : SplitText(folders, ';')) {
    // An empty item would accept every folder; it is skipped.
    if (item.empty()) continue;
    const std::string u = UpperCaseNordic(item);
    if (upper.compare(0, u.size(), u) == 0) return true;
  }
  return false;
}

bool settingsrecord::isunloggedextension(std::string_view filename) const {
  // The extension as ExtractFileExt gives it, taken without copies.
  const size_t slash = filename.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The extension keeps its dot and is taken from the last path segment only; "/a/b.tar.gz" gives
  // ".gz", while "/a.b/c" has none and returns false.
  const std::string_view ext = name.substr(dot);
  return PosFrom(ext, getlogextensions(), true, 1) > 0;
}

void settingsrecord::getdefaultfiles(StringList& list) const {
  SplitText(getdefaultfiles(), list, ';');
}

std::string settingsrecord::getredirect(std::string_view document) const {
  std::string redirect = getredirect();
  if (redirect.empty()) return std::string(document);
  StringList items = SplitText(redirect, ';');
  // A stable sort on folded names keeps items that fold alike in their listed order, so the first
  // of them in the setting is the one that matches.
  std::stable_sort(items.begin(), items.end(), [](const std::string& a, const std::string& b) {
    return LowerCaseNordic(a) < LowerCaseNordic(b);
  });
  for (const auto& item : items) {
    size_t eq = item.find('=');
    std::string name = eq == std::string::npos ? std::string() : item.substr(0, eq);
    if (eq == std::string::npos) continue;
    if (SameTextNordic(name, document, true)) {
      std::string value = item.substr(eq + 1);
      // A matching item with an empty value leaves the document unchanged; for example "/old=/new"
      // maps "/old" to "/new".
      return value.empty() ? std::string(document) : value;
    }
  }
  return std::string(document);
}

StringList createmimetable(const std::string& registered_types_file) {
  // Built-in list first, then the platform's registered types, then reduced to the
  // first item of each extension.
  StringList items(kBuiltinMimeItems, kBuiltinMimeItems + kBuiltinMimeItemCount);
  std::unordered_map<std::string, size_t> first;  // extension -> index of its first item
  auto ext_of = [](const std::string& item) { return LowerCaseNordic(item.substr(0, item.find('='))); };
  // emplace keeps the first index of a repeated extension, so an overlay replaces the built-in
  // item that the reduction would keep.
  for (size_t i = 0; i < items.size(); ++i) first.emplace(ext_of(items[i]), i);
  // A registered extension is dotted and lowered, then either overwrites its first item or is
  // appended. For example, the line "text/x-foo foo FOO" yields one ".foo=text/x-foo" item.
  auto overlay = [&](std::string ext, const std::string& type) {
    if (ext.empty() || type.empty()) return;
    if (ext[0] != '.') ext.insert(ext.begin(), '.');
    ext = LowerCaseNordic(ext);
    std::string item = ext + "=" + LowerCaseNordic(type);
    auto it = first.find(ext);
    if (it != first.end()) {
      items[it->second] = item;
    } else {
      first.emplace(ext, items.size());
      items.push_back(item);
    }
  };
  std::string bytes;
  if (!registered_types_file.empty() && ReadFileBytes(registered_types_file, bytes)) {
    std::istringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) {
      size_t hash = line.find('#');
      // Text after "#" is dropped; the first word is the type and each following word an
      // extension.
      if (hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) overlay(ext, type);
    }
  }
  // The final pass lowers and dots every item. It drops items without "=", with an empty extension
  // or type, or with an extension already seen, so each extension appears once with its first
  // type.
  StringList result;
  std::unordered_map<std::string, bool> seen;
  for (const auto& item : items) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string ext = LowerCaseNordic(item.substr(0, eq));
    std::string type = LowerCaseNordic(item.substr(eq + 1));
    if (!ext.empty() && ext[0] != '.') ext.insert(ext.begin(), '.');
    if (ext.empty() || ext == "." || type.empty()) continue;
    if (!seen.emplace(ext, true).second) continue;
    result.push_back(ext + "=" + type);
  }
  return result;
}

}  // namespace mw
