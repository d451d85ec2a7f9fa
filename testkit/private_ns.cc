/*
 * Moves the calling process into new namespaces and turns a failure into a readable reason. Root
 * unshares directly; another user first gets a user namespace in which its own ids are mapped to
 * 0, which gives it the rights the other namespaces need. Both paths end by cutting mount
 * propagation. The steps report through errno, so it has to survive until the message is built.
 */
#include "private_ns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string firstWord(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return "";
  buf[n] = '\0';
  return std::string(buf, strcspn(buf, " \t\n"));
}

// The text goes out in a single write because the kernel accepts an id map only once; a partial
// write counts as failure.
bool writeProc(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text.data(), text.size());
  // close() may change errno, which callers still test for ENOENT and put in the message.
  int saved = errno;
  close(fd);
  errno = saved;
  return n == static_cast<ssize_t>(text.size());
}

std::string failure(const char *what) { return std::string(what) + ": " + strerror(errno); }

// A fresh mount namespace starts as a copy whose shared mounts are still
// peers of the machine's: a mount made in it would show outside too (root's
// case; a user namespace's copy only receives). Cut every tie.
bool privateMounts(int flags, std::string *why) {
  // Without CLONE_NEWNS the mounts are still the machine's own, so they are left alone.
  if (!(flags & CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
  *why = failure("private mounts");
  return false;
}

}  // namespace

std::string userNamespaceRefusal(const std::string &procSys) {
  struct Setting {
    const char *file, *name, *forbids, *sentence;
  };
  static const Setting kSettings[] = {
      {"/user/max_user_namespaces", "user.max_user_namespaces", "0", "user namespaces are turned off here"},
      {"/kernel/unprivileged_userns_clone", "kernel.unprivileged_userns_clone", "0",
       "unprivileged user namespaces are turned off here"},
      {"/kernel/apparmor_restrict_unprivileged_userns", "kernel.apparmor_restrict_unprivileged_userns", "1",
       "AppArmor restricts unprivileged user namespaces here"},
  };
  // The first match wins. A file that can't be read gives "", which matches no setting.
  for (const Setting &s : kSettings)
    if (firstWord(procSys + s.file) == s.forbids)
      return std::string(s.sentence) + " (" + s.name + "=" + s.forbids + ")";
  return "";
}

bool enterPrivateNamespaces(int flags, std::string *why) {
  if (geteuid() == 0) {
    if (unshare(flags) == 0) return privateMounts(flags, why);
    *why = failure("unshare");
    return false;
  }
  // Read before unshare: in the new user namespace the ids read as the overflow id until they are
  // mapped.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  const char *step = nullptr;
  // The order matters: without privileges outside, gid_map is refused until setgroups is denied.
  // ENOENT is let through for kernels that lack that file. For uid 1000 the map is "0 1000 1": one
  // id, 0 inside, 1000 outside.
  if (unshare(CLONE_NEWUSER | flags) != 0) {
    step = "unshare";
  } else if (!writeProc("/proc/self/setgroups", "deny") && errno != ENOENT) {
    step = "setgroups";
  } else if (!writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) {
    step = "uid_map";
  } else if (!writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    step = "gid_map";
  }
  if (step == nullptr) return privateMounts(flags, why);
  // Built before the settings are read, as those reads can overwrite errno.
  std::string detail = failure(step);
  std::string refusal = userNamespaceRefusal();
  *why = "not root, and " + (refusal.empty() ? "no user namespace could be made (" + detail + ")" : refusal);
  return false;
}
