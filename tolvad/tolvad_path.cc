// Peer paths -> local paths, the depth count, and resolution beneath the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "tolvad.h"

// openat2 came with Linux 5.6; a device kernel's headers may be older. The
// interface is fixed, so where the header is missing we describe it ourselves.
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
struct open_how {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_IN_ROOT 0x10
#endif
#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every architecture
#endif
static_assert(sizeof(open_how) == 24, "open_how is three 64-bit words");

#ifndef PROC_SUPER_MAGIC
#define PROC_SUPER_MAGIC 0x9fa0
#endif

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Keeps the first slash of every run of slashes; returns the new length.
size_t squeezeSlashes(char *s) {
  size_t w = 0;
  for (size_t r = 0; s[r] != '\0'; ++r) {
    if (s[r] == '/' && w > 0 && s[w - 1] == '/') continue;
    s[w++] = s[r];
  }
  s[w] = '\0';
  return w;
}

// Converts src (len characters) into dst, which has room for len + 2 bytes.
void convertInto(const char *src, size_t len, char *dst, int dirFlag) {
  for (size_t i = 0; i < len; ++i) dst[i] = src[i] == '\\' ? '/' : src[i];
  dst[len] = '\0';
  if (!dirFlag) return;
  if (len <= 1) {
    if (len == 1 && dst[0] == '/') dst[0] = '\0';
    return;
  }
  if (dst[len - 1] != '/') {
    dst[len] = '/';
    dst[len + 1] = '\0';
  }
}

// Is local inside the tree whose text is root (ending in "/")? Then *inside
// is the rest.
bool beneath(const char *local, const char *root, const char **inside) {
  size_t n = std::strlen(root);
  if (n == 0) return false;
  if (std::strncmp(local, root, n) == 0) {
    *inside = local + n;
    return true;
  }
  // The root itself without its final slash.
  if (root[n - 1] == '/' && std::strlen(local) == n - 1 && std::strncmp(local, root, n - 1) == 0) {
    *inside = local + n - 1;
    return true;
  }
  return false;
}

// Set once openat2 answered ENOSYS: a kernel without it never gains it, so
// every later resolution goes straight to the walk.
bool noOpenat2 = false;

int openat2Beneath(int rootFd, const char *inside, int flags, mode_t mode) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, rootFd, *inside ? inside : ".", &how, sizeof how);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

// Symbolic links a path may pass through, as the kernel allows.
constexpr int kMaxLinks = 40;
// What a step of the walk answers when the walk goes on (descriptors are 0 or
// more, errors negative errno values).
constexpr int kGoOn = INT_MIN;

