// The script runner, the state command and key-file lookup.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "tolvad.h"

const char *tolvadScriptDir() {
  // Tests and host demos point the daemon at host versions of the scripts;
  // on the device the variable is not set.
  const char *d = std::getenv("TOLVAD_SCRIPT_DIR");
  return d && *d ? d : "/usr/scripts";
}

const char *tolvadUdiskDir() {
  const char *d = std::getenv("TOLVAD_UDISK_DIR");
  return d && *d ? d : "/tmp/udisk";
}

bool tolvadShellQuote(char *dst, size_t size, const char *text) {
  size_t used = std::strlen(dst);
  size_t need = 2;  // the two outer quotes
  for (const char *p = text; *p; ++p) need += *p == '\'' ? 4 : 1;
  if (used + need + 1 > size) return false;
  char *w = dst + used;
  *w++ = '\'';
  for (const char *p = text; *p; ++p) {
    if (*p == '\'') {
      std::memcpy(w, "'\\''", 4);
      w += 4;
    } else {
      *w++ = *p;
    }
  }
  *w++ = '\'';
  *w = '\0';
  return true;
}

int tolvadShellCmd(const char *command, char *out, int outSize) {
  errno = 0;
  TolvadPipe pipe(popen(command, "r"));
  if (!pipe) {
    int err = errno ? errno : ENOMEM;
    TOLVAD_ERROR("tolvadShellCmd", "popen: %s\n", std::strerror(errno));
    return err;
  }
  // The first line (newline included when it fits) goes to out; the rest is
  // read and discarded: closing the pipe under a script that still writes
  // would kill it with SIGPIPE, which counts as success. The reads go to the
  // descriptor, because the daemon's signal handlers don't restart calls and
  // stdio would take an interrupted read for the end of the output.
  size_t keep = 0, kept = 0;
  bool lineDone = true;
  if (out && outSize > 0) {
    std::memset(out, 0, static_cast<size_t>(outSize));
    if (outSize >= 2) {
      keep = static_cast<size_t>(outSize) - 2;
      lineDone = false;
    }
  }
  int fd = fileno(pipe.get());
  char chunk[256];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !lineDone; ++i) {
      if (kept == keep) {
        lineDone = true;
        break;
      }
      out[kept++] = chunk[i];
      if (chunk[i] == '\n') lineDone = true;
    }
  }
  int status = pclose(pipe.release());
  if (status == -1) {
    int err = errno;
    TOLVAD_ERROR("tolvadShellCmd", "popen(%s): %s\n", command, std::strerror(err));
    return err;
  }
  int code = (status >> 8) & 0xff;
  if (code == 0) return 0;
  errno = code;
  TOLVAD_ERROR("tolvadShellCmd", "%s: %s\n", command, std::strerror(code));
  return code;
}

int tolvadStateToHost(const char *state) {
  // A 64-byte command on the device; a longer script directory gets the
  // same room for the argument.
  char cmd[kPathBytes] = {0};
  size_t dir = std::strlen(tolvadScriptDir()), dev = std::strlen("/usr/scripts");
  size_t room = dir > dev ? 64 + (dir - dev) : 64;
  if (room > sizeof cmd) room = sizeof cmd;
  int n = std::snprintf(cmd, room, "%s/tolvadstate2host.sh %s", tolvadScriptDir(), state);
  if (n < 0 || static_cast<size_t>(n) >= room) {
    TOLVAD_ERROR("tolvadStateToHost", "command too long\n");
    return ENAMETOOLONG;
  }
  return tolvadShellCmd(cmd, nullptr, 0);
}

int udiskItem(const char *path, const char *key, char *value, size_t valueSize, bool *cut) {
  if (cut) *cut = false;
  if (access(path, F_OK) != 0) return -1;
  TolvadFile f(std::fopen(path, "r"));
  if (!f) {
    TOLVAD_ERROR("udiskItem", "fopen(%s): %s\n", path, std::strerror(errno));
    return -1;
  }
  size_t keyLen = std::strlen(key);
  char line[128];
  for (;;) {
    std::memset(line, 0, sizeof line);
    if (!std::fgets(line, sizeof line, f.get())) break;
    if (strncasecmp(line, key, keyLen) != 0) continue;
    const char *v = line + keyLen;
    if (*v != '\0') ++v;  // the separator
    size_t n = std::strlen(v);
    if (n > 0 && v[n - 1] == '\n') --n;
    if (valueSize == 0) {
      if (cut) *cut = n > 0;
    } else {
      if (n > valueSize - 1) {
        n = valueSize - 1;
        if (cut) *cut = true;
      }
      std::memcpy(value, v, n);
      value[n] = '\0';
    }
    return 0;
  }
  return -1;
}
