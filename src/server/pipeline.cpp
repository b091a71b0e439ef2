// The request pipeline, step by step: redirect, session and identity, aliases and
// counting, URL mapping, default documents, icon and gateway recognition, upload,
// access check and the answer.
#include "server/pipeline.h"

#include <exception>
#include <mutex>

#include "accounts/httpdata.h"
#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "config/settings.h"
#include "dirlist/dirlist.h"
#include "log/logqueue.h"
#include "platform/upload_mark.h"
#include "protocol/server.h"
#include "server/delivery.h"
#include "server/gateway_access.h"
#include "server/login.h"
#include "server/statuspages.h"
#include "server/upload.h"
#include "stats/stats.h"
#include "support/files.h"
#include "support/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mw {

// --- Pure steps ----------------------------------------------------------------------

namespace {

// "/" and "\" become "/", then one leading "/" is removed.
std::string SlashesStripped(std::string_view url_path) {
  std::string p(url_path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

// Every "//" pair becomes "/" in one left-to-right pass.
std::string PairsCollapsed(const std::string& p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    out += p[i];
    if (p[i] == '/' && i + 1 < p.size() && p[i + 1] == '/') ++i;  // the pair becomes one
  }
  return out;
}

}  // namespace

std::string UrlToRelativePath(std::string_view url_path) {
  return PairsCollapsed(SlashesStripped(url_path));
}

std::string MapUrlToPath(const std::string& root, std::string_view url_path) {
  return PairsCollapsed(AddTrailingBackslash(root) + SlashesStripped(url_path));
}

namespace {

// Walks the folder names of a path one by one ("/" separated, empty names skipped).
class FolderCursor {
 public:
  explicit FolderCursor(std::string_view folders) : s_(folders) {}
  bool Next(std::string_view& name) {
    while (pos_ < s_.size() && s_[pos_] == '/') ++pos_;
    if (pos_ >= s_.size()) return false;
    size_t end = s_.find('/', pos_);
    if (end == std::string_view::npos) end = s_.size();
    name = s_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string DisplayName(const std::string& root, const std::string& path,
                        const std::string& alias_name) {
  // Every folder name of the root is a folder level (a trailing "/" is implied);
  // of the path, everything before its last "/".
  const size_t slash = path.rfind('/');
  const std::string_view dest_folder =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash + 1);
  const std::string_view dest_name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  FolderCursor base(root), dest(dest_folder);
  std::string_view b, d;
  bool more_base = base.Next(b), more_dest = dest.Next(d);
  while (more_base && more_dest && SameTextNordic(b, d, true)) {
    more_base = base.Next(b);
    more_dest = dest.Next(d);
  }
  std::string display;
  display.reserve(alias_name.size() + path.size() + 8);
  if (!alias_name.empty()) display.append("[").append(alias_name).append("]");
  display += '/';
  for (; more_base; more_base = base.Next(b)) display += "../";
  for (; more_dest; more_dest = dest.Next(d)) display.append(d).append("/");
  display.append(dest_name);
  return display;
}

std::string ParamsLogText(const StringList& params) {
  std::string text;
  if (params.size() == 1 && params[0].empty()) {
    text = "\"\"";
  } else {
    for (size_t i = 0; i < params.size(); ++i) {
      const std::string& item = params[i];
      bool quote = false;
      for (unsigned char c : item) {
        if (c <= ' ' || c == '"' || c == ',') {
          quote = true;
          break;
        }
      }
      if (i > 0) text += ',';
      if (quote) {
        text += '"';
        for (char c : item) {
          if (c == '"') text += '"';
          text += c;
        }
        text += '"';
      } else {
        text += item;
      }
    }
  }
  return ShortenOneLine(text, 128, "^", "");
}

std::string ExecuteLogText(const std::string& display_name, const std::string& action,
                           const StringList& params, bool isapi) {
  std::string line = "> Execute " + display_name;
  if (!action.empty()) line += (isapi ? ", Action = \"" : ", Action=\"") + action + "\"";
  if (!params.empty()) line += ", Params=\"" + ParamsLogText(params) + "\"";
  return line;
}

bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return LowerCaseNordic(text.substr(0, prefix.size())) == LowerCaseNordic(prefix);
}

bool MapIconRequest(std::string& path, const std::string& icon_alias, const std::string& icon_path,
                    std::string& rest) {
  const std::string alias = UrlToRelativePath(icon_alias);
  if (alias.empty()) return false;
  const size_t at = path.find(alias);
  if (at == std::string::npos) return false;
  rest = path.substr(at + alias.size());
  path = AddTrailingBackslash(icon_path) + rest;
  return true;
}

std::string GatewayAction(std::string_view document, std::string_view extension) {
  const size_t at = PosFrom(extension, document, true);
  if (at == 0) return std::string();
  return std::string(document.substr(at - 1 + extension.size()));
}

// --- The handler ---------------------------------------------------------------------

namespace {

// The steps ask about the same path several times; one look answers them all (the
// last path asked about is remembered). The look opens the path, so that a file to be
// sent is found and opened with one lookup of its name; what cannot be opened (no
// read permission) is looked at without opening.
class PathProbe {
 public:
  const struct stat* Get(const std::string& path) {
    if (!valid_ || path != path_) {
      path_ = path;
      valid_ = true;
      file_.Reset();
      found_ = false;
      if (!path.empty()) {
        // Not blocking on a named pipe, never taking a terminal.
        ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (fd.valid() && ::fstat(fd.get(), &st_) == 0) {
          found_ = true;
          if (S_ISREG(st_.st_mode)) file_ = std::move(fd);
        } else {
          found_ = ::stat(path.c_str(), &st_) == 0;
        }
      }
    }
    return found_ ? &st_ : nullptr;
  }
  bool IsFolder(const std::string& path) {
    const struct stat* st = Get(path);
    return st != nullptr && S_ISDIR(st->st_mode);
  }
  bool IsFile(const std::string& path) {
    const struct stat* st = Get(path);
    return st != nullptr && S_ISREG(st->st_mode);
  }
  // The facts of the path, with the open file handed over when the look opened it.
  FileFacts Facts(const std::string& path) {
    FileFacts facts;
    if (const struct stat* st = Get(path)) {
      facts.exists = true;
      facts.size = static_cast<int64_t>(st->st_size);
      facts.mtime = st->st_mtime;
      facts.file = std::move(file_);
    }
    return facts;
  }

