// Handlers of the requests that work on directories and attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "tolvad.h"
#include "tolvad_reply.h"

namespace {

// The local time of a few recent times, as localtime_r gave it. A listing
// packs three times per entry, mostly the same few seconds, and the zone
// conversion is most of an entry's work. localtime_r reads the zone once,
// not per call, so a remembered answer is the one it would give again; a
// tzset() to another zone shows in the zone's names and offset, which the
// entries keep beside their answer.
struct LocalTimeCache {
  struct Entry {
    bool valid = false;
    time_t t = 0;
    const char *names[2] = {nullptr, nullptr};
    long offset = 0;
    int daylight = 0;
    bool ok = false;
    struct tm tm = {};
  };
  Entry entries[4];

  static void zone(Entry &e) {
    e.names[0] = tzname[0];
    e.names[1] = tzname[1];
    e.offset = timezone;
    e.daylight = daylight;
  }
  bool convert(time_t t, struct tm *out) {
    Entry &e = entries[static_cast<unsigned long>(t) % 4];
    if (e.valid && e.t == t && e.names[0] == tzname[0] && e.names[1] == tzname[1] && e.offset == timezone &&
        e.daylight == daylight) {
      *out = e.tm;
      return e.ok;
    }
    e.ok = localtime_r(&t, &e.tm) != nullptr;
    e.t = t;
    zone(e);
    e.valid = true;
    *out = e.tm;
    return e.ok;
  }
};

thread_local LocalTimeCache localTimes;

}  // namespace

uint32_t tolvadPackTime(time_t t) {
  struct tm tm;
  // A time without a local form packs as 0.
  if (!localTimes.convert(t, &tm)) return 0;
  int year = tm.tm_year + 1900;
  uint32_t y = year > 1980 ? static_cast<uint32_t>(year - 1980) & 0x7f : 0;
  return y << 25 | (static_cast<uint32_t>(tm.tm_mon + 1) & 0xf) << 21 | (static_cast<uint32_t>(tm.tm_mday) & 0x1f) << 16 |
         (static_cast<uint32_t>(tm.tm_hour) & 0x1f) << 11 | (static_cast<uint32_t>(tm.tm_min) & 0x3f) << 5 |
         (static_cast<uint32_t>(tm.tm_sec / 2) & 0x1f);
}

TolvaAttr tolvadAttrOf(const struct stat &st) {
  TolvaAttr a;
  std::memset(&a, 0, sizeof a);
  a.attr = S_ISREG(st.st_mode) ? 2 : 1;
  if (st.st_mode & S_IRUSR) a.attr |= 4;
  if (st.st_mode & S_IWUSR) a.attr |= 8;
  a.inode = static_cast<uint32_t>(st.st_ino);
  a.size = static_cast<int64_t>(st.st_size);
  a.atime = tolvadPackTime(st.st_atime);
  a.mtime = tolvadPackTime(st.st_mtime);
  a.ctime = tolvadPackTime(st.st_ctime);
  return a;
}

namespace {

void freeBlock(IpcBuffer *b) {
  if (b->size != 0) ipcFree(b);
}

// Does inside climb above the root at some point through ".." names?
bool climbsAboveRoot(const char *inside) {
  int depth = 0;
  const char *p = inside;
  while (*p) {
    while (*p == '/') ++p;
    const char *start = p;
    while (*p && *p != '/') ++p;
    size_t n = static_cast<size_t>(p - start);
    if (n == 2 && start[0] == '.' && start[1] == '.') {
      if (--depth < 0) return true;
    } else if (n > 0 && !(n == 1 && start[0] == '.')) {
      ++depth;
    }
  }
  return false;
}

// Is the real path dir (no final slash needed) the served root or beneath it?
bool realBeneathRoot(const char *dir) {
  const TolvadContext &c = tolvadCtx();
  size_t n = std::strlen(c.rootReal);  // ends in "/"
  if (!c.rootFd.valid() || n == 0) return false;
  if (std::strncmp(dir, c.rootReal, n) == 0) return true;
  return std::strlen(dir) == n - 1 && std::strncmp(dir, c.rootReal, n - 1) == 0;
}

}  // namespace

