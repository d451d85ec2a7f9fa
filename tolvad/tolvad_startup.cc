// Start-up: single-instance check, options, root, shared memory, handshake;
// and the exit sequence.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "peer_window.h"
#include "tolvad.h"

namespace {

const char kUsage[] =
    "[info]Usage: tolvad [option]\n"
    " -d  show debug message\n"
    " -r  root directory, default is \"/media/sda1\"\n"
    " -u  monitor u-disk hotplug event\n"
    " -f  run sync when close file\n"
    " -D  background\n"
    " -h  show this help message and exit\n";

// SIGTERM ends the daemon as SIGINT does: it is how a supervisor (procd)
// stops a service itself.
void onExitSignal(int sig) { tolvadCtx().pendingExit = sig; }

// A size of 0 means that no block is held, so this can be called whether or not the allocation
// took place.
void freeReadBuffer() {
  TolvadContext &c = tolvadCtx();
  if (c.readBuffer.size != 0) ipcFree(&c.readBuffer);
}

// A start-up that fails after tolvadInit: the read block goes, status 255.
int startFailed() {
  freeReadBuffer();
  return 255;
}

}  // namespace

// Options are stored as they are met and none is cleared here, so the context must be reset first,
// and a failed parse can leave fields set. -h also returns -1, which tolvadRun turns into status
// 255.
int tolvaCmdParse(int argc, char **argv) {
  TolvadContext &c = tolvadCtx();
  opterr = 1;
  // getopt keeps its position between calls; without this a second parse in the same process would
  // start where the first one ended.
  optind = 1;
  int opt;
  while ((opt = getopt(argc, argv, "Ddr:uhfn:R")) != -1) {
    switch (opt) {
      case 'D':
        c.optBackground = 1;
        break;
      case 'd':
        c.optDebug = 1;
        break;
      case 'r': {
        size_t len = std::strlen(optarg);
        if (len > static_cast<size_t>(kRootOptMax)) {
          TOLVAD_ERROR("tolvaCmdParse", "length is too long!\n");
          return -1;
        }
        // The length check above comes first, so a refused root leaves rootText as it was; len + 1
        // brings the NUL along.
        std::memcpy(c.rootText, optarg, len + 1);
        c.rootLen = static_cast<int32_t>(len);
        break;
      }
      case 'u':
        c.optUdisk = 1;
        break;
      case 'f':
        c.optSyncOnClose = 1;
        break;
      case 'n':
        c.listCapacity = std::atoi(optarg);
        break;
      case 'R':
        c.optScriptRemove = 1;
        break;
      default:  // -h, an unknown option, a missing argument
        tolvadInfo("%s", kUsage);
        return -1;
    }
  }
  c.diskFd.reset();
  c.fdHigh = -1;
  c.dirHigh = -1;
  // With -u the root may stay empty, and a capacity of 0, whether typed, read from text without
  // digits or never given, becomes 128. Without -u a root is required and the capacity stays as
  // given.
  if (c.optUdisk) {
    if (c.listCapacity == 0) c.listCapacity = 128;
  } else if (c.rootLen == 0) {
    TOLVAD_ERROR("tolvaCmdParse", "invalid argument\n");
    return -1;
  }
  return 0;
}

int tolvadInit() {
  TolvadContext &c = tolvadCtx();
  if (!c.optUdisk) {
    tolvadBackslashToSlash(c.rootText, c.rootText, 1);
    // The text was rewritten in place, so the length stored by the option scan may no longer hold.
    c.rootLen = static_cast<int32_t>(std::strlen(c.rootText));
    TOLVAD_DEBUG("tolvadInit", "root dir: %s\n", c.rootText);
    c.rootDepth = tolvadPathDepth(c.rootText);
    // Refused before the allocation, so there is nothing to free.
    if (c.rootDepth == 0) return -1;
    std::memcpy(c.cwdText, c.rootText, sizeof c.cwdText);
    c.cwdLen = c.rootLen;
  }
  ipcAlloc(&c.readBuffer, kReadBufferBytes);
  if (c.readBuffer.size == 0) {
    TOLVAD_ERROR("tolvadInit", "alloc ipc mem error!\n");
    return -1;
  }
  c.serviceHandle = ipcInquiryReq("tolva");
  c.peerWindow = ipcVelmomemMap();
  if (!c.peerWindow) {
    TOLVAD_ERROR("tolvadInit", "ipc mem map error!\n");
    // tolvadRun returns at once when this function fails, without startFailed, so the block has to
    // be freed here.
    freeReadBuffer();
    return -1;
  }
  c.peerWindowSize = peerWindowBytes();
  return 0;
}

