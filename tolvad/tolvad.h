// tolvad: the remote file service that lends VelmoOs Linux's files.
//
// One thread, one global record (TolvadContext). Requests arrive on the IPC
// service "tolva" and are handled one after another; SIGINT (and SIGTERM,
// alike) and SIGUSR1 are only noted by their handlers and acted on by the
// request loop between requests.
//
// Results: the functions of the design (tolvadBackslashToSlash,
// tolvadPathFormat, tolvadShellCmd, udiskItem, the start-up steps, the list
// functions) give what their contracts below say. Every other function below
// the handlers gives 0 (or the descriptor, handle or length it makes) for
// success and a negative errno for failure; the handlers turn that into reply
// words. Log lines: "[error][FUNC][LINE] " to stderr, "[debug][FUNC][LINE] "
// to stdout with -d, "[info]" lines to stdout.
//
// Descriptors and directory streams the daemon holds for itself are owned
// (UniqueFd, UniqueDir). Descriptors it opened for VelmoOs are VelmoOs's:
// they are noted (tolvadPeerFdNote) and closed when VelmoOs asks or when the
// recycle lists let go of everything.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include <common/unique_dir.h>
#include <common/unique_fd.h>

#include "ipc_core.h"
#include "tolvad_records.h"

constexpr int kPathBytes = 512;          // cwdText, rootText
// A local path: a prefix of up to 511 characters, a peer path of up to 510,
// a slash and the NUL always fit.
constexpr int kLocalPathBytes = 1024;
constexpr int kPeerPathMax = 510;        // longest peer path
constexpr int kRootOptMax = 32;          // longest -r text
constexpr int kDevPathBytes = 20;        // diskDevPath
constexpr uint32_t kReadBufferBytes = 0x100000;  // the shared read block
constexpr uint32_t kDirHandleBase = 0x10000;     // directory handles are at least this
constexpr int kDirTableSlots = 4096;             // open directory streams at once
constexpr int kPeerFdWords = kDirHandleBase / 64;  // bitset of VelmoOs's descriptors

// One open directory stream and the handle VelmoOs knows it by.
// Its position is the number of entries read since the last rewind: the
// kernel's own directory cookies (64-bit hashes on ext4) don't fit the 32-bit
// word VelmoOs keeps.
struct TolvadDirSlot {
  UniqueDir dir;
  uint32_t handle;  // 0: slot free
  uint32_t generation;
  int32_t position;
};

// The daemon's whole state. Reset (tolvadContextReset: everything zero, no
// descriptor held) right after the single-instance check; the fields after
// readBuffer's lists are our own additions for confinement and handle
// checking.
struct TolvadContext {
  int32_t optDebug;
  int32_t optUdisk;
  int32_t optBackground;
  int32_t optSyncOnClose;
  int32_t listCapacity;
  int32_t optScriptRemove;
  UniqueFd diskFd;  // the raw disk device, while it is open
  uint64_t diskSectors;
  int32_t diskMounted;
  int32_t diskPresent;
  int32_t rootDepth;
  int32_t rootLen;
  int32_t cwdLen;
  char rootText[kPathBytes];
  char cwdText[kPathBytes];
  char diskDevPath[kDevPathBytes];
  int32_t serviceHandle;
  void *peerWindow;
  IpcBuffer readBuffer;
  int32_t *fdList;
  uintptr_t *dirList;  // directory handles (what VelmoOs holds); 0 = empty
  int32_t dirHigh;
  int32_t fdHigh;

  // Size of VelmoOs's memory window; peer addresses are bounded by it.
  uint32_t peerWindowSize;
  // The served root, opened once it is set; every peer path is resolved
  // beneath it. Not held while there is no root (with -u before a mount).
  UniqueFd rootFd;
  char rootReal[kPathBytes];  // the root's real path, as getcwd reports it
  // rootText with its runs of slashes squeezed as in a local path: what a
  // local path beneath the root begins with. Set with rootFd.
  char rootPrefix[kPathBytes];
  // Directory handles -> streams. A handle names a stream only while its slot
  // holds that exact handle.
  TolvadDirSlot dirTable[kDirTableSlots];
  // Descriptors opened for VelmoOs. Requests that name a descriptor may use
  // only these: the daemon's own (the link, the root, the disk) stay its own.
  uint64_t peerFds[kPeerFdWords];
  // Which of them VelmoOs asked to be non-blocking. The daemon keeps every
  // descriptor it serves non-blocking; VelmoOs sees the flag as it set it.
  uint64_t peerNonblock[kPeerFdWords];
  // The process's working directory is known to be cwdText (readdir then
  // needn't move it there).
  int32_t cwdFollowsText;
  // Resolve with the portable walk even where the kernel has openat2
  // ($TOLVAD_RESOLVER=walk; tests use it to hold both resolvers to one meaning).
  bool resolveByWalk;
  // Set by the signal handlers, acted on by the request loop.
  volatile sig_atomic_t pendingExit;  // the signal that asked for the exit, 0 for none
  volatile sig_atomic_t pendingScan;
};

