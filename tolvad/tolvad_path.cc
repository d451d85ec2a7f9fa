// Peer paths -> local paths, the depth count, and resolution beneath the root.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tolvad.h"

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

int openat2Beneath(int rootFd, const char *inside, int flags, mode_t mode) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, rootFd, *inside ? inside : ".", &how, sizeof how);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

// Walks inside one component at a time from rootFd without following any
// symbolic link; ".." never climbs above rootFd.
int walkBeneath(int rootFd, const char *inside, int flags, mode_t mode) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char *p = inside;; ++p) {
    if (*p == '/' || *p == '\0') {
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  size_t len = std::strlen(inside);
  bool wantDir = len > 0 && inside[len - 1] == '/';

  std::vector<int> stack;  // owned descriptors below the root
  auto top = [&] { return stack.empty() ? rootFd : stack.back(); };
  auto cleanup = [&] {
    for (int fd : stack) close(fd);
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string &name = parts[i];
    bool final = i + 1 == parts.size();
    if (name == "..") {
      if (!stack.empty()) {
        close(stack.back());
        stack.pop_back();
      }
      if (!final) continue;
      int fd = openat(top(), ".", flags | O_CLOEXEC, mode);
      int err = errno;
      cleanup();
      return fd < 0 ? -err : fd;
    }
    if (!final) {
      int fd = openat(top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        cleanup();
        return -err;
      }
      stack.push_back(fd);
      continue;
    }
    int fd = openat(top(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | (wantDir ? O_DIRECTORY : 0), mode);
    int err = errno;
    cleanup();
    if (fd < 0) return -err;
    struct stat st;
    if ((flags & O_PATH) && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      close(fd);
      return -ELOOP;
    }
    return fd;
  }
  int fd = openat(top(), ".", flags | O_CLOEXEC, mode);
  int err = errno;
  cleanup();
  return fd < 0 ? -err : fd;
}

}  // namespace

int tolvadBackslashToSlash(const char *src, char *dst, int dirFlag) {
  size_t len = std::strlen(src);
  if (len > static_cast<size_t>(kPeerPathMax)) {
    TOLVAD_ERROR("tolvadBackslashToSlash", "path length(%d) > %d!\n", static_cast<int>(len), kPeerPathMax);
    return 5;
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
    r = 5;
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
  std::memset(out->local, 0, sizeof out->local);
  out->inside = nullptr;
  int r = tolvadPeerText(addr, &out->peer);
  if (r != 0) {
    out->peer = "";
    return r;
  }
  r = tolvadPathFormat(out->peer, out->local, dirFlag);
  if (r != 0) return r;
  TolvadContext &c = tolvadCtx();
  if (c.rootFd < 0) return ENOENT;
  char root[kPathBytes];
  std::memcpy(root, c.rootText, sizeof root);
  root[kPathBytes - 1] = '\0';
  squeezeSlashes(root);
  if (beneath(out->local, root, &out->inside)) return 0;
  if (beneath(out->local, c.rootReal, &out->inside)) return 0;
  return ENOENT;
}

int tolvadOpenBeneathAt(int rootFd, const char *inside, int flags, mode_t mode, bool useWalk) {
  if (!useWalk) {
    int fd = openat2Beneath(rootFd, inside, flags, mode);
    if (fd != -ENOSYS) return fd;
  }
  return walkBeneath(rootFd, inside, flags, mode);
}

int tolvadOpenBeneath(const char *inside, int flags, mode_t mode) {
  int rootFd = tolvadCtx().rootFd;
  if (rootFd < 0) return -ENOENT;
  return tolvadOpenBeneathAt(rootFd, inside, flags, mode, false);
}

int tolvadOpenParent(const char *inside, TolvadParent *out) {
  out->dirFd = -1;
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
  out->dirFd = fd;
  return 0;
}

int tolvadSetRootFd() {
  TolvadContext &c = tolvadCtx();
  if (c.rootFd >= 0) close(c.rootFd);
  c.rootFd = -1;
  c.rootReal[0] = '\0';
  int fd = open(c.rootText, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  c.rootFd = fd;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, c.rootReal, sizeof c.rootReal - 2);
  if (n > 0) {
    c.rootReal[n] = '\0';
    if (c.rootReal[n - 1] != '/') std::strcat(c.rootReal, "/");
  } else {
    c.rootReal[0] = '\0';
  }
  return 0;
}
