// Generated directory listings: the table fragment that "||DIRLIST" inserts into
// pages, and the complete page sent for a folder without a default document.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/datetime.h"

namespace mw {

// One listed entry, with the facts taken from the directory read.
struct DirListEntry {
  std::string name;
  int64_t size = 0;    // 0 for folders
  TDateTime date = 0;  // local modification time at two-second resolution
};

// What a search of a folder found: folder and file rows, each sorted by name
// ignoring case, and the total size of every entry found.
struct DirListScan {
  std::vector<DirListEntry> folders;
  std::vector<DirListEntry> files;
  int64_t total = 0;
};

// Splits a search path into the folder to read (with its trailing "/") and the name
// mask: an existing folder, or a path ending in "/", is searched for every name
// ("*.*"); otherwise the last path segment is the mask.
void SplitSearchPath(const std::string& search_path, std::string& folder, std::string& mask);

// Reads the folder once. Hidden entries (names beginning with ".") are skipped, "."
// too, but ".." is kept as a folder; names are matched against the mask with
// MatchWildcards ignoring case ("*.*" and "*" match every name). Folder rows are
// kept only with `with_folders`. A folder that does not exist gives an empty scan;
// other read errors throw std::system_error naming the call that failed.
DirListScan ScanDirListFolder(const std::string& folder, const std::string& mask,
                              bool with_folders);

// The link target of the ".." row: one trailing "/" removed, then everything up to
// and including the last "/" ("/" when that is the first character; the text
// unchanged when there is none). "/docs/sub/" -> "/docs/", "/docs/" -> "/", "/" -> "".
std::string DirListParentUrl(std::string_view link_prefix);

// The icon file name of a file: its extension without the dot, then ".bmp".
std::string DirListIconName(std::string_view file_name);

// Turns a piece of listing text that comes from an entry's name (the shown name, the
// icon file name) into what the fragment holds in its place. The tag processor keeps
// such pieces apart from the page this way; empty means the text itself.
using DirListNameText = std::function<std::string(std::string text)>;

// The fragment text of a scan. Names are HTML-escaped where shown and percent-encoded
// in links; `icon_exists` tells whether the icon folder holds an icon file.
std::string FormatDirListFragment(const std::string& link_prefix, const DirListScan& scan,
                                  const std::string& icon_prefix,
                                  const std::function<bool(const std::string&)>& icon_exists,
                                  const DirListNameText& name_text = {});

// The table of a folder's entries (icon, linked name, size, date) framed by the
// START/End comments; "Error: Invalid directory mask<br>" for an empty search path.
std::string dirlistfragment(const std::string& link_prefix, const std::string& search_path,
                            bool with_folders, const std::string& icon_folder,
                            const std::string& icon_prefix, const DirListNameText& name_text = {});

// The complete listing page of `local_folder`, requested as `document`: the fragment
// with folder rows, under the server name and "Directory Listing of" the document.
std::string dirlistpage(const std::string& document, const std::string& local_folder,
                        const std::string& icon_folder, const std::string& icon_prefix);

}  // namespace mw