int tolvadGetcwd(uint32_t channel, const TolvaRequest *req) {
  TolvadContext &c = tolvadCtx();
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kGetcwd);
  IpcBuffer b;
  ipcAlloc(&b, req->a1);
  char *text = reinterpret_cast<char *>(static_cast<uintptr_t>(b.localAddr));
  char cwd[PATH_MAX];
  int err = 0;
  if (b.size == 0 || b.size < req->a1) {
    TOLVAD_ERROR("tolvadGetcwd", "ipc alloc mem error!\n");
    freeBlock(&b);
    fail(&reply, kErrNoBlock);
    return sendReply("tolvadGetcwd", kReplyErr, channel, reply);
  }
  bool noRoot = false;
  if (!getcwd(cwd, sizeof cwd)) {
    err = errno;
  } else if (!c.rootFd.valid()) {
    // No tree is served (a removable disk not mounted): nothing to report.
    noRoot = true;
    cwd[0] = '\0';
  } else if (!realBeneathRoot(cwd)) {
    // The process's directory lies outside the served tree (where the daemon
    // was started, or a directory moved away): the current directory is the
    // root then, for the answer, for cwdText and for the process alike.
    std::memcpy(cwd, c.rootReal, std::strlen(c.rootReal) + 1);
    if (std::strlen(cwd) > 1) cwd[std::strlen(cwd) - 1] = '\0';
    if (fchdir(c.rootFd.get()) != 0) err = errno;
  }
  size_t len = std::strlen(cwd);
  if (err == 0 && len + 1 > req->a1) err = ERANGE;  // what getcwd into A1 bytes answers
  if (err != 0) {
    TOLVAD_ERROR("tolvadGetcwd", "getcwd: %s\n", std::strerror(err));
    freeBlock(&b);
    fail(&reply, err);
    return sendReply("tolvadGetcwd", kReplyErr, channel, reply);
  }
  bool slash = len > 0 && cwd[len - 1] == '/';
  if (len + (slash ? 0 : 1) >= sizeof c.cwdText) {
    // cwdText can't hold it; keep the old one.
    TOLVAD_ERROR("tolvadGetcwd", "getcwd: %s\n", std::strerror(ENAMETOOLONG));
    freeBlock(&b);
    fail(&reply, ENAMETOOLONG);
    return sendReply("tolvadGetcwd", kReplyErr, channel, reply);
  }
  if (noRoot) {
    std::memcpy(c.cwdText, c.rootText, sizeof c.cwdText);
  } else {
    std::memcpy(c.cwdText, cwd, len + 1);
    if (!slash) std::strcat(c.cwdText, "/");
  }
  c.cwdLen = static_cast<int32_t>(std::strlen(c.cwdText));
  c.cwdFollowsText = !noRoot;
  TOLVAD_DEBUG("tolvadGetcwd", "cwd: %s\n", c.cwdText);
  // The text beneath the root, separated by backslashes. cwd is by now empty,
  // the root's real path without its final slash, or a path beneath it; the
  // root's own text may differ from the real path (links), so it plays no part.
  size_t realLen = std::strlen(c.rootReal);
  if (realLen == 0 || len < realLen) {
    text[0] = '\0';
  } else {
    size_t n = len - realLen;
    std::memcpy(text, cwd + realLen, n);
    text[n] = '\0';
    for (size_t i = 0; i < n; ++i)
      if (text[i] == '/') text[i] = '\\';
  }
  tolvaReplyPutBuffer(&reply, 2, b);
  return sendReply("tolvadGetcwd", kReplyErr, channel, reply);
}

int tolvadGetattr(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kGetattr);
  struct stat st;
  int err = 0;
  if (req->a2 != 0) {
    int fd = tolvadPeerFd(req->a2);
    if (fd < 0)
      err = -fd;
    else if (fstat(fd, &st) != 0)
      err = errno;
    if (err != 0) TOLVAD_ERROR("tolvadGetattr", "fstat: %s\n", std::strerror(err));
  } else {
    TolvadPath path;
    err = -tolvadPeerPath(req->a1, 0, &path);
    if (err == 0) {
      int r = tolvadOpenBeneath(path.inside, O_PATH, 0);
      if (r < 0) {
        err = -r;
      } else {
        UniqueFd fd(r);
        if (fstat(fd.get(), &st) != 0) err = errno;
      }
      if (err != 0) TOLVAD_ERROR("tolvadGetattr", "stat(%s): %s\n", path.local, std::strerror(err));
    }
  }
  if (err != 0) {
    fail(&reply, err);
  } else {
    TolvaAttr a = tolvadAttrOf(st);
    reply.w[2] = static_cast<int32_t>(a.attr);
    reply.w[3] = static_cast<int32_t>(a.inode);
    tolvaReplyPut64(&reply, 4, static_cast<uint64_t>(a.size));
    reply.w[6] = static_cast<int32_t>(a.atime);
    reply.w[7] = static_cast<int32_t>(a.mtime);
    reply.w[8] = static_cast<int32_t>(a.ctime);
  }
  return sendReply("tolvadGetattr", kReplyErr, channel, reply);
}

