// Handlers of the requests that work on single files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tolvad.h"
#include "tolvad_reply.h"

namespace {

// O_LARGEFILE stays explicit: openat2 is called directly, and on a 32-bit
// target nothing else adds it.
int peerOpenFlags(uint32_t peer) {
  int flags = O_RDONLY;
  if ((peer & (kPeerOpenRead | kPeerOpenWrite)) == (kPeerOpenRead | kPeerOpenWrite))
    flags = O_RDWR;
  else if (peer & kPeerOpenWrite)
    flags = O_WRONLY;
  if (peer & kPeerOpenCreate) flags |= O_CREAT;
  if (peer & kPeerOpenExclusive) flags |= O_EXCL;
  if (peer & kPeerOpenTruncate) flags |= O_TRUNC;
  if (peer & kPeerOpenAppend) flags |= O_APPEND;
  return flags | O_LARGEFILE;
}

// fcntl commands VelmoOs may give: those whose effect stays on its own
// descriptor. Owner, signal, lease, notification, pipe and seal commands
// would reach other processes or other users of the file, and locks take a
// pointer, which a VelmoOs word can't be in our address space.
bool fcntlServed(int cmd, int arg) {
  switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_GETFD:
    case F_SETFD:
    case F_GETFL:
      return true;
    case F_SETFL:
      // Of the flags F_SETFL changes, a served file takes append and
      // non-blocking; signal-driven I/O, direct I/O and no-atime are refused.
      // The access mode and creation bits of a get-modify-set are ignored by
      // the kernel, as ever.
      return (arg & (O_ASYNC | O_DIRECT | O_NOATIME)) == 0;
    default:
      return false;
  }
}

// Opens inside beneath the root for VelmoOs: regular files and directories
// only, decided on the opened descriptor (so a rename between the name's
// lookup and the open can't get round it). The open never waits: a FIFO
// without a writer, a device or a lease would hold the one request thread;
// and a terminal in the tree never becomes the daemon's controlling one.
// The descriptor stays non-blocking: files and directories ignore the flag,
// and a read that could wait all the same (on a mandatory lock of an older
// kernel, on a special file of /proc) answers EAGAIN instead. VelmoOs sees
// the flag only as it set it itself (fcntl).
// 0 with the descriptor in *out, or a negative errno (ENXIO for any other
// kind of file).
int openServed(const char *inside, int flags, UniqueFd *out) {
  int r = tolvadOpenBeneath(inside, flags | O_NONBLOCK | O_NOCTTY, 0644);
  if (r < 0) return r;
  UniqueFd fd(r);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -ENXIO;
  *out = std::move(fd);
  return 0;
}

// The name beneath the root of a local path that came from the kernel
// (a descriptor's link), or null when it is not beneath the root.
const char *insideOfReal(const char *path) {
  const TolvadContext &c = tolvadCtx();
  size_t n = std::strlen(c.rootReal);
  if (!c.rootFd.valid() || n == 0 || std::strncmp(path, c.rootReal, n) != 0) return nullptr;
  return path + n;
}

// unlinkat beneath the root; 0 or a negative errno.
int unlinkBeneath(const char *inside) {
  TolvadParent parent;
  int r = tolvadOpenParent(inside, &parent);
  if (r < 0) return r;
  if (parent.kind != kLastNormal) return -EISDIR;
  return unlinkat(parent.dirFd.get(), parent.name, 0) == 0 ? 0 : -errno;
}

