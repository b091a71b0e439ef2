// Generated directory listings: one read of the folder (one status per listed entry,
// through the open folder), then the table fragment or the whole listing page written
// into one reserved string.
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

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kAllNames = "*.*";

// A file or folder name as listing text, appended: HTML-escaped, and with "|" written
// as a character reference. A listing fragment goes into pages that the tag processor
// reads again, and names are not always the administrator's (uploads choose them): a
// name such as "||DELETE(x)" must stay text, not become a tag.
void AppendListedName(std::string& out, std::string_view name) {
  AppendHtmlEscaped(out, name, /*bar_as_reference=*/true);
}

// Date texts of the rows: entries of one folder often share a date (files copied or
// unpacked together), and the text of the last date is kept.
class DateTexts {
 public:
  void Append(std::string& out, TDateTime date) {
    if (!valid_ || date != date_) {
      text_.clear();
      AppendDateTimeText(text_, date);
      date_ = date;
      valid_ = true;
    }
    out += text_;
  }

 private:
  bool valid_ = false;
  TDateTime date_ = 0;
  std::string text_;
};

// Local modification times cut to the even second, as the file date look-up gives
// them; the last one converted is kept, for entries of the same time.
class EntryDates {
 public:
  TDateTime Of(const struct stat& st) {
    std::time_t t = st.st_mtim.tv_sec;
    t -= ((t % 2) + 2) % 2;
    if (!valid_ || t != time_) {
      date_ = UnixToDateTime(t);
      time_ = t;
      valid_ = true;
    }
    return date_;
  }

 private:
  bool valid_ = false;
  std::time_t time_ = 0;
  TDateTime date_ = 0;
};

bool MaskMatches(std::string_view name, const std::string& mask) {
  if (mask == kAllNames || mask == "*") return true;
  return MatchWildcards(name, mask, true);
}

// The first eight bytes of a text as one number whose order is the order of the
// texts' first eight bytes (a shorter text is padded with zero bytes, below every
// character of a name).
uint64_t OrderPrefix(std::string_view text) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) {
    prefix <<= 8;
    if (i < text.size()) prefix |= static_cast<unsigned char>(text[i]);
  }
  return prefix;
}

// Sorts by name ignoring case; names equal but for case keep a fixed order. The
// folded names are kept one after the other in one string (folding keeps every
// name's length); the sort moves small keys, and most comparisons are decided by the
// numbers made of the first eight bytes.
void SortByName(std::vector<DirListEntry>& entries) {
  const size_t n = entries.size();
  if (n < 2) return;
  size_t total = 0;
  for (const DirListEntry& e : entries) total += e.name.size();
  std::string folded;
  folded.reserve(total);
  for (const DirListEntry& e : entries) folded += LowerCaseNordic(e.name);
  struct Key {
    uint64_t prefix;
    std::string_view folded;
    size_t row;
  };
  std::vector<Key> keys;
  keys.reserve(n);
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view key(folded.data() + at, entries[i].name.size());
    keys.push_back(Key{OrderPrefix(key), key, i});
    at += key.size();
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = a.folded.compare(b.folded);
    if (c != 0) return c < 0;
    return entries[a.row].name < entries[b.row].name;
  });
  std::vector<DirListEntry> sorted;
  sorted.reserve(n);
  for (const Key& key : keys) sorted.push_back(std::move(entries[key.row]));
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

// Bytes the fragment of a scan takes, at least (names that need escaping take more).
size_t FragmentSize(const std::string& link_prefix, const DirListScan& scan,
                    const std::string& icon_prefix) {
  size_t size = 600;
  for (const auto* rows : {&scan.folders, &scan.files}) {
    for (const DirListEntry& e : *rows)
      size += 200 + link_prefix.size() + icon_prefix.size() + 3 * e.name.size();
  }
  return size;
}

