// File upload: the fixed-text search over the body stream and the saving of the file.
#include "server/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

#include "config/settings.h"
#include "platform/upload_mark.h"
#include "support/files.h"
#include "support/scoped_fd.h"
#include "support/strings.h"

namespace mw {

namespace {

constexpr std::string_view kContentDisposition = "Content-Disposition:";
constexpr std::string_view kFolderField = "name=\"uploadfolder\"";
constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kFileNameField = "filename=\"";

UploadResult Fail(int status, std::string error) {
  UploadResult r;
  r.status = status;
  r.error = std::move(error);
  return r;
}

// The status of a file that could not be saved: no room for it is "too large",
// anything else a refusal of the target.
int SavingStatus(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG ? kUploadTooLarge : kUploadRefused;
}

// Bytes [start, start + length) of the stream.
std::string ReadRange(TStream& stream, int64_t start, int64_t length) {
  std::string out;
  if (length <= 0) return out;
  out.resize(static_cast<size_t>(length));
  stream.Seek(start);
  int64_t got = 0;
  while (got < length) {
    const int64_t n = stream.Read(out.data() + got, length - got);
    if (n <= 0) break;
    got += n;
  }
  out.resize(static_cast<size_t>(got));
  return out;
}

// Leading and trailing blanks and control characters removed.
std::string TrimControl(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A ".." segment, with "/" or "\" as separators.
bool HasDotDotSegment(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

bool StartsWithUpper(std::string_view text, std::string_view prefix) {
  const std::string t = UpperCaseNordic(text);
  const std::string p = UpperCaseNordic(prefix);
  return t.compare(0, p.size(), p) == 0 && t.size() >= p.size();
}

// The real path of an existing folder (symbolic links resolved), "" when it cannot
// be resolved.
std::string RealFolder(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::string();
  std::string out(r);
  std::free(r);
  return out;
}

// The folder once resolved must still satisfy the prefix rule against one of the
// accepted bases, themselves resolved. A base ending in "/" keeps its "/".
bool ResolvedInside(const std::string& real_folder, const StringList& bases) {
  const std::string folder = AddTrailingBackslash(real_folder);
  for (const std::string& base : bases) {
    if (base.empty()) continue;
    std::string real_base = RealFolder(base);
    if (real_base.empty()) {
      real_base = base;
    } else if (base.back() == '/' || base.back() == '\\') {
      real_base = AddTrailingBackslash(real_base);
    }
    if (StartsWithUpper(folder, real_base)) return true;
  }
  return false;
}

std::mutex g_content_mu;
StringList g_content_folders;

// `folder` (resolved, with a trailing "/") lies in `base` (resolved, "/" appended).
// Resolved paths are the names the file system has: compared exactly.
bool InsideFolder(const std::string& folder, const std::string& base) {
  if (base.empty()) return false;
  const std::string b = AddTrailingBackslash(base);
  return folder.compare(0, b.size(), b) == 0;
}

// The resolved form of a folder path; the lexical one when it does not resolve.
std::string ResolvedOrExpanded(const std::string& path) {
  const std::string real = RealFolder(path);
  return real.empty() ? ExpandFileName(path) : real;
}

// Whether the (resolved) target folder lies where no upload may write: the data folder
// itself, or inside the data folder or a program content folder without lying inside a
// folder opened to uploads.
bool ProtectedTarget(const std::string& real_folder, const std::string& root_folder) {
  const std::string folder = AddTrailingBackslash(real_folder);
  const std::string data = settings().getmainpath();
  if (data.empty()) return false;
  const std::string real_data = AddTrailingBackslash(ResolvedOrExpanded(data));
  if (folder == real_data) return true;
  StringList guarded{real_data};
  {
    std::lock_guard<std::mutex> g(g_content_mu);
    for (const std::string& f : g_content_folders) guarded.push_back(ResolvedOrExpanded(f));
  }
  bool inside_guarded = false;
  for (const std::string& g : guarded) inside_guarded = inside_guarded || InsideFolder(folder, g);
  if (!inside_guarded) return false;
  StringList open{root_folder, settings().gethomedirectory()};
  for (const std::string& item : SplitText(settings().getupload_folders())) {
    if (!item.empty()) open.push_back(item);
  }
  for (const std::string& o : open) {
    if (!o.empty() && InsideFolder(folder, ResolvedOrExpanded(o))) return false;
  }
  return true;
}

}  // namespace

void SetProgramContentFolders(const StringList& folders) {
  std::lock_guard<std::mutex> g(g_content_mu);
  g_content_folders = folders;
}

bool WouldRunUploadedName(std::string_view name) {
  const std::string type = settings().getmimetype(LowerCaseNordic(ExtractFileExt(name)));
  if (settings().getreplacedata() && type.find("text") != std::string::npos) return true;
  return settings().matchphpextension(name).found || settings().matchcgiextension(name).found ||
         settings().matchisapiextension(name).found;
}

int64_t StreamFind(TStream& stream, std::string_view pattern, int64_t from) {
  if (pattern.empty()) return -1;
  if (from < 0) from = 0;
  if (from >= stream.Size()) return -1;
  std::string buf;
  int64_t buf_start = from;
  stream.Seek(from);
  std::string chunk(static_cast<size_t>(kUploadScanChunk), '\0');
  for (;;) {
    const int64_t n = stream.Read(chunk.data(), kUploadScanChunk);
    if (n <= 0) return -1;
    const size_t search_from = buf.size() >= pattern.size() ? buf.size() - pattern.size() + 1 : 0;
    buf.append(chunk.data(), static_cast<size_t>(n));
    const size_t at = buf.find(pattern, search_from);
    if (at != std::string::npos) return buf_start + static_cast<int64_t>(at);
    // Keep only the tail that may begin an occurrence spanning the next chunk.
    const size_t keep = pattern.size() - 1;
    if (buf.size() > keep) {
      const size_t drop = buf.size() - keep;
      buf.erase(0, drop);
      buf_start += static_cast<int64_t>(drop);
    }
  }
}

std::string UploadFileNamePart(std::string_view name) {
  const size_t cut = name.find_last_of("/\\:");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

bool SafeUploadName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > kMaxUploadNameLength) return false;
  return !HasControl(name);
}

UploadResult receiveupload(TStream& body, const UploadCaller& caller, const std::string& root_folder) {
  const bool member = caller.member;
  // The boundary: the text in front of the first part's headers.
  const int64_t disposition = StreamFind(body, kContentDisposition, 0);
  if (disposition < 0 || disposition > kMaxUploadBoundaryText) {
    return Fail(kUploadMalformed, "Failed to retrieve boundary string");
  }
  const std::string boundary = TrimControl(ReadRange(body, 0, disposition));

  // The target folder field.
  int64_t p = StreamFind(body, kFolderField, 0);
  if (p < 0) return Fail(kUploadMalformed, "No target folder defined");
  int64_t q = StreamFind(body, kBlankLine, p + 1);
  if (q < 0) return Fail(kUploadMalformed, "Failed to locate target folder start");
  p = q + static_cast<int64_t>(kBlankLine.size());
  q = StreamFind(body, boundary, p + 1);
  if (q < 0) return Fail(kUploadMalformed, "Failed to locate target folder end");
  const int64_t folder_length = q - 2 - p;
  std::string folder =
      ReadRange(body, p, folder_length > kMaxUploadFolderText ? kMaxUploadFolderText : folder_length);
  if (folder_length > kMaxUploadFolderText) {
    return Fail(kUploadRefused, "Upload folder not accepted (" + folder + ")");
  }

  // Folder rules. Beyond the prefix rules, a ".." segment or a control character is
  // refused for everyone: folders are compared as text, and such a text can name a
  // place the text does not show.
  const std::string not_accepted = "Upload folder not accepted (" + folder + ")";
  const bool any_folder = settings().anyuploadfolder();
  // A member without the file-tag right stays in their own root folder and the
  // accepted upload folders.
  const bool confined = !member || !caller.file_tags;
  if (!member) {
    if (any_folder && !StartsWithUpper(folder, root_folder)) {
      return Fail(kUploadRefused, "Upload folder not under web root (" + folder + ")");
    }
    if (!settings().isuploadfolder(folder)) return Fail(kUploadRefused, not_accepted);
  } else if (confined) {
    // The home itself may be named without its final "/".
    if (!StartsWithUpper(AddTrailingBackslash(folder), root_folder) &&
        (any_folder || !settings().isuploadfolder(folder))) {
      return Fail(kUploadRefused, not_accepted);
    }
  }
  if (HasDotDotSegment(folder) || HasControl(folder)) return Fail(kUploadRefused, not_accepted);
  // Once symbolic links are resolved the folder must still lie inside the root folder
  // or an accepted folder. A folder that cannot be resolved does not exist; saving
  // into it fails below.
  const std::string real_folder = RealFolder(folder);
  if (confined && !real_folder.empty()) {
    StringList bases;
    if (member || any_folder) bases.push_back(root_folder);
    if (!any_folder) {
      for (const std::string& item : SplitText(settings().getupload_folders())) {
        if (!item.empty() && StartsWithUpper(folder, item)) bases.push_back(item);
      }
    }
    if (!ResolvedInside(real_folder, bases)) return Fail(kUploadRefused, not_accepted);
  }
  if (ProtectedTarget(real_folder.empty() ? ExpandFileName(folder) : real_folder, root_folder)) {
    return Fail(kUploadRefused, not_accepted);
  }

  // The file name: the text between the quotes after "filename=", scanned in
  // chunks; only the part after the last "/", "\" or ":" is kept.
  q = StreamFind(body, kFileNameField, p + 1);
  if (q < 0) return Fail(kUploadMalformed, "Failed to locate file name");
  p = q + static_cast<int64_t>(kFileNameField.size());
  q = StreamFind(body, "\"", p + 1);
  if (q < 0) return Fail(kUploadMalformed, "Failed to locate end of file name");
  std::string name;
  bool name_too_long = false;
  {
    body.Seek(p);
    std::string chunk(static_cast<size_t>(kUploadScanChunk), '\0');
    int64_t left = q - p;
    while (left > 0) {
      const int64_t n = body.Read(chunk.data(), left < kUploadScanChunk ? left : kUploadScanChunk);
      if (n <= 0) break;
      for (int64_t i = 0; i < n; ++i) {
        const char c = chunk[static_cast<size_t>(i)];
        if (c == '/' || c == '\\' || c == ':') {
          name.clear();
          name_too_long = false;
        } else if (name.size() < kMaxUploadNameLength + 1) {
          name.push_back(c);
        } else {
          name_too_long = true;
        }
      }
      left -= n;
    }
  }
  if (name_too_long || !SafeUploadName(name) || settings().isuploaddenied(name)) {
    return Fail(kUploadRefused, "Not allowed to upload " + name);
  }

  // The content.
  q = StreamFind(body, kBlankLine, p + 1);
  if (q < 0) return Fail(kUploadMalformed, "Failed to locate content start");
  const int64_t content_start = q + static_cast<int64_t>(kBlankLine.size());
  q = StreamFind(body, boundary, content_start + 1);
  if (q < 0) return Fail(kUploadMalformed, "Failed to locate end of content");
  const int64_t content_length = q - 2 - content_start;

  UploadResult result;
  result.saved_path = folder;
  if (result.saved_path.empty() || (result.saved_path.back() != '/' && result.saved_path.back() != '\\')) {
    result.saved_path += '/';
  }
  result.saved_path += name;
  const std::string saving_error = "Exception on saving " + name;

  // Save: a temporary file in the (resolved) folder, renamed over the name when
  // complete.
  const std::string& open_folder = real_folder.empty() ? folder : real_folder;
  ScopedFd dir(::open(open_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(SavingStatus(errno), saving_error);
  std::random_device rd;
  std::string temp_name;
  ScopedFd out;
  for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
    temp_name = ".upload-" + std::string(suffix) + ".part";
    out = ScopedFd(::openat(dir.get(), temp_name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid() && errno != EEXIST) break;
  }
  if (!out.valid()) return Fail(SavingStatus(errno), saving_error);
  // A visitor without the file-tag right chose this content: the mark keeps the server
  // from ever running it. A file system without extended attributes cannot keep it; a
  // file the server would run is then not saved at all.
  if (!caller.file_tags) {
    result.marked = MarkUploadedFile(out.get());
    if (!result.marked && WouldRunUploadedName(name)) {
      const std::string reason = std::strerror(errno);
      out.Close();
      ::unlinkat(dir.get(), temp_name.c_str(), 0);
      return Fail(kUploadRefused, "Cannot mark " + name + " as uploaded (" + reason +
                  "), and the server would run it");
    }
  }

  bool ok = true;
  int write_error = 0;
  {
    std::string chunk(static_cast<size_t>(kUploadScanChunk), '\0');
    body.Seek(content_start);
    int64_t left = content_length;
    while (ok && left > 0) {
      const int64_t n = body.Read(chunk.data(), left < kUploadScanChunk ? left : kUploadScanChunk);
      if (n <= 0) {
        ok = false;
        break;
      }
      int64_t written = 0;
      while (written < n) {
        const ssize_t w = ::write(out.get(), chunk.data() + written, static_cast<size_t>(n - written));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          write_error = w < 0 ? errno : ENOSPC;
          ok = false;
          break;
        }
        written += w;
      }
      left -= n;
    }
  }
  struct stat st {};
  if (ok && !(::fsync(out.get()) == 0 && ::fstat(out.get(), &st) == 0)) {
    write_error = errno;
    ok = false;
  }
  if (!out.Close()) {
    if (ok) write_error = errno;
    ok = false;
  }
  if (ok && ::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) {
    write_error = errno;
    ok = false;
  }
  if (!ok) {
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return Fail(SavingStatus(write_error), saving_error);
  }
  result.size = static_cast<int64_t>(st.st_size);
  return result;
}

}  // namespace mw