// Pushes the components of path onto todo so that the first one is on top;
// empty and "." components are dropped.
void pushComponents(std::vector<std::string> *todo, const char *path) {
  std::vector<std::string> parts;
  const char *p = path;
  while (*p) {
    while (*p == '/') ++p;
    const char *start = p;
    while (*p && *p != '/') ++p;
    size_t n = static_cast<size_t>(p - start);
    if (n == 0 || (n == 1 && start[0] == '.')) continue;
    parts.emplace_back(start, n);
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo->push_back(std::move(*it));
}

// A link whose target is a kernel object rather than a text: /proc/PID/fd/N,
// cwd, root, exe, ns/... Their texts are absolute paths or "type:[number]";
// the ordinary links of /proc ("self", "mounts") are relative names.
bool isMagicLink(int dirFd, const char *text) {
  struct statfs sf;
  if (fstatfs(dirFd, &sf) != 0 || static_cast<unsigned long>(sf.f_type) != PROC_SUPER_MAGIC) return false;
  return text[0] == '/' || std::strchr(text, ':') != nullptr;
}

// The portable resolution beneath rootFd, with the meaning of openat2's
// RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS: one component at a time, the kernel
// never following a link itself. A link's text is resolved here, an absolute
// one from the root; ".." never climbs above the root; more than kMaxLinks
// links give ELOOP, and so do magic links.
class BeneathWalk {
 public:
  BeneathWalk(int rootFd, const char *inside) : rootFd_(rootFd) {
    pushComponents(&todo_, inside);
    size_t len = std::strlen(inside);
    wantDir_ = len > 0 && inside[len - 1] == '/';
  }
  BeneathWalk(const BeneathWalk &) = delete;
  BeneathWalk &operator=(const BeneathWalk &) = delete;

  int open(int flags, mode_t mode) {
    while (!todo_.empty()) {
      std::string name = std::move(todo_.back());
      todo_.pop_back();
      if (name == "..") {
        if (!stack_.empty()) stack_.pop_back();
        continue;
      }
      int r = todo_.empty() ? openLast(name, flags, mode) : enter(name);
      if (r != kGoOn) return r;  // a descriptor, or a negative errno
    }
    // The path ends in a directory reached by "..", a link or nothing at all.
    int fd = openat(top(), ".", flags | O_CLOEXEC, mode);
    return fd < 0 ? -errno : fd;
  }

 private:
  int top() const { return stack_.empty() ? rootFd_ : stack_.back().get(); }

  // A component on the way: a directory entered, or a link followed. kGoOn
  // or a negative errno.
  int enter(const std::string &name) {
    UniqueFd fd(openat(top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) return follow(fd.get(), "", false);
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    stack_.push_back(std::move(fd));
    return kGoOn;
  }

  // The last component: the descriptor, kGoOn when a link was followed and
  // the walk goes on, or a negative errno.
  int openLast(const std::string &name, int flags, mode_t mode) {
    int extra = O_NOFOLLOW | O_CLOEXEC | (wantDir_ ? O_DIRECTORY : 0);
    int fd = openat(top(), name.c_str(), flags | extra, mode);
    if (fd >= 0) {
      struct stat st;
      if (!(flags & O_PATH) || fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return fd;
      // O_PATH | O_NOFOLLOW named the link itself.
      UniqueFd link(fd);
      return follow(link.get(), "", true);
    }
    int err = errno;
    // O_NOFOLLOW meeting a link; O_CREAT | O_EXCL never follows one.
    bool excl = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if ((err == ELOOP || err == ENOTDIR) && !excl) {
      int r = follow(top(), name.c_str(), true);
      if (r != -EINVAL) return r;  // EINVAL: not a link after all
    }
    return -err;
  }

  // Reads the link at (dirFd, name) and puts its components in front of the
  // rest. kGoOn, or a negative errno.
  int follow(int dirFd, const char *name, bool last) {
    char text[PATH_MAX];
    ssize_t n = readlinkat(dirFd, name, text, sizeof text);
    if (n < 0) return -errno;
    if (static_cast<size_t>(n) >= sizeof text) return -ENAMETOOLONG;
    text[n] = '\0';
    if (++links_ > kMaxLinks) return -ELOOP;
    if (n == 0) return -ENOENT;
    if (isMagicLink(dirFd, text)) return -ELOOP;
    if (text[0] == '/') stack_.clear();
    if (last && text[n - 1] == '/') wantDir_ = true;
    pushComponents(&todo_, text);
    return kGoOn;
  }

  int rootFd_;
  std::vector<std::string> todo_;  // components still to resolve, the next one last
  std::vector<UniqueFd> stack_;    // directories entered below the root
  bool wantDir_ = false;
  int links_ = 0;
};

int walkBeneath(int rootFd, const char *inside, int flags, mode_t mode) {
  BeneathWalk walk(rootFd, inside);
  return walk.open(flags, mode);
}

}  // namespace

int tolvadBackslashToSlash(const char *src, char *dst, int dirFlag) {
  size_t len = std::strlen(src);
  if (len > static_cast<size_t>(kPeerPathMax)) {
    TOLVAD_ERROR("tolvadBackslashToSlash", "path length(%d) > %d!\n", static_cast<int>(len), kPeerPathMax);
    return kErrPathTooLong;
  }
  convertInto(src, len, dst, dirFlag);
  return 0;
}

int tolvadPathFormat(const char *peerPath, char *dst, int dirFlag) {
  TolvadContext &c = tolvadCtx();
  bool absolute = isSeparator(peerPath[0]);
  const char *prefix = absolute ? c.rootText : c.cwdText;
  size_t prefixLen = static_cast<size_t>(absolute ? c.rootLen : c.cwdLen);
  if (prefixLen >= static_cast<size_t>(kPathBytes)) prefixLen = kPathBytes - 1;
  std::memcpy(dst, prefix, prefixLen);
  dst[prefixLen] = '\0';
  TOLVAD_DEBUG("tolvadPathFormat", "current dir: %s\n", dst);
  TOLVAD_DEBUG("tolvadPathFormat", "src dir: %s\n", peerPath);

  size_t len = std::strlen(peerPath);
  int r = 0;
  if (len > static_cast<size_t>(kPeerPathMax)) {
    r = tolvadBackslashToSlash(peerPath, dst + prefixLen, dirFlag);
  } else if (prefixLen + len + 2 > static_cast<size_t>(kLocalPathBytes)) {
    TOLVAD_ERROR("tolvadPathFormat", "path length(%d) > %d!\n", static_cast<int>(prefixLen + len),
                 kLocalPathBytes - 2);
    r = kErrPathTooLong;
  } else {
    convertInto(peerPath, len, dst + prefixLen, dirFlag);
  }
  TOLVAD_DEBUG("tolvadPathFormat", "format dir1: %s\n", dst);
  if (r != 0) return r;
  squeezeSlashes(dst);
  TOLVAD_DEBUG("tolvadPathFormat", "format dir2: %s\n", dst);
  return 0;
}

int tolvadPathDepth(const char *path) {
  int depth = 0;
  const char *p = path;
  while (*p) {
    if (*p == '/') {
      ++depth;
      ++p;
    } else if (*p != '.') {
      ++p;
    } else if (p[1] == '.') {
      if (p[2] == '/' || p[2] == '\0') {
        --depth;
        p += p[2] ? 3 : 2;
      } else {
        p += 2;
      }
    } else {
      p += p[1] ? 2 : 1;
    }
  }
  return depth < 0 ? 0 : depth;
}

int tolvadPeerPath(uint32_t addr, int dirFlag, TolvadPath *out) {
  out->local[0] = '\0';
  out->inside = nullptr;
  int r = tolvadPeerText(addr, &out->peer);
  if (r != 0) {
    out->peer = "";
    return r;
  }
  r = tolvadPathFormat(out->peer, out->local, dirFlag);
  if (r != 0) return -r;
  TolvadContext &c = tolvadCtx();
  if (!c.rootFd.valid()) return -ENOENT;
  if (beneath(out->local, c.rootPrefix, &out->inside)) return 0;
  if (beneath(out->local, c.rootReal, &out->inside)) return 0;
  return -ENOENT;
}

int tolvadOpenBeneathAt(int rootFd, const char *inside, int flags, mode_t mode, bool useWalk) {
  if (!useWalk && !noOpenat2) {
    int fd = openat2Beneath(rootFd, inside, flags, mode);
    // EAGAIN: openat2 could not be sure that a ".." stayed beneath the
    // root, because something was renamed or mounted anywhere on the system
    // meanwhile; the walk takes no such shortcut and answers for it (also
    // when the EAGAIN was the open's own, a lease: the walk's open says so
    // again).
    if (fd != -ENOSYS && fd != -EAGAIN) return fd;
    if (fd == -ENOSYS) noOpenat2 = true;
  }
  return walkBeneath(rootFd, inside, flags, mode);
}

bool tolvadKernelHasOpenat2() {
  if (noOpenat2) return false;
  int fd = openat2Beneath(AT_FDCWD, "/", O_PATH, 0);
  UniqueFd probe(fd);
  noOpenat2 = fd == -ENOSYS;
  return !noOpenat2;
}

int tolvadOpenBeneath(const char *inside, int flags, mode_t mode) {
  const TolvadContext &c = tolvadCtx();
  if (!c.rootFd.valid()) return -ENOENT;
  return tolvadOpenBeneathAt(c.rootFd.get(), inside, flags, mode, c.resolveByWalk);
}

int tolvadOpenParent(const char *inside, TolvadParent *out) {
  out->dirFd.reset();
  out->name[0] = '\0';
  char dir[kLocalPathBytes];
  size_t len = strnlen(inside, sizeof dir - 1);
  std::memcpy(dir, inside, len);
  dir[len] = '\0';
  while (len > 0 && dir[len - 1] == '/') dir[--len] = '\0';
  char *slash = std::strrchr(dir, '/');
  const char *name = slash ? slash + 1 : dir;
  if (*name == '\0') {
    out->kind = kLastRoot;
    return 0;
  }
  if (std::strcmp(name, ".") == 0) {
    out->kind = kLastDot;
    return 0;
  }
  if (std::strcmp(name, "..") == 0) {
    out->kind = kLastDotDot;
    return 0;
  }
  if (std::strlen(name) >= sizeof out->name) return -ENAMETOOLONG;
  out->kind = kLastNormal;
  std::strcpy(out->name, name);
  if (slash)
    slash[1] = '\0';
  else
    dir[0] = '\0';
  int fd = tolvadOpenBeneath(dir, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return fd;
  out->dirFd.reset(fd);
  return 0;
}

void tolvadDropRoot() {
  TolvadContext &c = tolvadCtx();
  c.rootFd.reset();
  c.rootReal[0] = '\0';
  c.rootPrefix[0] = '\0';
}

int tolvadSetRootFd() {
  TolvadContext &c = tolvadCtx();
  tolvadDropRoot();
  UniqueFd fd(open(c.rootText, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return -errno;
  // Room for a final slash; a real path that does not fit is left unknown.
  int n = tolvadFdPath(fd.get(), c.rootReal, sizeof c.rootReal - 1);
  if (n > 0 && c.rootReal[n - 1] != '/') std::strcat(c.rootReal, "/");
  if (n <= 0) c.rootReal[0] = '\0';
  std::memcpy(c.rootPrefix, c.rootText, sizeof c.rootPrefix);
  c.rootPrefix[sizeof c.rootPrefix - 1] = '\0';
  squeezeSlashes(c.rootPrefix);
  c.rootFd = std::move(fd);
  return 0;
}

TolvadFdLink::TolvadFdLink(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }

int tolvadFdPath(int fd, char *out, size_t size) {
  if (size == 0) return -ENAMETOOLONG;
  ssize_t n = readlink(TolvadFdLink(fd).text, out, size);
  if (n < 0) {
    out[0] = '\0';
    return -errno;
  }
  if (static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return -ENAMETOOLONG;
  }
  out[n] = '\0';
  return static_cast<int>(n);
}