// The fragment text of a scan, appended to `out`.
void AppendFragment(std::string& out, const std::string& link_prefix, const DirListScan& scan,
                    const std::string& icon_prefix,
                    const std::function<bool(const std::string&)>& icon_exists,
                    const DirListNameText& name_text) {
  // A row's link: the encoded name after the link prefix, showing the name as it is
  // or as what name_text makes of its listing text.
  auto append_link = [&out, &link_prefix, &name_text](std::string_view name) {
    out += "<a href=\"";
    out += link_prefix;
    AppendUrlEncodedPath(out, name);
    out += "\">";
    if (!name_text) {
      AppendListedName(out, name);
    } else {
      std::string text;
      AppendListedName(text, name);
      out += name_text(std::move(text));
    }
    out += "</a>";
  };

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

  DateTexts dates;
  for (const DirListEntry& folder : scan.folders) {
    out += "<tr valign=top><td><img width=16 src=\"";
    out += icon_prefix;
    out += "FolderExt.bmp\"></td><td><font size=2>";
    if (folder.name == "..") {
      out += "<a href=\"";
      out += DirListParentUrl(link_prefix);
      out += "\">Up to Higher Level Directory</a><br><br>";
    } else {
      append_link(folder.name);
    }
    out += "</td><td><font size=2></td><td align=right><font size=2>";
    dates.Append(out, folder.date);
    out += "</td></tr>";
    out += kCrLf;
  }

  // Icons are looked up once per icon name; the map holds the text shown for each.
  std::unordered_map<std::string, std::string> icons;
  for (const DirListEntry& file : scan.files) {
    const std::string icon = DirListIconName(file.name);
    auto found = icons.find(icon);
    if (found == icons.end()) {
      std::string shown = !icon_exists(icon) ? std::string("Unknown.bmp")
                          : name_text        ? name_text(icon)
                                             : icon;
      found = icons.emplace(icon, std::move(shown)).first;
    }
    out += "<tr valign=top><td><img width=16 src=\"";
    out += icon_prefix;
    out += found->second;
    out += "\"> </td><td><font size=2>";
    append_link(file.name);
    out += "</td><td><font size=2>";
    AppendByteSize(out, file.size);
    out += "</td><td align=right><font size=2>";
    dates.Append(out, file.date);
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
}

constexpr std::string_view kInvalidMask = "Error: Invalid directory mask<br>";

// The scan of a search path (see dirlistfragment); false for an empty one.
bool ScanSearchPath(const std::string& search_path, bool with_folders, DirListScan& scan) {
  if (search_path.empty()) return false;
  std::string folder, mask;
  SplitSearchPath(search_path, folder, mask);
  scan = ScanDirListFolder(folder, mask, with_folders);
  return true;
}

std::function<bool(const std::string&)> IconLookup(const std::string& icon_folder) {
  return [&icon_folder](const std::string& icon) { return FileExists(icon_folder + icon); };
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
  EntryDates dates;
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw SystemError("readdir()");
      break;
    }
    const std::string_view name = entry->d_name;
    const bool parent = name == "..";
    if (name == "." || (name.front() == '.' && !parent)) continue;  // hidden
    // A folder entry needs no status when folder rows are not wanted.
    if (!with_folders && entry->d_type == DT_DIR) continue;
    if (!MaskMatches(name, mask)) continue;
    // The facts of the entry come with this one read: its status through the open
    // folder. A broken symbolic link is listed as the link itself; an entry that
    // vanished meanwhile is left out.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 &&
        ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    const bool folder = S_ISDIR(st.st_mode);
    if (folder && !with_folders) continue;
    DirListEntry& listed = (folder ? scan.folders : scan.files).emplace_back();
    listed.name.assign(name);
    listed.date = dates.Of(st);
    if (!folder) {
      listed.size = static_cast<int64_t>(st.st_size);
      scan.total += listed.size;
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
  std::string out;
  out.reserve(FragmentSize(link_prefix, scan, icon_prefix));
  AppendFragment(out, link_prefix, scan, icon_prefix, icon_exists, name_text);
  return out;
}

std::string dirlistfragment(const std::string& link_prefix, const std::string& search_path,
                            bool with_folders, const std::string& icon_folder,
                            const std::string& icon_prefix, const DirListNameText& name_text) {
  DirListScan scan;
  if (!ScanSearchPath(search_path, with_folders, scan)) return std::string(kInvalidMask);
  return FormatDirListFragment(link_prefix, scan, icon_prefix, IconLookup(icon_folder),
                               name_text);
}

std::string dirlistpage(const std::string& document, const std::string& local_folder,
                        const std::string& icon_folder, const std::string& icon_prefix) {
  std::string link_prefix = document;
  if (link_prefix.empty() || link_prefix.back() != kPathDelim) link_prefix += kPathDelim;
  // The document is the decoded request path: links carry it percent-encoded and
  // the heading shows it HTML-escaped, so a folder name cannot inject markup.
  link_prefix = UrlEncodePath(link_prefix);
  DirListScan scan;
  const bool valid = ScanSearchPath(AddTrailingBackslash(local_folder), true, scan);
  const std::string servername = settings().getservername();
  const std::string heading = HtmlEscape(document);
  const std::string updated = DateTimeText(Now());

  // The page is written into one string, reserved for all of it.
  std::string out;
  out.reserve(FragmentSize(link_prefix, scan, icon_prefix) + servername.size() +
              heading.size() + 900);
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
  if (valid) {
    AppendFragment(out, link_prefix, scan, icon_prefix, IconLookup(icon_folder), {});
  } else {
    out += kInvalidMask;
  }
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
