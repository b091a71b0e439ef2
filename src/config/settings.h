// The server settings: one process-wide record guarded by one lock, its INI file
// httpsettings.lst, the MIME table file mimelisting.lst, and the lookups every
// subsystem reads through locked getters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/banlist.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace mw {

// Every field in declaration order: X(type, field, ini key). An empty key marks a
// field that the settings file does not hold.
#define MW_SETTINGS_FIELDS(X)                                            \
  X(std::string, mainpath, "mainpath")                                   \
  X(uint32_t, build, "")                                                 \
  X(TDateTime, starttime, "")                                            \
  X(bool, startonstartup, "startonstartup")                              \
  X(bool, startminimized, "startminimized")                              \
  X(int32_t, maxconnections, "maxconnections")                           \
  X(int32_t, sessiontimeout, "sessiontimeout")                           \
  X(std::string, defaultfiles, "defaultfile")                            \
  X(std::string, homedirectory, "homedirectory")                         \
  X(std::string, servername, "servername")                               \
  X(std::string, adminemail, "adminemail")                               \
  X(std::string, resp_filenotfound, "filenotfound")                      \
  X(std::string, resp_unauthorized, "unauthorized")                      \
  X(std::string, resp_loginsuccesfull, "loginsuccesfull")                \
  X(std::string, resp_logoutsuccesfull, "logoutsuccesfull")              \
  X(std::string, resp_loginfailed, "loginfailed")                        \
  X(std::string, resp_passwordchanged, "passwordchanged")                \
  X(std::string, resp_passwordchangefailed, "passwordchangefailed")      \
  X(std::string, resp_uploadok, "uploadok")                              \
  X(std::string, resp_uploadfailed, "uploadfailed")                      \
  X(bool, replacedata, "replacedata")                                    \
  X(std::string, phpcompiler, "phpcompiler")                             \
  X(std::string, phpextensions, "phpextensions")                         \
  X(bool, enablecgiapplications, "enablecgiapplications")                \
  X(std::string, cgialias, "cgialias")                                   \
  X(bool, enableisapilibraries, "enableisapilibraries")                  \
  X(std::string, isapialias, "isapialias")                               \
  X(bool, cert_http, "certhttp")                                         \
  X(bool, cert_https, "certhttps")                                       \
  X(bool, cert_ssl, "certssl")                                           \
  X(bool, cert_tls, "certtls")                                           \
  X(std::string, cert_password, "certpassword")                          \
  X(bool, cert_checkpeer, "certcheckpeer")                               \
  X(bool, cert_checkvalid, "certcheckvalid")                             \
  X(std::string, cert_subject, "certsubject")                            \
  X(std::string, cert_rootcertificationfile, "certroot")                 \
  X(std::string, cert_certificationfile, "certcert")                     \
  X(std::string, cert_keyfile, "certkey")                                \
  X(bool, enablerootaliases, "enablerootaliases")                        \
  X(bool, enabledomainaliases, "enabledomainaliases")                    \
  X(std::string, banned, "banned")                                       \
  X(int32_t, readspeed, "readspeed")                                     \
  X(int32_t, writespeed, "writespeed")                                   \
  X(std::string, phpinipath, "phpinipath")                               \
  X(int32_t, httpport, "httpport")                                       \
  X(int32_t, httpsport, "httpsport")                                     \
  X(int32_t, maxloglines, "maxloglines")                                 \
  X(std::string, logextensions, "logextensions")                         \
  X(bool, logtofile, "logtofile")                                        \
  X(std::string, logfilename, "logfilename")                             \
  X(bool, nocloseconfirmation, "nocloseconfirmation")                    \
  X(std::string, redirect, "redirect")                                   \
  X(int32_t, logtofilelines, "logtofilelines")                           \
  X(bool, detailedmessaging, "detailedmessaging")                        \
  X(std::string, cgiextensions, "cgiextensions")                         \
  X(std::string, isapiextensions, "isapiextensions")                     \
  X(std::string, pathext, "pathext")                                     \
  X(bool, showtrayicon, "showtrayicon")                                  \
  X(bool, dontlogservefails, "dontlogservefails")                        \
  X(bool, dontlogunexistingfiles, "dontlogunexistingfiles")              \
  X(bool, dontlogbannedips, "dontlogbannedips")                          \
  X(bool, dontlogdate, "dontlogdate")                                    \
  X(bool, newlogfileondaychange, "newlogfileondaychange")                \
  X(bool, aban_enable, "aban_enable")                                    \
  X(int32_t, aban_minutes, "aban_minutes")                               \
  X(int32_t, aban_filenotfound, "aban_filenotfound")                     \
  X(bool, browsefolders, "browsefolders")                                \
  X(std::string, iconpath, "iconpath")                                   \
  X(std::string, iconalias, "iconalias")                                 \
  X(std::string, ipaddress, "ipaddress")                                 \
  X(std::string, mimelist, "")                                           \
  X(bool, uselogincookies, "uselogincookies")                            \
  X(bool, disableupdatecheck, "disableupdatecheck")                      \
  X(bool, upload_anonymous, "upload_anonymous")                          \
  X(bool, upload_member, "upload_member")                                \
  X(std::string, upload_masks, "upload_masks")                           \
  X(std::string, upload_folders, "upload_folders")                       \
  X(int32_t, cgi_timeout, "cgi_timeout")                                 \
  X(bool, internalaccounts, "internalaccounts")                          \
  X(std::string, accesslog, "accesslog")                                 \
  X(bool, keepalive, "keepalive")                                        \
  X(int32_t, keepalivetimeout, "keepalivetimeout")

