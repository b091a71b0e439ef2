// Generated directory listings: one read of the folder, then the table fragment and
// the listing page built in one reserved string each.
#include "dirlist/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "config/settings.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/strings.h"

namespace mw {

namespace {

// A file or folder name as listing text: HTML-escaped, and with "|" written as a
// character reference. A listing fragment goes into pages that the tag processor
// reads again, and names are not always the administrator's (uploads choose them):
// a name such as "||DELETE(x)" must stay text, not become a tag.
std::string ListedName(std::string_view name) {
  std::string out;
  for (char c : HtmlEscape(name)) {
    if (c == '|') {
      out += "&#124;";
    } else {
      out += c;
    }
  }
  return out;
}


constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kAllNames = "*.*";

// Local modification time cut to the even second, as the file date look-up gives it.
TDateTime EntryDate(const struct stat& st) {
  std::time_t t = st.st_mtim.tv_sec;
  t -= ((t % 2) + 2) % 2;
  return UnixToDateTime(t);
}

bool MaskMatches(const std::string& name, const std::string& mask) {
  if (mask == kAllNames || mask == "*") return true;
  return MatchWildcards(name, mask, true);
}

// Sorts by name ignoring case; names equal but for case keep a fixed order.
void SortByName(std::vector<DirListEntry>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    keys.emplace_back(LowerCaseNordic(entries[i].name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return entries[a.second].name < entries[b.second].name;
  });
  std::vector<DirListEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
  entries = std::move(sorted);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The error names the call and the reason but not the folder: its text may reach a
// visitor as the body of a 500 answer, and the local path is none of their business.
std::system_error SystemError(const char* call) {
  return std::system_error(errno, std::generic_category(), std::string(call) + " failed");
}

}  // namespace

void SplitSearchPath(const std::string& search_path, std::string& folder, std::string& mask) {
  std::string path = search_path;
  if (DirectoryExists(path)) path = AddTrailingBackslash(path);
  if (!path.empty() && path.back() == kPathDelim) path += kAllNames;
  size_t slash = path.rfind(kPathDelim);
  if (slash == std::string::npos) {
    folder.clear();
    mask = path;
  } else {
    folder = path.substr(0, slash + 1);
    mask = path.substr(slash + 1);
  }
}

DirListScan ScanDirListFolder(const std::string& folder, const std::string& mask,
                              bool with_folders) {
  DirListScan scan;
  const std::string open_path = folder.empty() ? std::string(".") : folder;
  int fd = ::open(open_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return scan;
    throw SystemError("open()");
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    throw SystemError("fdopendir()");
  }
  const int dir_fd = ::dirfd(dir.get());
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw SystemError("readdir()");
      break;
    }
    std::string name = entry->d_name;
    const bool parent = name == "..";
    if (name == "." || (name.front() == '.' && !parent)) continue;  // hidden
    if (!MaskMatches(name, mask)) continue;
    // The facts of the entry come with this one read: its status through the open
    // folder. A broken symbolic link is listed as the link itself; an entry that
    // vanished meanwhile is left out.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0 &&
        ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    DirListEntry listed;
    listed.date = EntryDate(st);
    if (S_ISDIR(st.st_mode)) {
      if (!with_folders) continue;
      listed.name = std::move(name);
      scan.folders.push_back(std::move(listed));
    } else {
      listed.size = static_cast<int64_t>(st.st_size);
      scan.total += listed.size;
      listed.name = std::move(name);
      scan.files.push_back(std::move(listed));
    }
  }
  SortByName(scan.folders);
  SortByName(scan.files);
  return scan;
}

std::string DirListParentUrl(std::string_view link_prefix) {
  std::string_view text = link_prefix;
  if (!text.empty() && text.back() == kPathDelim) text.remove_suffix(1);
  size_t slash = text.rfind(kPathDelim);
  if (slash == std::string_view::npos) return std::string(text);
  if (slash == 0) return std::string(kPathDelimText);
  return std::string(text.substr(0, slash + 1));
}

std::string DirListIconName(std::string_view file_name) {
  std::string ext = ExtractFileExt(file_name);
  if (!ext.empty()) ext.erase(0, 1);
  return ext + ".bmp";
}

