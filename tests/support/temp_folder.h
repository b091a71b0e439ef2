// TempFolder: a fresh folder for one test, removed with its contents afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace mw::testing_support {

class TempFolder {
 public:
  // mkdtemp replaces the X's in place and creates the folder; a failure is reported without
  // stopping the test.
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mwtest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    // The trailing "/" lets names be appended directly.
    path_ = pattern + "/";
  }
  ~TempFolder() {
    // The error-code forms keep the destructor from throwing.
    std::error_code ec;
    // Make every folder writable again so that removal cannot fail.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Links are skipped so chmod cannot reach outside the folder. Each folder is made accessible
      // before the iterator descends into it.
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  // Copies would remove the same folder twice.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder, with a trailing "/".
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

  // Creates missing parent folders, writes the bytes unchanged and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string p = path_ + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::string path_;
};

// A missing file reads as empty.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace mw::testing_support