// The data fields of the record (everything but the lock).
struct settingsvalues {
#define MW_SETTINGS_DECLARE(type, name, key) type name{};
  MW_SETTINGS_FIELDS(MW_SETTINGS_DECLARE)
#undef MW_SETTINGS_DECLARE
};

// Questions and messages of the settings editor, answered by whoever drives it (the
// command line). The default answers "no" and discards messages.
struct SettingsEditorCallbacks {
  std::function<bool(const std::string& question)> ask;   // Yes = true
  std::function<void(const std::string& message)> error;  // an error box
};

// What applysettings needs from the rest of the program: the alias saves and the
// listener restart. Registered by start-up.
struct SettingsHooks {
  std::function<bool()> saverootaliases;
  std::function<bool()> savedomainaliases;
  std::function<bool()> httplistenerrunning;
  std::function<void()> stophttpserver;
  std::function<void()> starthttpserver;
};

enum class ApplyOutcome { kSuccess, kInvalidHttpPort, kInvalidHttpsPort, kCancelled, kSaveFailed };

class settingsrecord {
 public:
  // Getters: one per field, each copying the field under the lock.
#define MW_SETTINGS_GETTER(type, name, key) \
  type get##name() const {                  \
    std::lock_guard<std::mutex> g(lock);    \
    return v_.name;                         \
  }
  MW_SETTINGS_FIELDS(MW_SETTINGS_GETTER)
#undef MW_SETTINGS_GETTER

  // A copy of every field taken under one lock.
  settingsvalues snapshot() const;
  // Replaces every field (tests and the offline command line).
  void setvalues(const settingsvalues& values);

  void setmainpath(const std::string& path);
  void setbuild(uint32_t build);
  void setstarttime(TDateTime t);
  void setdefaultsettings();
  // Reads httpsettings.lst and mimelisting.lst over the current values. False when
  // either exists but cannot be read (an unreadable settings file leaves every value
  // as it was; the MIME table is read all the same).
  bool loadsettings();
  // Whether mimelisting.lst exists but could not be read at the last load and has
  // not been edited since (the table in memory is then empty but not the file's).
  bool mimeunloaded() const;
  bool savesettings();
  ApplyOutcome applysettings(const settingsvalues& values, bool restart,
                             const SettingsEditorCallbacks& ui);
  void applypathext();
  void sethooks(SettingsHooks hooks);

  struct ExtensionMatch {
    bool found = false;
    std::string extension;  // the item as stored
    size_t position = 0;    // 1-based first occurrence in the path
  };
  ExtensionMatch matchphpextension(std::string_view path) const;
  ExtensionMatch matchcgiextension(std::string_view path) const;
  ExtensionMatch matchisapiextension(std::string_view path) const;
  bool isbanned(std::string_view address) const;
  // Appends "address||notes||" to banned, then saves the settings. Returns false and
  // adds nothing when `only_if_new` is set and the address is banned already.
  bool addbannedaddress(std::string_view address, std::string_view notes, bool only_if_new = false);
  std::string getmimetype(std::string_view extension) const;
  bool isuploaddenied(std::string_view filename) const;
  bool anyuploadfolder() const;
  bool isuploadfolder(std::string_view folder) const;
  bool isunloggedextension(std::string_view filename) const;
  void getdefaultfiles(StringList& list) const;
  std::string getredirect(std::string_view document) const;

 private:
  mutable std::mutex lock;
  settingsvalues v_;
  SettingsHooks hooks_;
  // The MIME table by lower-cased extension (first item of an extension wins), rebuilt
  // whenever `mimelist` may have changed, so a delivery looks its type up at once.
  std::unordered_map<std::string, std::string> mime_index_;
  // The MIME file exists but could not be read at load: it is not written until the
  // table is edited on purpose, and then it is kept aside first.
  bool mime_unloaded_ = false;
  bool mime_keep_aside_ = false;
  // The parsed `banned` list, rebuilt whenever the setting may have changed; a check
  // takes the pointer under the lock and matches without it.
  std::shared_ptr<const BanList> ban_list_;
  void RebuildIndexesLocked();  // the MIME index and the ban list
  void RebuildMimeIndexLocked();
  void RebuildBanListLocked();
  bool loadsettings_locked();
  // `log` receives event log lines, added by the caller after the lock is released.
  bool savesettings_locked(std::vector<std::string>& log);
};

// The process-wide settings record.
settingsrecord& settings();

// The MIME table: the built-in list overlaid with the platform's registered types (a
// mime.types file, when present), reduced to one item per extension ("ext=type" items,
// extension with its dot, lower case). An empty path leaves out the overlay.
StringList createmimetable(const std::string& registered_types_file = "/etc/mime.types");

}  // namespace mw
