// The removable disk: its state, the scan, raw access, mount, umount, format.
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tolvad.h"
#include "tolvad_reply.h"

namespace {

// Raw access needs both a disk seen by the last successful scan and an open device descriptor. The
// descriptor acts as the switch: a successful umount opens it, while a scan or a mount closes it.
// A freshly scanned disk therefore answers EBUSY until an umount request has gone through.
bool diskRaw() {
  const TolvadContext &c = tolvadCtx();
  return c.diskPresent == 1 && c.diskFd.valid();
}

void keyFilePath(char *out, size_t size, const char *name) {
  std::snprintf(out, size, "%s/%s", tolvadUdiskDir(), name);
}

// The checks raw access starts with: EBUSY while the disk is not open for it
// (gone, or mounted), EINVAL unless [off, off + count) lies on it, else 0.
int diskSpanCheck(const char *func, const char *verb, int64_t off, int32_t count) {
  const TolvadContext &c = tolvadCtx();
  if (!diskRaw()) return EBUSY;
  TOLVAD_DEBUG(func, "%s offset=%lld size=%d\n", verb, static_cast<long long>(off), count);
  // The sum is unsigned, so end may equal the disk size but not pass it. With 8192 sectors the
  // limit is 4194304: offset 4193792 with 512 bytes ends exactly there and passes, 513 bytes gives
  // EINVAL.
  uint64_t end = static_cast<uint64_t>(off) + static_cast<uint64_t>(static_cast<int64_t>(count));
  return count < 0 || end > c.diskSectors * 512 ? EINVAL : 0;
}

// Lets go of the served tree: what VelmoOs holds open in it and the root, and
// moves to the key-file directory, so that nothing of ours keeps it busy.
void leaveTree() {
  TolvadContext &c = tolvadCtx();
  tolvadRecycleListDeInit();
  tolvadDropRoot();
  // The process is about to leave the directory cwdText names, so the flag must not claim that the
  // two still match.
  c.cwdFollowsText = 0;
  if (chdir(tolvadUdiskDir()) != 0) {
    // Stays where it was: without a root no peer path resolves anyway.
  }
}

}  // namespace

// Opens diskDevPath for raw access and returns the descriptor, or a negative errno. A node that is
// missing or not accessible fails quietly at the access check; only a failing open is logged.
int tolvadDiskDevInit() {
  TolvadContext &c = tolvadCtx();
  if (access(c.diskDevPath, R_OK | W_OK) != 0) return -errno;
  UniqueFd fd(open(c.diskDevPath, O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    TOLVAD_ERROR("tolvadDiskDevInit", "open(%s): %s\n", c.diskDevPath, std::strerror(err));
    return -err;
  }
  c.diskFd = std::move(fd);
  return c.diskFd.get();
}

// Calling this with nothing open is harmless. The sync runs only while the device node is still
// accessible, so a disk already pulled out is just closed.
void tolvadDiskDevDeInit() {
  TolvadContext &c = tolvadCtx();
  if (!c.diskFd.valid()) return;
  if (access(c.diskDevPath, R_OK | W_OK) == 0) sync();
  c.diskFd.reset();
}

// Brings the disk state in line with the "disk" key file. Without the file's entry the disk counts
// as gone and the served tree is released; with it, the device is opened just long enough to
// measure it. An overlong path or a failed open returns early and leaves presence and size as they
// were.
void tolvadDiskScan() {
  TolvadContext &c = tolvadCtx();
  if (!c.optUdisk) return;
  char file[kPathBytes];
  keyFilePath(file, sizeof file, "disk");
  char dev[128] = {0};
  bool cut = false;
  if (udiskItem(file, "disk", dev, sizeof dev, &cut) != 0) {
    c.diskSectors = 0;
    c.diskPresent = 0;
    tolvadDiskDevDeInit();
    leaveTree();
    return;
  }
  if (cut || std::strlen(dev) >= sizeof c.diskDevPath) {
    TOLVAD_ERROR("tolvadDiskScan", "device path too long: %s\n", dev);
    return;
  }
  // The length check above guarantees that the path and its terminator fit.
  std::memcpy(c.diskDevPath, dev, std::strlen(dev) + 1);
  if (!c.diskFd.valid() && tolvadDiskDevInit() < 0) return;
  c.diskPresent = 1;
  off_t size = lseek(c.diskFd.get(), 0, SEEK_END);
  // Rounds down to whole sectors: a 1000-byte device counts as 1 sector, so raw access ends at
  // byte 512. A failed or zero-length seek gives 0.
  c.diskSectors = size > 0 ? static_cast<uint64_t>(size) / 512 : 0;
  // Closes the descriptor even if an earlier umount had opened it, so every completed scan puts
  // raw access back to EBUSY.
  tolvadDiskDevDeInit();
}

// The first argument picks the answer: space on the file system holding the root, or the disk size
// in sectors as a 64-bit value from word 2 on. Block counts are cut to their low 32 bits. Any
// other selector gets EINVAL.
int tolvadDiskInfo(uint32_t channel, const TolvaRequest *req) {
  TolvadContext &c = tolvadCtx();
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kDiskinfo);
  if (req->a1 == kDiskinfoRootSpace) {
    struct statfs sf;
    if (statfs(c.rootText, &sf) != 0) {
      int err = errno;
      TOLVAD_ERROR("tolvadDiskInfo", "statfs: %s\n", std::strerror(err));
      fail(&reply, err);
    } else {
      reply.w[2] = static_cast<int32_t>(sf.f_bsize);
      reply.w[3] = static_cast<int32_t>(static_cast<uint64_t>(sf.f_blocks) & 0xffffffffu);
      reply.w[4] = static_cast<int32_t>(static_cast<uint64_t>(sf.f_bavail) & 0xffffffffu);
      reply.w[5] = kDiskinfoWord5;
      TOLVAD_DEBUG("tolvadDiskInfo", "type %#x, bsize %d, blks %lld, bfree %lld, bavail %lld\n",
                   static_cast<unsigned>(sf.f_type), static_cast<int>(sf.f_bsize),
                   static_cast<long long>(sf.f_blocks), static_cast<long long>(sf.f_bfree),
                   static_cast<long long>(sf.f_bavail));
    }
  } else if (req->a1 == kDiskinfoDiskSize) {
    tolvaReplyPut64(&reply, 2, c.diskSectors);
  } else {
    fail(&reply, EINVAL);
  }
  return sendReply("tolvadDiskInfo", kReplyErr, channel, reply);
}

