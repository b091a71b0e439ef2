// Helpers of the gateway tests: a temporary site folder, process checks and
// descriptor counting.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace mw::gateway_test {

// A fresh folder for one test (with a trailing "/"), removed afterwards.
class SiteFolder {
 public:
  SiteFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mwgw-XXXXXX").string();
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern + "/";
  }
  ~SiteFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SiteFolder(const SiteFolder&) = delete;
  SiteFolder& operator=(const SiteFolder&) = delete;

  const std::string& path() const { return path_; }

  std::string Write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    const std::string p = path_ + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    chmod(p.c_str(), mode);
    return p;
  }
  // Copies a file from the test scripts folder, executable.
  std::string CopyScript(const std::string& source, const std::string& name) const {
    std::ifstream in(source, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return Write(name, s.str(), 0755);
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int CountOpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the folder's own descriptor
}

// True when the process is gone or only a zombie waiting for a parent that is not us.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' ||
         line[paren + 2] == 'X';
}

// Waits (generously, for a loaded machine) until the process has ended.
inline bool WaitProcessEnded(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    if (ProcessEnded(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace mw::gateway_test