TolvadContext &tolvadCtx();
// Closes whatever the record holds and sets every field to zero (diskFd and
// rootFd to none).
void tolvadContextReset();

// ---- logging ------------------------------------------------------------
// Writes one whole line: tag, "[func][line] ", then the formatted text.
void tolvadLog(FILE *stream, const char *tag, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define TOLVAD_ERROR(func, ...) tolvadLog(stderr, "[error]", func, __LINE__, __VA_ARGS__)
#define TOLVAD_DEBUG(func, ...)                                                    \
  do {                                                                             \
    if (tolvadCtx().optDebug) tolvadLog(stdout, "[debug]", func, __LINE__, __VA_ARGS__); \
  } while (0)
// "[info]" lines: plain text, always on stdout, flushed at once.
void tolvadInfo(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- peer memory (PeerWindow) -------------------------------------------
// Local pointer of len bytes at VelmoOs address addr, or null when the range
// does not lie inside the mapped window. len 0 is allowed anywhere inside.
void *tolvadPeerPtr(uint32_t addr, uint32_t len);
// A NUL-terminated text at addr that ends inside the window: 0 with *text set,
// else -EFAULT.
int tolvadPeerText(uint32_t addr, const char **text);

// ---- paths --------------------------------------------------------------
// Copies src to dst turning backslashes into slashes; with dirFlag a slash is
// appended (a lone separator becomes ""; other one-character texts stay). dst
// may be src and must hold 512 bytes. 0, or kErrPathTooLong when src is over
// 510 characters.
int tolvadBackslashToSlash(const char *src, char *dst, int dirFlag);
// Builds the local path of a peer path in dst (kLocalPathBytes bytes): rootText for
// an absolute peer path, else cwdText, then the converted path with runs of
// slashes squeezed. 0, or kErrPathTooLong when the peer path or the whole
// does not fit.
int tolvadPathFormat(const char *peerPath, char *dst, int dirFlag);
// Depth count of a local path: slashes counted, ".." components subtracted,
// clamped at 0 at the end.
int tolvadPathDepth(const char *path);

// A peer path resolved for use: the local text (for logs and scripts) and the
// part beneath the root that the kernel resolves as a chroot would.
struct TolvadPath {
  const char *peer;          // the peer's text (inside the window)
  char local[kLocalPathBytes];  // rootText/cwdText + the converted path
  const char *inside;        // points into local, beneath the root; "" for the root itself
};
// Reads the text at addr and formats it: 0, -EFAULT for an address outside
// the window, -kErrPathTooLong for a text that doesn't fit, -ENOENT when the
// local path does not lie beneath the served root (or there is no root).
int tolvadPeerPath(uint32_t addr, int dirFlag, TolvadPath *out);

// Opens inside (relative to the root; "" is the root) beneath the root: ".."
// at the root stays there and symbolic links are resolved as if the root were
// "/". Result: the descriptor, or a negative errno.
int tolvadOpenBeneath(const char *inside, int flags, mode_t mode);
// The same with an explicit root descriptor; useWalk forces the portable
// component-by-component walk, which gives the same answers, instead of
// openat2 (the walk is also what a kernel without openat2 gets).
int tolvadOpenBeneathAt(int rootFd, const char *inside, int flags, mode_t mode, bool useWalk);
// Whether the running kernel offers openat2.
bool tolvadKernelHasOpenat2();

// The directory holding the last component of inside, opened beneath the
// root, for the *at calls. kind says what the last component is; only a
// normal last component comes with its directory.
enum TolvadLastKind { kLastNormal, kLastRoot, kLastDot, kLastDotDot };
struct TolvadParent {
  UniqueFd dirFd;
  TolvadLastKind kind = kLastNormal;
  char name[256] = {0};
};
// 0, or a negative errno (ENAMETOOLONG for a component over 255 bytes).
int tolvadOpenParent(const char *inside, TolvadParent *out);
// Opens rootText as the served root (rootFd) and notes its real path. 0 or a
// negative errno; on failure no root is held.
int tolvadSetRootFd();
// Lets go of the served root: no peer path resolves until the next one.
void tolvadDropRoot();

// ---- descriptors by their kernel name --------------------------------------
// "/proc/self/fd/N": the name under which the kernel reaches an open
// descriptor's file.
struct TolvadFdLink {
  explicit TolvadFdLink(int fd);
  char text[32];
};
// The path of fd's file as the kernel names it (the target of its link), in
// out (size bytes, NUL-terminated): its length, or a negative errno
// (-ENAMETOOLONG when it does not fit).
int tolvadFdPath(int fd, char *out, size_t size);

// ---- descriptors VelmoOs holds -------------------------------------------
// Each of VelmoOs's descriptors is tracked twice: in the set of numbers its
// requests may name, and in the descriptor recycle list that closes what it
// left open. These three calls keep both in step.
//
// Hands fd over to VelmoOs: its number, or -EMFILE (fd closed, nothing noted)
// for a number at or above the directory-handle base, which VelmoOs could not
// tell from a directory handle. A full recycle list is reported there and
// changes nothing here.
int tolvadPeerFdNote(UniqueFd fd);
// Closes one of VelmoOs's descriptors and forgets it in both places, whatever
// close says (Linux releases the number either way): 0 or a negative errno.
int tolvadPeerFdClose(int fd);
// The descriptor a request word names, or -EBADF when VelmoOs holds no such
// descriptor.
int tolvadPeerFd(uint32_t word);
// Whether VelmoOs asked for one of its descriptors to be non-blocking (a
// descriptor starts without), and noting that it did or did not.
bool tolvadPeerFdNonblock(int fd);
void tolvadPeerFdSetNonblock(int fd, bool on);

// ---- recycle lists ------------------------------------------------------
void tolvadRecycleListAlloc();
void tolvadFdAddToRecycleList(int fd);
int tolvadFdDelFromRecycleList(int fd);
void tolvadDirAddRecycleList(uint32_t handle);
void tolvadDirDelFromRecycleList(uint32_t handle);
int tolvadRecycleListDeInit();
int tolvadRecycleListFree();

// Directory handle table. New: the handle (>= 0x10000) whose slot now owns
// dir, or 0 when the table is full (dir is closed then). Find: the stream, or
// null for a handle that names no open stream. Close: 0, the negative errno
// of a failed closedir, or -EBADF for a handle that names no stream; the
// stream and its handle are gone whenever the handle named one.
uint32_t tolvadDirHandleNew(UniqueDir dir);
DIR *tolvadDirHandleFind(uint32_t handle);
TolvadDirSlot *tolvadDirSlotFind(uint32_t handle);
// Reads the next raw entry of a slot's stream into *entry, counting the
// position: 0, with *entry null at the end of the directory (the stream is
// then rewound to position 0), or a negative errno.
int tolvadDirSlotRead(TolvadDirSlot *slot, struct dirent **entry);
// Moves a slot's stream to position pos (entries from the start).
void tolvadDirSlotSeek(TolvadDirSlot *slot, int32_t pos);
int tolvadDirHandleClose(uint32_t handle);

// ---- scripts and key files ----------------------------------------------
// Owners of C streams: a file is closed with fclose, a command's output pipe
// with pclose, which waits for the command. Whoever needs pclose's status
// takes the pipe back with release().
struct TolvadFileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
struct TolvadPipeCloser {
  void operator()(FILE *f) const { pclose(f); }
};
using TolvadFile = std::unique_ptr<FILE, TolvadFileCloser>;
using TolvadPipe = std::unique_ptr<FILE, TolvadPipeCloser>;

// Directory of the system scripts ("/usr/scripts", or $TOLVAD_SCRIPT_DIR) and
// of the key files ("/tmp/udisk", or $TOLVAD_UDISK_DIR).
const char *tolvadScriptDir();
const char *tolvadUdiskDir();
// Appends text to dst (size bytes) as one shell word in single quotes. False
// (dst unchanged) when it does not fit.
bool tolvadShellQuote(char *dst, size_t size, const char *text);
// Runs a command line through the shell; the first output line goes to out
// (at most outSize - 2 characters and a NUL) when out is given. 0 on success,
// else an errno value or the command's exit status.
int tolvadShellCmd(const char *command, char *out, int outSize);
int tolvadStateToHost(const char *state);
// Looks up key in a key file; the value (rest of the line after the key and
// one separator, without the newline) goes to value, cut to valueSize - 1
// characters. *cut, when given, tells whether it was cut. 0 found, -1 not.
int udiskItem(const char *path, const char *key, char *value, size_t valueSize, bool *cut = nullptr);

// ---- request loop -------------------------------------------------------
using TolvadHandler = int (*)(uint32_t channel, const TolvaRequest *req);
const char *tolvadOpcodeName(uint32_t opcode);
TolvadHandler tolvadOpcodeHandler(uint32_t opcode);
int tolvadFuncRet(uint32_t channel, const TolvaReply *reply);
int tolvadCmdSend(uint32_t command);
int tolvadMain();

// ---- start-up and exit --------------------------------------------------
// Who the single-instance check looks for: the program's file name, its user
// (the name ps shows, or null when it has none; and the number) and this
// process, which does not count.
struct TolvadInstanceKey {
  const char *name;
  const char *user;
  const char *uid;
  long pid;
};
// Reads a process listing as ps prints it, header first (BusyBox's columns;
// any ps whose header names PID, maybe USER, and COMMAND, ARGS or CMD last)
// and gives the first other process whose name is exactly the key's and whose
// user is the key's: its id, or 0 when there is none. A line's name is the
// process's (the first word's last component of its command line, or what the
// column shows as the name), never a word found elsewhere in the line.
long tolvadFindInstance(FILE *listing, const TolvadInstanceKey &key);
// 1 when another instance runs (after its "[info]" lines), else 0.
int tolvadCheckRunning();
int tolvaCmdParse(int argc, char **argv);  // 0, or -1 to end with 255
int tolvadInit();
int tolvadCheckRootDir();
int tolvadVerMatch();
[[noreturn]] void tolvadExit(int sig);
int tolvadRun(int argc, char **argv);  // the whole program; its exit status

// ---- handlers -----------------------------------------------------------
// Each answers its request with exactly one reply (format: none) and returns
// the reply send's result.
int tolvadGetcwd(uint32_t channel, const TolvaRequest *req);
int tolvadGetattr(uint32_t channel, const TolvaRequest *req);
int tolvadMkdir(uint32_t channel, const TolvaRequest *req);
int tolvadOpenDir(uint32_t channel, const TolvaRequest *req);
int tolvadReaddir(uint32_t channel, const TolvaRequest *req);
int tolvadReleaseDir(uint32_t channel, const TolvaRequest *req);
int tolvadSeekDir(uint32_t channel, const TolvaRequest *req);
int tolvadChdir(uint32_t channel, const TolvaRequest *req);
int tolvadRmdir(uint32_t channel, const TolvaRequest *req);
int tolvadOpen(uint32_t channel, const TolvaRequest *req);
int tolvadRead(uint32_t channel, const TolvaRequest *req);
int tolvadWrite(uint32_t channel, const TolvaRequest *req);
int tolvadLseek(uint32_t channel, const TolvaRequest *req);
int tolvadUnlink(uint32_t channel, const TolvaRequest *req);
int tolvadRelease(uint32_t channel, const TolvaRequest *req);
int tolvadRename(uint32_t channel, const TolvaRequest *req);
int tolvadFlush(uint32_t channel, const TolvaRequest *req);
int tolvadTruncate(uint32_t channel, const TolvaRequest *req);
int tolvadTell(uint32_t channel, const TolvaRequest *req);
int tolvadFcntl(uint32_t channel, const TolvaRequest *req);
int tolvadDiskInfo(uint32_t channel, const TolvaRequest *req);
int tolvadDiskMount(uint32_t channel, const TolvaRequest *req);
int tolvadDiskUmount(uint32_t channel, const TolvaRequest *req);
int tolvadDiskRead(uint32_t channel, const TolvaRequest *req);
int tolvadDiskWrite(uint32_t channel, const TolvaRequest *req);
int tolvadDiskFormat(uint32_t channel, const TolvaRequest *req);
int tolvadDel(uint32_t channel, const TolvaRequest *req);
int tolvadFreeIBuf(uint32_t channel, const TolvaRequest *req);
int tolvadCmdSync(uint32_t channel, const TolvaRequest *req);

// ---- directories and attributes -----------------------------------------
// FAT-packed local time of a Linux time in seconds.
uint32_t tolvadPackTime(time_t t);
// Attributes of a status record.
TolvaAttr tolvadAttrOf(const struct stat &st);

// ---- removable disk -----------------------------------------------------
// Opens diskDevPath as diskFd: the descriptor, or a negative errno.
int tolvadDiskDevInit();
void tolvadDiskDevDeInit();
void tolvadDiskScan();
// Notes SIGUSR1; the loop runs the scan.
void tolvadSignalUser(int sig);
