// Where tests and benchmarks make their directories.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testkit {

// $TMPDIR when it is short enough, else /tmp. The programs under test take
// short paths only (tolvad's root has at most 32 characters, a socket's path
// 107 bytes), and a test's paths sit two names below the base, so a longer
// $TMPDIR would fail every such test for its length alone.
inline std::string tempBase() {
  constexpr size_t kLongestBase = 4;  // as long as "/tmp"
  const char *tmp = std::getenv("TMPDIR");
  if (tmp && *tmp && std::strlen(tmp) <= kLongestBase) return tmp;
  return "/tmp";
}

// A new directory base/prefix-XXXXXX (under tempBase() when base is empty);
// empty with errno set when it cannot be made.
inline std::string makeTempDir(const std::string &prefix, std::string base = "") {
  if (base.empty()) base = tempBase();
  std::string tmpl = base + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// A fresh directory base/prefix-XXXXXX (under tempBase() when base is empty),
// removed with all its contents when dropped. Throws std::system_error when
// the directory cannot be made: a test reports it as a failure of its
// fixture, a benchmark as its reason to stop.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "velmo-test", const std::string &base = "")
      : path_(makeTempDir(prefix, base)) {
    if (path_.empty())
      throw std::system_error(errno, std::generic_category(),
                              "cannot make a directory in " + (base.empty() ? tempBase() : base));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testkit