// Sets the length of the file at inside (beneath the root): 0 or a negative
// errno. truncate() on a name waits for any lease on the file to be given
// up, up to the kernel's lease-break time, with the one request thread
// stuck meanwhile; a write open that may not wait answers EAGAIN at once
// instead, as the open request does. The kind is taken from the name's own
// descriptor first, so that no FIFO or device is ever opened for it, and
// truncate's own answers for those stay.
int truncateBeneath(const char *inside, off_t length) {
  int r = tolvadOpenBeneath(inside, O_PATH, 0);
  if (r < 0) return r;
  UniqueFd name(r);
  struct stat st;
  if (fstat(name.get(), &st) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  // Opening the descriptor's link reaches the very file resolved beneath
  // the root, with the permission checks of a write open: those of truncate.
  UniqueFd file(open(TolvadFdLink(name.get()).text, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return -errno;
  return ftruncate(file.get(), length) == 0 ? 0 : -errno;
}

}  // namespace

int tolvadOpen(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kOpen);
  TolvadPath path;
  int r = tolvadPeerPath(req->a1, 0, &path);
  if (r < 0) {
    fail(&reply, -r);
    return sendReply("tolvadOpen", kReplyErr, channel, reply);
  }
  TOLVAD_DEBUG("tolvadOpen", "%s => %s\n", path.peer, path.local);
  UniqueFd fd;
  r = openServed(path.inside, peerOpenFlags(req->a2), &fd);
  if (r == 0) r = tolvadPeerFdNote(std::move(fd));
  if (r < 0) {
    TOLVAD_ERROR("tolvadOpen", "open(%s): %s\n", path.local, std::strerror(-r));
    fail(&reply, -r);
  } else {
    reply.w[2] = r;
  }
  return sendReply("tolvadOpen", kReplyErr, channel, reply);
}

int tolvadRead(uint32_t channel, const TolvaRequest *req) {
  TolvadContext &c = tolvadCtx();
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kRead);
  void *buf = reinterpret_cast<void *>(static_cast<uintptr_t>(c.readBuffer.localAddr));
  size_t count = req->a2 > c.readBuffer.size ? c.readBuffer.size : req->a2;
  int fd = tolvadPeerFd(req->a1);
  ssize_t n = fd < 0 ? -1 : read(fd, buf, count);
  int err = fd < 0 ? -fd : errno;
  TOLVAD_DEBUG("tolvadRead", "read size %d bytes, request %d bytes(buf: %p)\n", static_cast<int>(n),
               static_cast<int>(req->a2), buf);
  if (n < 0) {
    TOLVAD_ERROR("tolvadRead", "read: %s\n", std::strerror(err));
    fail(&reply, err);
  } else {
    reply.w[2] = static_cast<int32_t>(n);
    tolvaReplyPutBuffer(&reply, 3, c.readBuffer);
  }
  int r = tolvadFuncRet(channel, &reply);
  if (r != 0) TOLVAD_ERROR("tolvadRead", "send read error(%d) reply! chnl %d\n", r, static_cast<int>(channel));
  return r;
}

int tolvadWrite(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kWrite);
  const void *data = tolvadPeerPtr(req->a3, req->a2);
  int fd = tolvadPeerFd(req->a1);
  ssize_t n = -1;
  int err = fd < 0 ? -fd : EFAULT;
  if (fd >= 0 && data) {
    errno = 0;
    n = write(fd, data, req->a2);
    err = errno;
  }
  if (n > 0) {
    reply.w[2] = static_cast<int32_t>(n);
  } else {
    TOLVAD_ERROR("tolvadWrite", "write: %s\n", std::strerror(err));
    fail(&reply, err);
  }
  return sendReply("tolvadWrite", kReplyErrNoBang, channel, reply);
}

int tolvadLseek(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kLseek);
  off_t off = static_cast<off_t>(tolvaWords64(req->a2, req->a3));
  int fd = tolvadPeerFd(req->a1);
  off_t pos = fd < 0 ? -1 : lseek(fd, off, static_cast<int>(req->a4));
  if (pos < 0) {
    int err = fd < 0 ? -fd : errno;
    TOLVAD_ERROR("tolvadLseek", "lseek: %s\n", std::strerror(err));
    fail(&reply, err);
  } else {
    tolvaReplyPut64(&reply, 2, static_cast<uint64_t>(pos));
  }
  return sendReply("tolvadLseek", kReplyErr, channel, reply);
}

int tolvadTell(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kTell);
  int64_t pos = -1;
  int err = 0;
  if (req->a1 < kDirHandleBase) {
    int fd = tolvadPeerFd(req->a1);
    if (fd < 0)
      err = -fd;
    else if ((pos = lseek(fd, 0, SEEK_CUR)) < 0)
      err = errno;
  } else {
    TolvadDirSlot *slot = tolvadDirSlotFind(req->a1);
    if (slot)
      pos = slot->position;
    else
      err = EBADF;
  }
  if (pos < 0) {
    TOLVAD_ERROR("tolvadTell", "tell: %s\n", std::strerror(err));
    fail(&reply, err);
  } else {
    tolvaReplyPut64(&reply, 2, static_cast<uint64_t>(pos));
  }
  return sendReply("tolvadTell", kReplyErr, channel, reply);
}

int tolvadRelease(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kRelease);
  if (tolvadCtx().optSyncOnClose) sync();
  int fd = tolvadPeerFd(req->a1);
  int r = fd < 0 ? fd : tolvadPeerFdClose(fd);
  if (r < 0) {
    TOLVAD_ERROR("tolvadRelease", "close: %s\n", std::strerror(-r));
    fail(&reply, -r);
  }
  return sendReply("tolvadRelease", kReplyErr, channel, reply);
}

