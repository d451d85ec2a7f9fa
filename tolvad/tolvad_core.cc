// The global record, logging and VelmoOs's memory window.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "tolvad.h"

namespace {
TolvadContext gContext;
}

TolvadContext &tolvadCtx() { return gContext; }

void tolvadContextReset() {
  // Value-initialising in place zeroes every plain field, as the design's
  // reset does, and the owners' destructors close what the old record held.
  gContext.~TolvadContext();
  new (&gContext) TolvadContext();
}

void tolvadLog(FILE *stream, const char *tag, const char *func, int line, const char *fmt, ...) {
  // One write per line, so lines of the daemon and of its scripts don't mix.
  char buf[2048];
  int n = std::snprintf(buf, sizeof buf, "%s[%s][%d] ", tag, func, line);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
  }
  std::fputs(buf, stream);
  std::fflush(stream);
}

void tolvadInfo(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

void *tolvadPeerPtr(uint32_t addr, uint32_t len) {
  const TolvadContext &c = gContext;
  if (!c.peerWindow || addr < IPC_VELMO_WINDOW_BASE) return nullptr;
  uint32_t off = addr - IPC_VELMO_WINDOW_BASE;
  if (off > c.peerWindowSize || len > c.peerWindowSize - off) return nullptr;
  return static_cast<char *>(c.peerWindow) + off;
}

int tolvadPeerText(uint32_t addr, const char **text) {
  const char *p = static_cast<const char *>(tolvadPeerPtr(addr, 0));
  if (!p) return -EFAULT;
  size_t room = gContext.peerWindowSize - (addr - IPC_VELMO_WINDOW_BASE);
  if (room == 0 || std::memchr(p, '\0', room) == nullptr) return -EFAULT;
  *text = p;
  return 0;
}