 private:
  std::string path_;
  bool valid_ = false;
  bool found_ = false;
  struct stat st_ {};
  ScopedFd file_;  // the path, when it is a regular file that could be opened
};

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsExecutableFile(const std::string& path) {
  return IsFile(path) && ::access(path.c_str(), X_OK) == 0;
}

// A script or icon path that may be handed on: no ".." anywhere and inside `folder`.
bool ContainedPath(const std::string& path, const std::string& folder) {
  return path.find("..") == std::string::npos && StartsWithIgnoringCase(path, folder);
}

// Everything the steps pass on to each other.
struct RequestState {
  std::string scheme;
  std::string peer;
  std::string host;
  std::string path;
  std::string prefix_base;  // scheme://host> peer, (user follows)
  IdentityResult id;
  std::string root;
  std::string alias_name;
  std::string display;
  std::string script_path;  // PHP: the script; gateways: the cut path
  std::string extension;
  std::string action;
  bool icon = false;
  bool browse = false;
  bool php = false;
  bool cgi = false;
  bool isapi = false;
  bool bad_path = false;  // control characters in the decoded path

  std::string Prefix() const { return RequestLogPrefix(scheme, host, peer, id.user); }
  void Log(const std::string& message) const { addlogline(Prefix() + message); }
};

// Runs a program or extension library for the request and logs the run; failures are
// answered here. The program or library gets the real path of the file the request
// names and the real root folder, also when an alias or the redirect list changed it.
void RunGateway(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                const RequestState& r, bool isapi) {
  try {
    const std::string line = r.Prefix() + ExecuteLogText(r.display, r.action, request.Params, isapi);
    const bool https = r.scheme == "HTTPS";
    const std::string root = AddTrailingBackslash(ExpandFileName(r.root));
    if (isapi) {
      isapirunner(https).Execute(r.path, &context, &request, &response, root, false, r.action,
                                 r.script_path);
    } else {
      cgirunner(https).Execute(r.path, context, request, response, root, r.extension, r.action,
                               false, r.script_path);
    }
    addlogline(line);
    if (!isapi && r.php) serverstats().countdocument();
  } catch (const ProgramInputTooLarge& e) {
    // A program receives a form's data in its environment (QUERY_STRING), and the
    // system cannot start a program with a larger one.
    r.Log("> Request too large for " + r.display + ": " + e.what());
    response.SetResponseNo(413);
    response.ContentType = "text/html";
    response.ContentText =
        "<html><body><h2><font color=#ff0000>Request Entity Too Large</font></h2>"
        "The form data is too large for this program: a program receives it in its "
        "environment, which takes at most " +
        std::to_string(e.Limit()) +
        (e.Variable().empty() ? " bytes in all" : " bytes per variable") +
        ".<br><a href=\"/\">Continue</a></body></html>";
    response.ContentLength = static_cast<int64_t>(response.ContentText.size());
  } catch (...) {
    r.Log("> Failed to execute " + r.display);
    // The name comes from the URL: escaped so that it cannot add markup to the page.
    response.SetGeneratedBody("text/html", "<html><body><h2><font color=#ff0000>Failed to execute " +
                                               HtmlEscape(r.display) + "</font></h2></body></html>");
  }
}

}  // namespace

void IdHTTPServer1CommandGet(TIdContext& context, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response) {
  RequestState r;
  // Scheme, peer, host, path.
  r.scheme = SchemeOf(context);
  r.peer = context.PeerIP.empty() ? request.RemoteIP : context.PeerIP;
  r.host = request.Host;
  r.path = request.Document;

  // Redirect (the local path only).
  r.path = settings().getredirect(r.path);

  // No session.
  SessionPtr session = request.Session;
  if (!session) {
    SetBuiltinPage(response, kPageSessionFailed);
    addlogline(r.scheme + "://" + r.host + "> " + r.peer + "> Failed to create session");
    return;
  }

  // Identity, with the session locked.
  {
    std::lock_guard<std::mutex> g(session->Lock);
    r.id = resolveidentity(request, response, session->Content, RequestOrigin{r.scheme, r.host, r.peer},
                           r.path);
  }
  r.root = r.id.rootfolder;
  if (r.id.loggedin) request.MemberName = r.id.user;
  // The session cap ends members' sessions last.
  if (context.Server && context.Server->SessionList())
    context.Server->SessionList()->SetMember(session, r.id.loggedin);

  // Aliases, only for callers who are not logged in; a root alias wins.
  if (!r.id.loggedin) {
    if (settings().getenabledomainaliases()) {
      std::string folder;
      if (domainaliases().getdomainroot(r.host, folder) && !folder.empty()) {
        if (IsFolder(folder)) {
          r.root = folder;
          httpdata().setactiveuserroot(r.peer, folder);
        } else {
          r.Log("> Domain alias root doesn't exist (" + folder + ")");
        }
      }
    }
    if (settings().getenablerootaliases()) {
      std::string folder;
      std::string name;
      if (rootaliases().resolverootalias(r.path, folder, name)) {
        r.alias_name = name;
        if (!folder.empty()) {
          if (IsFolder(folder)) {
            r.root = folder;
            httpdata().setactiveuserroot(r.peer, folder);
          } else {
            r.Log("> Root alias root doesn't exist (" + folder + ")");
          }
        }
      }
    }
  }

  // Counting.
  if (r.id.newsession) {
    domainaliases().countdomainsession(r.host);
    rootaliases().countrootsession(r.alias_name);
  }
  domainaliases().countdomainconnection(r.host);
  rootaliases().countrootconnection(r.alias_name);

  // Mapping.
  r.root = AddTrailingBackslash(r.root);
  r.path = MapUrlToPath(r.root, r.path);
  // A decoded path with a control character (NUL included) is refused outright: it
  // never reaches the file system, where a NUL would silently cut it.
  r.bad_path = HasControlCharacter(r.path) || HasControlCharacter(request.Document);

  // Active user.
  httpdata().registeractiveuser(session->SessionID, r.peer, r.id.user, r.id.password, r.path);

  std::string icon_rest;
  PathProbe probe;
  if (!r.bad_path) {
    // Default documents.
    if (probe.IsFolder(r.path)) {
      StringList names;
      settings().getdefaultfiles(names);
      const std::string folder = AddTrailingBackslash(r.path);
      for (const std::string& name : names) {
        if (name.empty()) continue;
        const std::string candidate = folder + name;
        if (probe.IsFile(candidate)) {
          if (request.Document.empty() || request.Document.back() != '/') request.Document += '/';
          request.Document += name;
          r.path = candidate;
          break;
        }
      }
    }

    // Icon requests.
    r.icon = MapIconRequest(r.path, settings().geticonalias(), settings().geticonpath(), icon_rest);

    // Browse flag.
    if (settings().getbrowsefolders() ||
        (r.id.loggedin && httpdata().memberbrowsefolders(r.id.user, r.id.password))) {
      r.browse = probe.IsFolder(r.path);
    }

    // PHP.
    const auto php = settings().matchphpextension(r.path);
    if (php.found) {
      const std::string compiler = settings().getphpcompiler();
      if (compiler.empty()) {
        r.Log("> PHP scripting engine unavailbale");
      } else if (!IsFile(compiler)) {
        r.Log("> PHP compiler doesn't exist (" + compiler + ")");
      } else {
        r.script_path = r.path;
        r.path = compiler;
        const auto isapi = settings().matchisapiextension(compiler);
        const auto cgi = settings().matchcgiextension(compiler);
        if (cgi.found) {
          r.extension = cgi.extension;
        } else if (isapi.found) {
          r.extension = isapi.extension;
        }
        r.cgi = cgi.found;
        r.isapi = isapi.found && !cgi.found;
        // Programs carry no extension here: an executable interpreter is a CGI
        // program with an empty script extension.
        if (!cgi.found && !isapi.found && IsExecutableFile(compiler)) {
          r.cgi = true;
          r.extension.clear();
        }
        r.php = r.cgi || r.isapi;
        if (!r.php) {
          r.Log("> PHP compiler select fault (" + compiler + ")");
          r.script_path.clear();
        }
      }
    }

    // CGI and ISAPI programs named by the URL.
    if (!r.php) {
      settingsrecord::ExtensionMatch cgi, isapi;
      if (settings().getenablecgiapplications() &&
          PosFrom(settings().getcgialias(), request.Document, true) > 0) {
        cgi = settings().matchcgiextension(r.path);
      }
      if (settings().getenableisapilibraries() &&
          PosFrom(settings().getisapialias(), request.Document, true) > 0) {
        isapi = settings().matchisapiextension(r.path);
      }
      r.cgi = cgi.found;
      r.isapi = isapi.found;
      if (r.cgi || r.isapi) {
        const auto& m = isapi.found ? isapi : cgi;
        r.extension = m.extension;
        r.path = r.path.substr(0, m.position - 1 + m.extension.size());
        r.action = GatewayAction(request.Document, r.extension);
        r.script_path = r.path;
      }
    }
  }

  // Display name (of the script for PHP requests).
  r.display = DisplayName(r.root, r.php ? r.script_path : r.path, r.alias_name);

  // Upload.
  const bool member_upload = r.id.loggedin && settings().getupload_member();
  if (!r.bad_path && request.PostStream && !r.php && !r.cgi && !r.isapi &&
      (settings().getupload_anonymous() || member_upload)) {
    UploadCaller caller;
    caller.member = member_upload;
    caller.file_tags = r.id.loggedin && httpdata().memberallowfiletags(r.id.user, r.id.password);
    const UploadResult up = receiveupload(*request.PostStream, caller, r.root);
    if (up.size < 0) {
      r.Log("> Failed to receive file: " + up.error);
      senduploadfailed(context, request, response, r.id.user, r.id.password, r.peer, up.status);
      return;
    }
    r.Log("> File " + up.saved_path + " received (" + FormatByteSize(up.size) + ")");
    if (!settings().getresp_uploadok().empty()) {
      senduploadok(context, request, response, r.id.user, r.id.password, r.peer);
      return;
    }
  }

  // The answer.
  // Access check. Icon, PHP, CGI and ISAPI requests are held to their own
  // folders: an icon inside the icon folder, a script inside the root folder.
  bool denied = r.bad_path;
  if (!denied) {
    if (r.icon) {
      denied = icon_rest.find("..") != std::string::npos;
    } else if (r.php || r.cgi || r.isapi) {
      denied = !ContainedPath(r.script_path, r.root);
    } else {
      denied = r.path.find("..") != std::string::npos || !StartsWithIgnoringCase(r.path, r.root);
    }
  }
  if (denied) {
    r.Log("> Access denied " + r.display);
    sendunauthorized(context, request, response, r.id.user, r.id.password, r.peer);
    return;
  }
  // Login.
  if (r.id.loginattempt) {
    if (r.id.loggedin) {
      r.Log("> Logged in succesfully (" + r.root + ")");
      sendloginsuccesfull(context, request, response, r.id.user, r.id.password, r.peer);
    } else {
      r.Log("> Login failed");
      sendloginfailed(context, request, response, r.id.user, r.id.password, r.peer);
    }
    return;
  }
  // Password change.
  if (r.id.changeattempt) {
    if (r.id.passwordchanged) {
      r.Log("> Password changed");
      sendpasswordchanged(context, request, response, r.id.user, r.id.password, r.peer);
    } else {
      r.Log("> Failed to change password");
      sendpasswordchangefailed(context, request, response, r.id.user, r.id.password, r.peer);
    }
    return;
  }
  // Logout.
  if (r.id.logout) {
    r.Log("> Logged out succesfully");
    sendlogoutsuccesfull(context, request, response, r.id.user, r.id.password, r.peer);
    return;
  }
  // Folder listing.
  if (r.browse) {
    r.Log("> Browse folder " + r.display);
    response.SetGeneratedBody(
        "text/html", dirlistpage(request.Document, r.path, settings().geticonpath(), settings().geticonalias()));
    return;
  }
  // Gateways.
  const bool is_file = !r.bad_path && probe.IsFile(r.path);
  // A visitor's upload is never run: a marked script, program or library is sent as
  // it is, like any file.
  if ((r.cgi || r.isapi) && is_file) {
    const std::string& script = r.php ? r.script_path : r.path;
    if (IsFile(script) && IsMarkedUpload(script)) {
      servedocument(context, request, r.id.password, r.alias_name, r.display, script, r.id.user,
                    r.peer, response);
      return;
    }
  }
  if (r.cgi && is_file) {
    RunGateway(context, request, response, r, false);
    return;
  }
  if (r.isapi && is_file) {
    RunGateway(context, request, response, r, true);
    return;
  }
  // The document.
  if (is_file) {
    servedocument(context, request, r.id.password, r.alias_name, r.display, r.path, r.id.user, r.peer,
                  response, probe.Facts(r.path));
    return;
  }
  // Not found.
  if (!IsFolder(r.root)) {
    r.Log("> Folder doesn't exist (" + r.root + ")");
  } else if (!settings().getdontlogunexistingfiles()) {
    r.Log("> File not Found " + r.display);
  }
  sendfilenotfound(context, request, response, r.id.user, r.id.password, r.peer);
}

void IdHTTPServer1CommandOther(TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
  response.CustomHeaders.Add("Allow", std::string(kAllowedMethods));
  if (request.CommandType == THTTPCommandType::OPTIONS) {
    response.ContentLength = 0;  // the Allow line is the whole answer
    return;
  }
  // Nothing is done for any other method; the short status page says so.
  response.SetResponseNo(405);
  response.SetGeneratedBody("text/html", DefaultStatusBody(405));
}

}  // namespace mw
