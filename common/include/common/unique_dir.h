// Move-only owner of a directory stream: closes it when it goes, and hands
// closedir's result to whoever closes it on purpose.
#pragma once

#include <dirent.h>

class UniqueDir {
 public:
  UniqueDir() = default;
  explicit UniqueDir(DIR *dir) : dir_(dir) {}
  ~UniqueDir() { reset(); }
  UniqueDir(UniqueDir &&o) noexcept : dir_(o.release()) {}
  UniqueDir &operator=(UniqueDir &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueDir(const UniqueDir &) = delete;
  UniqueDir &operator=(const UniqueDir &) = delete;

  DIR *get() const { return dir_; }
  bool valid() const { return dir_ != nullptr; }
  DIR *release() {
    DIR *d = dir_;
    dir_ = nullptr;
    return d;
  }
  // Closes the stream held (if any) and returns closedir's result; the
  // stream is gone whatever that result says.
  int reset(DIR *dir = nullptr) {
    int rc = 0;
    if (dir_) rc = ::closedir(dir_);
    dir_ = dir;
    return rc;
  }

 private:
  DIR *dir_ = nullptr;
};