std::string FormatDirListFragment(const std::string& link_prefix, const DirListScan& scan,
                                  const std::string& icon_prefix,
                                  const std::function<bool(const std::string&)>& icon_exists,
                                  const DirListNameText& name_text) {
  auto from_name = [&name_text](std::string text) {
    return name_text ? name_text(std::move(text)) : text;
  };
  std::string out;
  size_t estimate = 600;
  for (const auto* rows : {&scan.folders, &scan.files}) {
    for (const auto& e : *rows)
      estimate += 260 + link_prefix.size() + icon_prefix.size() + 3 * e.name.size();
  }
  out.reserve(estimate);

  out += kCrLf;
  out += kCrLf;
  out += "<!-- START of MWK GENERATED DIRLIST -->";
  out += kCrLf;
  out += "<table width=100%>";
  out += kCrLf;
  out +=
      "<tr valign=top><td width=20></td><td><font size=2><i>Filename</i></td>"
      "<td><font size=2><i>Size</i></td><td align=right><font size=2><i>Date</i></td>"
      "</tr><tr><td></td></tr>";

  for (const DirListEntry& folder : scan.folders) {
    out += "<tr valign=top><td><img width=16 src=\"";
    out += icon_prefix;
    out += "FolderExt.bmp\"></td><td><font size=2>";
    if (folder.name == "..") {
      out += "<a href=\"";
      out += DirListParentUrl(link_prefix);
      out += "\">Up to Higher Level Directory</a><br><br>";
    } else {
      out += "<a href=\"";
      out += link_prefix;
      out += UrlEncodePath(folder.name);
      out += "\">";
      out += from_name(ListedName(folder.name));
      out += "</a>";
    }
    out += "</td><td><font size=2></td><td align=right><font size=2>";
    out += DateTimeText(folder.date);
    out += "</td></tr>";
    out += kCrLf;
  }

  // Icons are looked up once per icon name.
  std::unordered_map<std::string, std::string> icons;
  for (const DirListEntry& file : scan.files) {
    std::string icon = DirListIconName(file.name);
    auto found = icons.find(icon);
    if (found == icons.end()) {
      std::string shown = icon_exists(icon) ? from_name(icon) : std::string("Unknown.bmp");
      found = icons.emplace(std::move(icon), std::move(shown)).first;
    }
    out += "<tr valign=top><td><img width=16 src=\"";
    out += icon_prefix;
    out += found->second;
    out += "\"> </td><td><font size=2><a href=\"";
    out += link_prefix;
    out += UrlEncodePath(file.name);
    out += "\">";
    out += from_name(ListedName(file.name));
    out += "</a></td><td><font size=2>";
    out += FormatByteSize(file.size);
    out += "</td><td align=right><font size=2>";
    out += DateTimeText(file.date);
    out += "</td></tr>";
    out += kCrLf;
  }

  out += "<tr><td></td></tr><tr valign=top><td colspan=5><font size=2><i>";
  out += std::to_string(scan.files.size());
  out += " items (";
  out += FormatByteSize(scan.total);
  out += ")</i></td></tr>";
  out += kCrLf;
  out += "</table>";
  out += kCrLf;
  out += "<!-- End of MWK GENERATED DIRLIST -->";
  out += kCrLf;
  out += kCrLf;
  return out;
}

std::string dirlistfragment(const std::string& link_prefix, const std::string& search_path,
                            bool with_folders, const std::string& icon_folder,
                            const std::string& icon_prefix, const DirListNameText& name_text) {
  if (search_path.empty()) return "Error: Invalid directory mask<br>";
  std::string folder, mask;
  SplitSearchPath(search_path, folder, mask);
  const DirListScan scan = ScanDirListFolder(folder, mask, with_folders);
  return FormatDirListFragment(
      link_prefix, scan, icon_prefix,
      [&](const std::string& icon) { return FileExists(icon_folder + icon); }, name_text);
}

std::string dirlistpage(const std::string& document, const std::string& local_folder,
                        const std::string& icon_folder, const std::string& icon_prefix) {
  std::string link_prefix = document;
  if (link_prefix.empty() || link_prefix.back() != kPathDelim) link_prefix += kPathDelim;
  // The document is the decoded request path: links carry it percent-encoded and
  // the heading shows it HTML-escaped, so a folder name cannot inject markup.
  const std::string fragment =
      dirlistfragment(UrlEncodePath(link_prefix), AddTrailingBackslash(local_folder), true,
                      icon_folder, icon_prefix);
  const std::string servername = settings().getservername();
  const std::string heading = HtmlEscape(document);
  const std::string updated = DateTimeText(Now());

  std::string out;
  out.reserve(fragment.size() + servername.size() + heading.size() + 900);
  auto line = [&out](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out += a;
    out += b;
    out += c;
    out += kCrLf;
  };
  line(" <html>");
  line("   <HEAD>");
  line("\t    <TITLE>Directory Listing</TITLE>");
  line("     <meta name=\"description\" content=\"Directory Listing\">");
  line("   </HEAD>");
  line(" <body>");
  line("   <center>");
  line("   <font face=\"Verdana\" color=#000000>");
  line("   <table width=800>");
  line("     <tr valign=top>");
  line("     <td bgcolor=#000000>");
  line("       <font color=#ffffff size=3>", servername, "<br>");
  line("     </td></tr>");
  line("     <tr valign=top>");
  line("     <td bgcolor=#cccccc>");
  line("       <font color=#000000 size=4>Directory Listing of ");
  line("       <font color=#0000ff size=4>", heading, "<br>");
  line("     </td></tr>");
  line("     <tr valign=top>");
  line("     <td bgcolor=#ffffff>");
  out += fragment;
  line("     </td></tr>");
  line("     <tr valign=top>");
  line("     <td bgcolor=#cccccc>");
  line("       <font face=\"Verdana\" color=#000000 size=3>Updated ", updated);
  line("     </td></tr>");
  line("    </table>");
  line("   </center>");
  line(" </body>");
  line(" </html>");
  return out;
}

}  // namespace mw