// Reads into the shared read buffer and replies with the byte count and the buffer's peer address,
// which is sent on failure too. Once err is set, the remaining steps are skipped, so the first
// failure is the one reported.
int tolvadDiskRead(uint32_t channel, const TolvaRequest *req) {
  TolvadContext &c = tolvadCtx();
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kDiskread);
  int64_t off = static_cast<int64_t>(tolvaWords64(req->a2, req->a3));
  int32_t count = static_cast<int32_t>(req->a1);
  ssize_t n = 0;
  int err = diskSpanCheck("tolvadDiskRead", "read", off, count);
  if (err == 0 && lseek(c.diskFd.get(), off, SEEK_SET) < 0) err = errno;
  if (err == 0) {
    // Longer requests are shortened, not refused: with a 0x100000-byte buffer, asking for 0x200000
    // returns 0x100000. The span check has already ruled out a negative count.
    size_t want = static_cast<uint32_t>(count) > c.readBuffer.size ? c.readBuffer.size : static_cast<size_t>(count);
    n = read(c.diskFd.get(), reinterpret_cast<void *>(static_cast<uintptr_t>(c.readBuffer.localAddr)), want);
    if (n < 0) err = errno;
  }
  if (err != 0) {
    TOLVAD_ERROR("tolvadDiskRead", "lseek/read: %s\n", std::strerror(err));
    fail(&reply, err);
  } else {
    reply.w[2] = static_cast<int32_t>(n);
  }
  reply.w[3] = static_cast<int32_t>(c.readBuffer.peerAddr);
  return sendReply("tolvadDiskRead", "send read error(%d) reply!n", channel, reply);
}

// Writes straight from peer memory, so the data address takes the second argument and the offset
// moves to the third and fourth. Word 2 carries what write returned, which can be less than was
// asked.
int tolvadDiskWrite(uint32_t channel, const TolvaRequest *req) {
  TolvadContext &c = tolvadCtx();
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kDiskwrite);
  int64_t off = static_cast<int64_t>(tolvaWords64(req->a3, req->a4));
  int32_t count = static_cast<int32_t>(req->a1);
  ssize_t n = 0;
  int err = diskSpanCheck("tolvadDiskWrite", "write", off, count);
  // The address is translated only after the span check, which ensures count is not negative
  // before it becomes unsigned.
  const void *data = err == 0 ? tolvadPeerPtr(req->a2, static_cast<uint32_t>(count)) : nullptr;
  if (err == 0 && !data) err = EFAULT;
  if (err == 0 && lseek(c.diskFd.get(), off, SEEK_SET) < 0) err = errno;
  if (err == 0) {
    n = write(c.diskFd.get(), data, static_cast<size_t>(count));
    if (n < 0) err = errno;
  }
  if (err != 0) {
    TOLVAD_ERROR("tolvadDiskWrite", "lseek/write: %s\n", std::strerror(err));
    fail(&reply, err);
  } else {
    reply.w[2] = static_cast<int32_t>(n);
  }
  return sendReply("tolvadDiskWrite", "send write error(%d) reply!\n", channel, reply);
}