int tolvadDel(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kDel);
  int fd = tolvadPeerFd(req->a1);
  char path[kPathBytes] = {0};
  int err = 0;
  if (fd < 0) {
    // Not one of VelmoOs's descriptors: as if its link did not exist.
    err = ENOENT;
  } else if (int n = tolvadFdPath(fd, path, sizeof path); n < 0) {
    err = -n;
  }
  if (err != 0) {
    TOLVAD_ERROR("tolvadDel", "readlink(fd=%d): %s\n", static_cast<int>(req->a1), std::strerror(err));
    fail(&reply, err);
    return sendReply("tolvadDel", "del reply error(%d)!\n", channel, reply);
  }
  TOLVAD_DEBUG("tolvadDel", "fd %d => %s\n", fd, path);
  // The link's text names the file only while nobody renamed or removed it
  // (a removed file's text ends in " (deleted)", which may well be another
  // file's name). The name is removed only while it names the descriptor's
  // own file; otherwise nothing changes and the answer is a missing file.
  TolvadParent parent;
  const char *inside = insideOfReal(path);
  struct stat own, named;
  if (!inside) {
    err = EACCES;  // only files of the served tree may be removed
  } else if (int r = tolvadOpenParent(inside, &parent); r < 0) {
    err = -r;
  } else if (parent.kind != kLastNormal) {
    err = EISDIR;
  } else if (fstat(fd, &own) != 0) {
    err = errno;
  } else if (fstatat(parent.dirFd.get(), parent.name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
  } else if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) {
    err = ENOENT;
  }
  if (err != 0) {
    TOLVAD_ERROR("tolvadDel", "unlink(fd=%d): %s\n", fd, std::strerror(err));
  } else {
    if (tolvadCtx().optSyncOnClose) sync();
    // Closed or not, the number is no longer VelmoOs's to use.
    if (int r = tolvadPeerFdClose(fd); r < 0) {
      err = -r;
      TOLVAD_ERROR("tolvadDel", "close(fd=%d): %s\n", fd, std::strerror(err));
    } else if (unlinkat(parent.dirFd.get(), parent.name, 0) != 0) {
      err = errno;
      TOLVAD_ERROR("tolvadDel", "unlink(fd=%d): %s\n", fd, std::strerror(err));
    }
  }
  if (err != 0) fail(&reply, err);
  return sendReply("tolvadDel", "del reply error(%d)!\n", channel, reply);
}

int tolvadUnlink(uint32_t channel, const TolvaRequest *req) {
  TolvadContext &c = tolvadCtx();
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kUnlink);
  TolvadPath path;
  int r = tolvadPeerPath(req->a1, 0, &path);
  if (r < 0) {
    reply.w[1] = kUnlinkNotRemoved;
    reply.w[2] = -r;
    return sendReply("tolvadUnlink", kReplyErrNoBang, channel, reply);
  }
  TOLVAD_DEBUG("tolvadUnlink", "del file %s\n", path.local);
  if (!c.optScriptRemove) {
    r = unlinkBeneath(path.inside);
    if (r < 0) {
      TOLVAD_ERROR("tolvadUnlink", "unlink(%s): %s\n", path.local, std::strerror(-r));
      reply.w[1] = kUnlinkNotRemoved;
      reply.w[2] = -r;
    }
    return sendReply("tolvadUnlink", kReplyErrNoBang, channel, reply);
  }

  // The script gets the file's real path beneath the root, so ".." names and
  // links can't make it remove anything outside the tree.
  TolvadParent parent;
  int pr = tolvadOpenParent(path.inside, &parent);
  char target[kPathBytes] = {0};
  if (pr == 0 && parent.kind != kLastNormal) pr = -EISDIR;
  if (pr == 0) {
    int n = tolvadFdPath(parent.dirFd.get(), target, sizeof target);
    if (n == -ENAMETOOLONG) {
      pr = n;
    } else if (n <= 0) {
      pr = -ENOENT;
    } else {
      size_t len = static_cast<size_t>(n);
      int w = std::snprintf(target + len, sizeof target - len, "%s%s", target[len - 1] == '/' ? "" : "/",
                            parent.name);
      if (w < 0 || static_cast<size_t>(w) >= sizeof target - len) pr = -ENAMETOOLONG;
    }
  }
  // The path gets what the device's 512-byte command leaves after the
  // script's path and a blank; its quotes take room of their own.
  constexpr size_t kArgMax = kPathBytes - sizeof("/usr/scripts/udiskrm.sh ");
  char cmd[4 * kPathBytes] = {0};
  if (pr == 0) {
    std::snprintf(cmd, sizeof cmd, "%s/udiskrm.sh ", tolvadScriptDir());
    if (std::strlen(target) > kArgMax || !tolvadShellQuote(cmd, sizeof cmd, target)) pr = -kErrPathTooLong;
  }
  if (pr != 0) {
    TOLVAD_ERROR("tolvadUnlink", "unlink(%s): %s\n", path.local, std::strerror(-pr));
    reply.w[1] = kUnlinkNotRemoved;
    reply.w[2] = -pr;
    return sendReply("tolvadUnlink", kReplyErrNoBang, channel, reply);
  }
  char out[104];
  r = tolvadShellCmd(cmd, out, sizeof out);
  std::memcpy(&reply.w[2], out, sizeof out);
  if (r != 0) reply.w[1] = kUnlinkScriptFailed;
  return sendReply("tolvadUnlink", kReplyErrNoBang, channel, reply);
}