int tolvadMkdir(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kMkdir);
  TolvadPath path;
  int err = -tolvadPeerPath(req->a1, 1, &path);
  if (err != 0) {
    fail(&reply, err);
    return sendReply("tolvadMkdir", kReplyErrNoBang, channel, reply);
  }
  TOLVAD_DEBUG("tolvadMkdir", "%s => %s\n", path.peer, path.local);
  TolvadParent parent;
  int r = tolvadOpenParent(path.inside, &parent);
  if (r < 0)
    err = -r;
  else if (parent.kind != kLastNormal)
    err = EEXIST;
  else if (mkdirat(parent.dirFd.get(), parent.name, 0755) != 0)
    err = errno;
  if (err != 0) {
    TOLVAD_ERROR("tolvadMkdir", "mkdir(%s): %s\n", path.local, std::strerror(err));
    fail(&reply, err);
  }
  return sendReply("tolvadMkdir", kReplyErrNoBang, channel, reply);
}

int tolvadRmdir(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kRmdir);
  TolvadPath path;
  int err = -tolvadPeerPath(req->a1, 1, &path);
  if (err != 0) {
    fail(&reply, err);
    return sendReply("tolvadRmdir", kReplyErrNoBang, channel, reply);
  }
  TOLVAD_DEBUG("tolvadRmdir", "%s => %s\n", path.peer, path.local);
  TolvadParent parent;
  int r = tolvadOpenParent(path.inside, &parent);
  if (r < 0)
    err = -r;
  else if (parent.kind == kLastRoot)
    err = EBUSY;
  else if (parent.kind == kLastDot)
    err = EINVAL;
  else if (parent.kind == kLastDotDot)
    err = ENOTEMPTY;
  else if (unlinkat(parent.dirFd.get(), parent.name, AT_REMOVEDIR) != 0)
    err = errno;
  if (err != 0) {
    TOLVAD_ERROR("tolvadRmdir", "rmdir(%s): %s\n", path.local, std::strerror(err));
    fail(&reply, err);
  }
  return sendReply("tolvadRmdir", kReplyErrNoBang, channel, reply);
}

int tolvadChdir(uint32_t channel, const TolvaRequest *req) {
  TolvadContext &c = tolvadCtx();
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kChdir);
  TolvadPath path;
  int err = -tolvadPeerPath(req->a1, 1, &path);
  if (err != 0) {
    fail(&reply, err);
    return sendReply("tolvadChdir", kReplyErrNoBang, channel, reply);
  }
  TOLVAD_DEBUG("tolvadChdir", "path %s => %s\n", path.peer, path.local);
  // A path that climbs above the root, by the depth count or by any ".."
  // on the way, lands in the root.
  bool toRoot = static_cast<unsigned>(tolvadPathDepth(path.local)) < static_cast<unsigned>(c.rootDepth) ||
                climbsAboveRoot(path.inside);
  if (toRoot) {
    if (fchdir(c.rootFd.get()) != 0) err = errno;
  } else {
    int r = tolvadOpenBeneath(path.inside, O_PATH | O_DIRECTORY, 0);
    if (r < 0) {
      err = -r;
    } else {
      UniqueFd fd(r);
      if (fchdir(fd.get()) != 0) err = errno;
    }
  }
  c.cwdFollowsText = 0;  // the process moved, cwdText stays
  if (err != 0) {
    TOLVAD_ERROR("tolvadChdir", "chdir(%s): %s\n", path.local, std::strerror(err));
    fail(&reply, err);
  }
  return sendReply("tolvadChdir", kReplyErrNoBang, channel, reply);
}

