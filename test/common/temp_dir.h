// Temporary directories and whole-file reads and writes of the tests.
//
//   test_common::TempDir dir("lpa-config-test");  // /tmp/lpa-config-test-XXXXXX, removed after
//   test_common::WriteFile(dir.path() + "/a.cfg", bytes);
//   test_common::EnterWorkDir("lpa-runner-test");  // once per test program: chdir there
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_common {

// Makes /tmp/<stem>-XXXXXX; its path, or "" when it could not be made.
inline std::string MakeTempDir(const std::string& stem) {
  std::string pattern = "/tmp/" + stem + "-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

// Removes a tree below /tmp (nothing else, whatever the path says).
inline void RemoveTempTree(const std::string& path) {
  if (path.empty() || path.rfind("/tmp/", 0) != 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A directory of its own for one test, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "lpa-test") : path_(MakeTempDir(stem)) {}
  ~TempDir() { RemoveTempTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes bytes as the whole file; false when that failed.
inline bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// How EnterWorkDir sets up the test program.
struct WorkDirOptions {
  // Points XDG_CONFIG_HOME into the directory, so that nothing lands in the user's folder.
  bool configHome = false;
};

// One private working directory per test program (/tmp/<stem>-XXXXXX, removed at exit), made the
// current directory before anything writes a log there. SIGPIPE is ignored, as the agent does.
// The first call decides; later calls return the same directory ("/tmp" when none could be made).
inline const std::string& EnterWorkDir(const std::string& stem, WorkDirOptions options = {}) {
  static const std::string dir = [&] {
    signal(SIGPIPE, SIG_IGN);
    const std::string made = MakeTempDir(stem);
    const std::string d = made.empty() ? std::string("/tmp") : made;
    if (chdir(d.c_str()) != 0) std::perror("chdir");
    if (options.configHome) setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);
    if (!made.empty()) {
      static std::string removeAtExit = made;
      std::atexit([] { RemoveTempTree(removeAtExit); });
    }
    return d;
  }();
  return dir;
}

}  // namespace test_common
