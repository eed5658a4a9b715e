#pragma once
// Test-only helpers for the configuration store: a private executable
// folder with its `config` folder, a private data-protection key, and a
// private odbcinst.ini. Included only by *_test.cpp files.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/protect_data.h"
#include "platform/protect_keyfile.h"
#include "util/paths.h"

namespace tolvane::testing {

// A fresh temp folder that stands in for the executable's folder, with a
// `config` folder and the account key in a file of its own.
class ConfigSandbox {
 public:
  ConfigSandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-config-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directory(dir_ / "config");
    setExeDirForTest(dir_);
    platform::setDataProtectorForTest(
        std::make_shared<platform::KeyFileProtector>(dir_ / "keys" / "vaultine.key", ::geteuid()));
  }
  ~ConfigSandbox() {
    platform::setDataProtectorForTest(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ConfigSandbox(const ConfigSandbox&) = delete;
  ConfigSandbox& operator=(const ConfigSandbox&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path configFile(const std::string& name) const { return dir_ / "config" / name; }

 private:
  std::filesystem::path dir_;
};

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A full disk for this process: while it lives, no file may grow beyond
// `bytes` (writes past it fail with EFBIG instead of raising SIGXFSZ).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

// Names of the entries of a folder, sorted.
inline std::vector<std::string> folderEntries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// unixODBC reads ODBCSYSINI once per process, so every test of a process
// shares one private folder (removed at exit); each test rewrites the file.
inline void installOdbcDrivers(const std::vector<std::string>& names) {
  // Trivially destructible, so the exit handler can still read it.
  static char dir[256] = {};
  if (dir[0] == '\0') {
    const std::string tmpl =
        (std::filesystem::temp_directory_path() / "tolvane-odbc-XXXXXX").string();
    tmpl.copy(dir, sizeof dir - 1);
    if (::mkdtemp(dir) == nullptr) dir[0] = '\0';
    ::setenv("ODBCSYSINI", dir, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  std::string ini;
  for (const auto& n : names)
    ini += "[" + n + "]\nDescription=test\nDriver=/nonexistent/lib.so\n\n";
  writeText(std::filesystem::path(dir) / "odbcinst.ini", ini);
}

}  // namespace tolvane::testing
