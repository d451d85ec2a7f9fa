// A request's path argument, end to end inside the daemon: the address word
// through the memory window (a fake one, ending at an unmapped page so that a
// read past its end faults), the text to a local path under the root or the
// current directory, and the resolution beneath a temporary root that holds
// links pointing out of it. Whatever opens must lie inside the root.
//
// Input: the 112-byte request, one control byte, then the window's bytes.
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "temp_base.h"
#include "tolvad.h"

namespace {

constexpr size_t kWindowMax = 8192;

char gTop[64];             // the temporary directory
std::string gRootReal;     // the root's real path, with a final slash
unsigned char *gGuard;     // first byte of the unmapped page after the window
std::string gCwd[5];       // current directories to run under

void must(bool ok, const char *what) {
  if (!ok) {
    perror(what);
    abort();
  }
}

int removeOne(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }
void removeTop() { nftw(gTop, removeOne, 16, FTW_DEPTH | FTW_PHYS); }

void makeTree() {
  std::snprintf(gTop, sizeof gTop, "%s/tvfuzz-XXXXXX", testkit::tempBase().c_str());
  must(mkdtemp(gTop) != nullptr, "mkdtemp");
  atexit(removeTop);
  std::string top = gTop, root = top + "/root";
  must(mkdir(root.c_str(), 0700) == 0, "mkdir root");
  must(mkdir((root + "/a").c_str(), 0700) == 0, "mkdir a");
  must(mkdir((root + "/a/b").c_str(), 0700) == 0, "mkdir a/b");
  must(mkdir((top + "/outside").c_str(), 0700) == 0, "mkdir outside");
  for (const std::string &f : {root + "/file", root + "/a/f", top + "/outside/secret", top + "/rootx"})
    close(open(f.c_str(), O_WRONLY | O_CREAT, 0600));
  // Ways out that a path could try: links up, sideways and to absolute places.
  must(symlink("..", (root + "/up").c_str()) == 0, "symlink");
  must(symlink("../../..", (root + "/a/b/up3").c_str()) == 0, "symlink");
  must(symlink("../outside", (root + "/far").c_str()) == 0, "symlink");
  must(symlink((top + "/outside/secret").c_str(), (root + "/abs").c_str()) == 0, "symlink");
  must(symlink("/", (root + "/slash").c_str()) == 0, "symlink");
  must(symlink("loop", (root + "/loop").c_str()) == 0, "symlink");

  char real[PATH_MAX];
  must(realpath(root.c_str(), real) != nullptr, "realpath");
  gRootReal = std::string(real) + "/";

  tolvadContextReset();
  TolvadContext &c = tolvadCtx();
  std::snprintf(c.rootText, sizeof c.rootText, "%s/", root.c_str());
  c.rootLen = static_cast<int32_t>(std::strlen(c.rootText));
  c.rootDepth = tolvadPathDepth(c.rootText);
  must(tolvadSetRootFd() == 0, "root");

  gCwd[0] = c.rootText;
  gCwd[1] = std::string(c.rootText) + "a/";
  gCwd[2] = std::string(c.rootText) + "a/b/../";
  gCwd[3] = std::string(c.rootText) + "a/";
  while (gCwd[3].size() < kPathBytes - 3) gCwd[3] += "x/";
  gCwd[4] = top + "/";  // a current directory outside the root

  long page = sysconf(_SC_PAGESIZE);
  size_t span = (kWindowMax + static_cast<size_t>(page) - 1) / page * page;
  void *m = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  must(m != MAP_FAILED, "mmap");
  gGuard = static_cast<unsigned char *>(m) + span;
  must(mprotect(gGuard, page, PROT_NONE) == 0, "mprotect");
}

// Whether the kernel's name of fd lies in the root.
bool inRoot(int fd) {
  char link[64], target[PATH_MAX + 1];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, PATH_MAX);
  if (n <= 0) return false;
  target[n] = '\0';
  std::string t(target);
  if (t.back() != '/') t += '/';
  return t.compare(0, gRootReal.size(), gRootReal) == 0;
}

void checkConfined(int fd, const char *how, const TolvadPath &p) {
  if (fd < 0) return;
  if (!inRoot(fd)) {
    std::fprintf(stderr, "%s opened outside the root: peer \"%s\" local \"%s\"\n", how, p.peer, p.local);
    abort();
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  makeTree();
  // Debug lines go to the standard output; keep them out of the fuzzer's.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < sizeof(TolvaRequest) + 1) return 0;
  TolvaRequest req = tolvaDecodeRequest(data);
  uint8_t control = data[sizeof(TolvaRequest)];
  const uint8_t *bytes = data + sizeof(TolvaRequest) + 1;
  size_t n = size - sizeof(TolvaRequest) - 1;
  if (n > kWindowMax) n = kWindowMax;

  TolvadContext &c = tolvadCtx();
  unsigned char *window = gGuard - n;
  if (n) std::memcpy(window, bytes, n);
  c.peerWindow = window;
  c.peerWindowSize = static_cast<uint32_t>(n);
  const std::string &cwd = gCwd[(control & 7) % 5];
  std::memset(c.cwdText, 0, sizeof c.cwdText);
  std::memcpy(c.cwdText, cwd.data(), cwd.size());
  c.cwdLen = static_cast<int32_t>(cwd.size());
  c.optDebug = (control >> 3) & 1;
  bool useWalk = (control >> 4) & 1;
  // Bit 5: the address as an offset into the window, so that most inputs
  // reach the path code; otherwise the raw word, mostly outside.
  uint32_t addr = (control & 0x20) ? IPC_VELMO_WINDOW_BASE + (req.a1 & 0x3fff) : req.a1;

  // The depth count takes any text, also one that never came through the
  // path formatting.
  if (n && std::memchr(window, 0, n) && tolvadPathDepth(reinterpret_cast<const char *>(window)) < 0) abort();

  for (int dirFlag = 0; dirFlag <= 1; ++dirFlag) {
    TolvadPath path;
    int r = tolvadPeerPath(addr, dirFlag, &path);
    if (r != 0 && r != -ENOENT && r != -kErrPathTooLong && r != -EFAULT) abort();
    if (r == -EFAULT) continue;
    // The text read lies in the window, NUL included.
    const unsigned char *peer = reinterpret_cast<const unsigned char *>(path.peer);
    if (peer < window || peer >= window + n || std::memchr(peer, 0, (window + n) - peer) == nullptr) abort();
    if (r != 0) continue;
    size_t len = strnlen(path.local, sizeof path.local);
    if (len >= sizeof path.local) abort();
    if (path.inside < path.local || path.inside > path.local + len) abort();
    if (tolvadPathDepth(path.local) < 0) abort();

    checkConfined(tolvadOpenBeneathAt(c.rootFd.get(), path.inside, O_PATH, 0, useWalk), "open", path);
    checkConfined(tolvadOpenBeneathAt(c.rootFd.get(), path.inside, O_RDONLY | O_DIRECTORY, 0, useWalk), "opendir",
                  path);
    TolvadParent parent;
    if (tolvadOpenParent(path.inside, &parent) == 0 && parent.dirFd.valid())
      checkConfined(parent.dirFd.release(), "parent", path);
  }
  return 0;
}