int tolvadOpenDir(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kOpendir);
  TolvadPath path;
  int err = -tolvadPeerPath(req->a1, 1, &path);
  if (err != 0) {
    fail(&reply, err);
    return sendReply("tolvadOpenDir", kReplyErr, channel, reply);
  }
  TOLVAD_DEBUG("tolvadOpenDir", "%s => %s\n", path.peer, path.local);
  uint32_t handle = 0;
  int r = tolvadOpenBeneath(path.inside, O_RDONLY | O_DIRECTORY, 0);
  if (r < 0) {
    err = -r;
  } else {
    UniqueFd fd(r);
    UniqueDir dir(fdopendir(fd.get()));
    if (!dir.valid()) {
      err = errno;
    } else {
      fd.release();  // the stream's now
      handle = tolvadDirHandleNew(std::move(dir));
      if (handle == 0) err = EMFILE;
    }
  }
  if (err != 0) {
    TOLVAD_ERROR("tolvadOpenDir", "opendir(%s): %s\n", path.local, std::strerror(err));
    fail(&reply, err);
  } else {
    reply.w[2] = static_cast<int32_t>(handle);
    tolvadDirAddRecycleList(handle);
  }
  return sendReply("tolvadOpenDir", kReplyErr, channel, reply);
}

int tolvadReaddir(uint32_t channel, const TolvaRequest *req) {
  TolvadContext &c = tolvadCtx();
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kReaddir);
  TolvadDirSlot *slot = tolvadDirSlotFind(req->a1);
  int err = 0;
  if (!slot) {
    err = EBADF;
    TOLVAD_ERROR("tolvadReaddir", "readdir_r: %s\n", std::strerror(err));
  }
  while (slot) {
    struct dirent *de;
    if (int r = tolvadDirSlotRead(slot, &de); r < 0) {
      err = -r;
      TOLVAD_ERROR("tolvadReaddir", "readdir_r: %s\n", std::strerror(err));
      break;
    }
    if (!de) break;
    if (de->d_type != DT_DIR && de->d_type != DT_REG) continue;
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    // The status is taken relative to the stream's own directory, which
    // needs no change of the working directory. An entry whose status can't
    // be read (removed meanwhile, or out of reach) is skipped with its line:
    // an error reply would end most listings there.
    struct stat st;
    if (fstatat(dirfd(slot->dir.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      TOLVAD_ERROR("tolvadReaddir", "stat(%s): %s\n", de->d_name, std::strerror(errno));
      continue;
    }
    IpcBuffer b;
    ipcAlloc(&b, sizeof(TolvaDirEntry));
    if (b.size == 0) {
      TOLVAD_ERROR("tolvadReaddir", "alloc ipc mem error!\n");
      err = kErrNoBlock;
      break;
    }
    TolvaDirEntry entry;
    std::memset(&entry, 0, sizeof entry);
    TolvaAttr a = tolvadAttrOf(st);
    entry.attr = a.attr;
    entry.inode = a.inode;
    entry.size = a.size;
    entry.atime = a.atime;
    entry.mtime = a.mtime;
    entry.ctime = a.ctime;
    std::strncpy(entry.name, de->d_name, sizeof entry.name - 1);
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(b.localAddr)), &entry, sizeof entry);
    TOLVAD_DEBUG("tolvadReaddir", "name %s, mode %#x, ino %d, size %lld, atime %d, mtime %d, ctime %d\n",
                 entry.name, entry.attr, static_cast<int>(entry.inode), static_cast<long long>(entry.size),
                 static_cast<int>(entry.atime), static_cast<int>(entry.mtime), static_cast<int>(entry.ctime));
    tolvaReplyPutBuffer(&reply, 2, b);
    break;
  }
  // The working directory follows cwdText after every listing step; it is
  // moved only when something else moved it.
  if (!c.cwdFollowsText && c.cwdText[0] != '\0' && chdir(c.cwdText) == 0) c.cwdFollowsText = 1;
  if (err != 0) fail(&reply, err);
  return tolvadFuncRet(channel, &reply);
}

int tolvadReleaseDir(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kReleasedir);
  if (int r = tolvadDirHandleClose(req->a1); r < 0) {
    TOLVAD_ERROR("tolvadReleaseDir", "closedir: %s\n", std::strerror(-r));
    fail(&reply, -r);
  } else {
    tolvadDirDelFromRecycleList(req->a1);
  }
  return sendReply("tolvadReleaseDir", kReplyErr, channel, reply);
}

int tolvadSeekDir(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kSeekdir);
  TolvadDirSlot *slot = tolvadDirSlotFind(req->a1);
  if (slot)
    tolvadDirSlotSeek(slot, static_cast<int32_t>(req->a2));
  else
    fail(&reply, EBADF);
  return sendReply("tolvadSeekDir", kReplyErr, channel, reply);
}