// Never sends a reply, whatever happens: a missing disk, an overlong argument and a finished
// script all just return 0.
int tolvadDiskFormat(uint32_t, const TolvaRequest *req) {
  if (tolvadCtx().diskPresent != 1) return 0;
  char text[IPC_MSG_BYTES - 4 + 1] = {0};
  const char *raw = reinterpret_cast<const char *>(req) + 4;
  // The argument follows the request's first 4 bytes and may fill the message without a
  // terminator; the zeroed extra byte in text supplies one.
  std::memcpy(text, raw, strnlen(raw, IPC_MSG_BYTES - 4));
  // The argument gets what the device's 64-byte command leaves after the
  // script's path and a blank; its quotes take room of their own.
  constexpr size_t kArgMax = 64 - sizeof("/usr/scripts/udiskformat.sh ");
  char cmd[kPathBytes] = {0};
  std::snprintf(cmd, sizeof cmd, "%s/udiskformat.sh ", tolvadScriptDir());
  // The limit works out to 64 - 29 = 35 characters, counted before quoting.
  if (std::strlen(text) > kArgMax || !tolvadShellQuote(cmd, sizeof cmd, text)) {
    TOLVAD_ERROR("tolvadDiskFormat", "format argument too long: %s\n", text);
    return 0;
  }
  tolvadShellCmd(cmd, nullptr, 0);
  return 0;
}

// Runs the mount script, then makes the mount point it left in the "mount" key file both root and
// current directory. Outside removable disk mode nothing is run, and the reply just carries the
// stored mount state.
int tolvadDiskMount(uint32_t channel, const TolvaRequest *) {
  TolvadContext &c = tolvadCtx();
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kMount);
  if (c.optUdisk) {
    // Raw access has to end before the file system is mounted; closing also flushes pending
    // writes.
    tolvadDiskDevDeInit();
    char cmd[kPathBytes];
    std::snprintf(cmd, sizeof cmd, "%s/udiskremount.sh mount", tolvadScriptDir());
    int r = tolvadShellCmd(cmd, nullptr, 0);
    if (r != 0) {
      reply.w[1] = r;
    } else {
      char file[kPathBytes];
      keyFilePath(file, sizeof file, "mount");
      char point[kPathBytes] = {0};
      bool cut = false;
      // One byte is held back for the slash appended below. A script that succeeds without leaving
      // a complete mount point still counts as a failed mount.
      if (udiskItem(file, "mountpoint", point, sizeof point - 1, &cut) != 0 || cut) {
        c.diskMounted = 0;
        reply.w[1] = kMountNoMountPoint;
      } else {
        std::memcpy(c.rootText, point, sizeof c.rootText);
        std::strcat(c.rootText, "/");
        c.rootLen = static_cast<int32_t>(std::strlen(c.rootText));
        c.rootDepth = tolvadPathDepth(c.rootText);
        std::memcpy(c.cwdText, c.rootText, sizeof c.cwdText);
        c.cwdLen = c.rootLen;
        c.cwdFollowsText = 0;  // the next readdir moves the process there
        if (tolvadSetRootFd() != 0) {
          c.diskMounted = 0;
          reply.w[1] = kMountNoMountPoint;
        } else {
          c.diskMounted = 1;
        }
      }
    }
  }
  reply.w[2] = kMountWord2;
  reply.w[3] = c.diskMounted;
  return sendReply("tolvadDiskMount", kReplyErr, channel, reply);
}

// Releases the tree, runs the umount script and, on success, opens the device for raw access.
// Files and directories the peer held open are gone afterwards, even when the script fails.
int tolvadDiskUmount(uint32_t channel, const TolvaRequest *) {
  TolvadContext &c = tolvadCtx();
  TolvaReply reply;
  tolvaReplyInit(&reply, tolva::kUmount);
  if (c.optUdisk) {
    leaveTree();
    char cmd[kPathBytes];
    std::snprintf(cmd, sizeof cmd, "%s/udiskremount.sh umount", tolvadScriptDir());
    int r = tolvadShellCmd(cmd, nullptr, 0);
    if (r != 0) {
      // Saved first because the recovery calls below may change errno before it is logged.
      int err = errno;
      if (chdir(c.cwdText) == 0) {
        c.cwdFollowsText = 1;
      } else {
        // Left in the key-file directory; paths still resolve beneath the root.
      }
      // leaveTree dropped the root, so it is set up again for the disk that stays mounted; a zero
      // rootLen means there was none.
      if (c.rootLen > 0) tolvadSetRootFd();
      reply.w[1] = kUmountFailed;
      reply.w[2] = r;
      TOLVAD_ERROR("tolvadDiskUmount", "umount: %s\n", std::strerror(err));
    } else {
      c.diskMounted = 0;
      // The result is not checked: if the open fails, the umount still succeeds and raw requests
      // keep getting EBUSY.
      if (!c.diskFd.valid()) tolvadDiskDevInit();
    }
  }
  return sendReply("tolvadDiskUmount", kReplyErr, channel, reply);
}