int tolvadRename(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kRename);
  TolvadPath from, to;
  int r = tolvadPeerPath(req->a1, 0, &from);
  if (r == 0) r = tolvadPeerPath(req->a2, 0, &to);
  if (r < 0) {
    fail(&reply, -r);
    return sendReply("tolvadRename", kReplyErrNoBang, channel, reply);
  }
  TOLVAD_DEBUG("tolvadRename", "rename %s  -> %s \n", from.local, to.local);
  TolvadParent pf, pt;
  int err = 0;
  int e1 = tolvadOpenParent(from.inside, &pf);
  int e2 = e1 == 0 ? tolvadOpenParent(to.inside, &pt) : 0;
  if (e1 < 0 || e2 < 0) {
    err = e1 < 0 ? -e1 : -e2;
  } else if (pf.kind != kLastNormal || pt.kind != kLastNormal) {
    err = EBUSY;
  } else if (renameat(pf.dirFd.get(), pf.name, pt.dirFd.get(), pt.name) != 0) {
    err = errno;
  }
  if (err != 0) {
    TOLVAD_ERROR("tolvadRename", "rename(%s=>%s): %s\n", from.local, to.local, std::strerror(err));
    fail(&reply, err);
  }
  return sendReply("tolvadRename", kReplyErrNoBang, channel, reply);
}

int tolvadTruncate(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kTruncate);
  TolvadPath path;
  int r = tolvadPeerPath(req->a2, 0, &path);
  if (r < 0) {
    fail(&reply, -r);
    return sendReply("tolvadTruncate", kReplyErr, channel, reply);
  }
  TOLVAD_DEBUG("tolvadTruncate", "path %s => %s\n", path.peer, path.local);
  r = truncateBeneath(path.inside, static_cast<off_t>(req->a1));
  int err = -r;
  if (err != 0) {
    TOLVAD_ERROR("tolvadTruncate", "truncate(%s): %s\n", path.local, std::strerror(err));
    fail(&reply, err);
  }
  return sendReply("tolvadTruncate", kReplyErr, channel, reply);
}

int tolvadFcntl(uint32_t channel, const TolvaRequest *req) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kFcntl);
  int cmd = static_cast<int>(req->a2);
  int arg = static_cast<int>(req->a3);
  int r = -1;
  int err = 0;
  int fd = tolvadPeerFd(req->a1);
  if (fd < 0) {
    err = -fd;
  } else if (!fcntlServed(cmd, arg)) {
    err = EINVAL;
  } else if ((r = fcntl(fd, cmd, cmd == F_SETFL ? arg | O_NONBLOCK : arg)) < 0) {
    err = errno;
  } else if (cmd == F_GETFL) {
    r = (r & ~O_NONBLOCK) | (tolvadPeerFdNonblock(fd) ? O_NONBLOCK : 0);
  } else if (cmd == F_SETFL) {
    tolvadPeerFdSetNonblock(fd, (arg & O_NONBLOCK) != 0);
  } else if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {
    // A copy VelmoOs could not tell from a directory handle is not made.
    bool nonblock = tolvadPeerFdNonblock(fd);
    r = tolvadPeerFdNote(UniqueFd(r));
    if (r < 0)
      err = EINVAL;
    else
      tolvadPeerFdSetNonblock(r, nonblock);
  }
  if (err != 0) {
    TOLVAD_ERROR("tolvadFcntl", "fcntl: %s\n", std::strerror(err));
    fail(&reply, err);
  } else {
    reply.w[2] = r;
  }
  return sendReply("tolvadFcntl", kReplyErr, channel, reply);
}

int tolvadFlush(uint32_t channel, const TolvaRequest *) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kFlush);
  sync();
  return sendReply("tolvadFlush", kReplyErr, channel, reply);
}

int tolvadCmdSync(uint32_t channel, const TolvaRequest *) {
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kSync);
  sync();
  return sendReply("tolvadCmdSync", kReplyErr, channel, reply);
}

int tolvadFreeIBuf(uint32_t channel, const TolvaRequest *req) {
  TolvadContext &c = tolvadCtx();
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kFreeIbuf);
  IpcBuffer b;
  b.peerAddr = req->a1;
  b.carried = req->a2;
  b.localAddr = req->a3;
  b.size = req->a4;
  // The read block serves every read until exit; it is never VelmoOs's to free.
  bool isReadBlock = c.readBuffer.size != 0 && b.peerAddr == c.readBuffer.peerAddr;
  if (isReadBlock || ipcFree(&b) < 0) fail(&reply, kErrNoBlock);
  return sendReply("tolvadFreeIBuf", kReplyErr, channel, reply);
}
