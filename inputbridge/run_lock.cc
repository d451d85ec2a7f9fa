#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string runLockPath() {
  const char *d = std::getenv("INPUTBRIDGE_RUN_DIR");
  return std::string(d && *d ? d : "/var/run") + "/inputbridge.lock";
}

RunLock runLockTake(UniqueFd *held, pid_t *holder, std::string *why) {
  *holder = 0;
  const std::string path = runLockPath();
  // Never through a link (a hard one would have the pid written into the
  // file it names), never a file that another user made or a fifo that would
  // hold the open.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    *why = strerror(errno);
    return RunLock::Unusable;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    *why = "not a regular file of this user with one name";
    return RunLock::Unusable;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      *why = strerror(errno);
      return RunLock::Unusable;
    }
    char text[24] = {};
    ssize_t n = pread(fd.get(), text, sizeof text - 1, 0);
    if (n > 0) *holder = static_cast<pid_t>(std::strtol(text, nullptr, 10));
    return RunLock::HeldElsewhere;
  }
  char text[24];
  int len = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  // Only the refusal's line needs the pid: the lock holds without it.
  bool noted = ftruncate(fd.get(), 0) == 0 && pwrite(fd.get(), text, static_cast<size_t>(len), 0) == len;
  (void)noted;
  *held = std::move(fd);
  return RunLock::Taken;
}
