// File upload: finds the target folder and the file in a multipart request body by
// searching fixed texts in a fixed order, applies the folder and file-name rules of
// the settings and saves the file. The body is scanned in chunks straight from its
// stream, so a large body is never held in memory a second time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/http_objects.h"
#include "support/strings.h"

namespace mw {

// Bytes read from the body per step of a search.
inline constexpr int64_t kUploadScanChunk = 64 * 1024;
// Longest text in front of the first "Content-Disposition:" that is taken as the
// boundary (multipart boundaries are at most 70 characters).
inline constexpr int64_t kMaxUploadBoundaryText = 4096;
// Longest target-folder text.
inline constexpr int64_t kMaxUploadFolderText = 4096;
// Longest file name (the part after the last "/", "\" or ":").
inline constexpr size_t kMaxUploadNameLength = 255;

// The status of a failed upload's answer, by its cause: a form that cannot be read,
// a folder or file name the rules refuse (or a target that cannot be written), and a
// file for which there is no room.
inline constexpr int kUploadMalformed = 400;
inline constexpr int kUploadRefused = 403;
inline constexpr int kUploadTooLarge = 413;

// Outcome of receiveupload: size is -1 on failure (error holds the text and status
// the answer's status), else the size of the saved file (saved_path holds its path).
struct UploadResult {
  int64_t size = -1;
  std::string saved_path;
  std::string error;
  int status = 0;
  bool marked = false;  // the saved file carries the upload mark
};

// Who is uploading.
struct UploadCaller {
  bool member = false;     // logged in, with upload_member set
  bool file_tags = false;  // a member with the file-tag right (allowfiletags)
};

// Scans `body` from its start (its position is changed) and saves the file.
// Folder rules: an anonymous caller gets the designed rules (upload_folders, else the
// root folder); a member without the file-tag right may write into the root folder
// (their home) and the accepted upload folders; a member with it anywhere. Nobody
// writes into the data folder itself, nor below it or into the program's content
// folders except inside a folder opened to uploads (the request's root folder, the
// site's root folder, an accepted upload folder). The file-name rules (upload_masks,
// safe names) always apply. `root_folder` is the request's root folder.
// A file saved for a caller without the file-tag right is marked as uploaded
// (platform/upload_mark.h), so it is never run; where the file system refuses the
// mark, a file the server would run (a text page while replacedata is on, a PHP, CGI
// or extension-library name) is refused instead.
// The file is written under a temporary name in the target folder and renamed over
// the final name when complete, so a failed write leaves no partial file, and a
// symbolic link planted under the final name is replaced, never written through.
UploadResult receiveupload(TStream& body, const UploadCaller& caller, const std::string& root_folder);

// The program's content folders (the default site, templates and icons it copies into
// new data folders): like the data folder, no upload writes into them. Set at start-up.
void SetProgramContentFolders(const StringList& folders);

// Whether the server would run a file of this name rather than send it as it is: a
// type containing "text" while replacedata is on, or a PHP, CGI or extension-library
// extension anywhere in the name (as requests are recognised).
bool WouldRunUploadedName(std::string_view name);

// Position (0-based) of the first occurrence of `pattern` in `stream` at or after
// `from`, read in chunks; -1 when none (an empty pattern is never found).
int64_t StreamFind(TStream& stream, std::string_view pattern, int64_t from);

// The file name kept from the name text of the form: the part after its last "/",
// "\" or ":".
std::string UploadFileNamePart(std::string_view name);
// Whether a kept name may be saved: not empty, not "." or "..", no control
// character, at most kMaxUploadNameLength bytes.
bool SafeUploadName(std::string_view name);

}  // namespace mw