int tolvadCheckRootDir() {
  TolvadContext &c = tolvadCtx();
  // The status of the name itself: with its final slash a regular file would
  // fail as "not a directory" instead of failing the mode test.
  char name[kPathBytes];
  std::memcpy(name, c.rootText, sizeof name);
  size_t len = std::strlen(name);
  // The length test keeps a plain "/" from becoming an empty name.
  if (len > 1 && name[len - 1] == '/') name[len - 1] = '\0';
  struct stat st;
  if (stat(name, &st) != 0) {
    TOLVAD_ERROR("tolvadCheckRootDir", "stat(%s): %s\n", c.rootText, std::strerror(errno));
    return -1;
  }
  // The mask keeps the file type and the owner's three permission bits, and the result must be a
  // directory with rwx for its owner. Mode 040755 (0x41ed) gives 0x41c0 and passes; a directory
  // with 0500 gives 0x4140 and a regular file with 0755 gives 0x81c0, and both fail.
  if ((st.st_mode & 0xf1c0) != 0x41c0) {
    TOLVAD_ERROR("tolvadCheckRootDir", "%s: perssion error!\n", c.rootText);
    return -1;
  }
  // A failure comes back as a negative errno, hence the -r for strerror.
  int r = tolvadSetRootFd();
  if (r != 0) {
    TOLVAD_ERROR("tolvadCheckRootDir", "stat(%s): %s\n", c.rootText, std::strerror(-r));
    return -1;
  }
  return 0;
}

// The answer packs three numbers: 0x00010203 prints as 1.2.3. The whole word is compared, so a
// difference in the last number alone also stops the start.
int tolvadVerMatch() {
  uint32_t v = static_cast<uint32_t>(tolvadCmdSend(tolva::kVersion));
  tolvadInfo("[info]\nTolva Version:\nVelmoOs: %d.%d.%d\nLinux : %d.%d.%d\n", static_cast<int>(v >> 16),
             static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff), 1, 1, 4);
  if (v != kTolvaVersion) {
    TOLVAD_ERROR("tolvadVerMatch", "version not match!\n");
    return -1;
  }
  return 0;
}

// Does not return, which is why tolvadRun can end with this call. The signal number goes only to
// the debug message; the status is 0 for every caller.
void tolvadExit(int sig) {
  TolvadContext &c = tolvadCtx();
  TOLVAD_DEBUG("tolvadExit", "rcv sig: %d\n", sig);
  tolvadStateToHost("stop");
  tolvadDiskDevDeInit();
  tolvadRecycleListDeInit();
  tolvadRecycleListFree();
  ipcFree(&c.readBuffer);
  std::fflush(stdout);
  std::exit(0);
}

int tolvadRun(int argc, char **argv) {
  // Comes before any option is read or memory taken; finding another instance ends with status 0,
  // not as an error.
  if (tolvadCheckRunning()) return 0;
  tolvadContextReset();
  if (tolvaCmdParse(argc, argv) != 0) return 255;
  if (tolvadInit() != 0) return 255;
  TolvadContext &c = tolvadCtx();
  const char *resolver = std::getenv("TOLVAD_RESOLVER");
  c.resolveByWalk = resolver && std::strcmp(resolver, "walk") == 0;
  if (!c.optUdisk && tolvadCheckRootDir() != 0) return startFailed();
  if (tolvadVerMatch() != 0) return startFailed();
  if (tolvadCmdSend(tolva::kCmdInit) < 0) {
    TOLVAD_ERROR("main", "tolva init error\n");
    return startFailed();
  }
  // Installed before the fork, because the child inherits the handlers. They only record the
  // signal number in pendingExit.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onExitSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);  // no SA_RESTART: the receive returns -2
  sigaction(SIGTERM, &sa, nullptr);

  if (c.optBackground) {
    pid_t pid = fork();
    if (pid < 0) {
      TOLVAD_ERROR("main", "fork error\n");
      return startFailed();
    }
    // _exit runs no exit handlers and flushes no stdio buffers; output still buffered at the fork
    // is also in the child's copy and would otherwise appear twice.
    if (pid > 0) _exit(0);  // the shared block now serves the child
  }
  tolvadMain();
  tolvadExit(0);
}
