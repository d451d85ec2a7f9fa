// devns DEVDIR PROGRAM [ARG...]
//
// Runs PROGRAM in a private mount namespace in which DEVDIR is /dev, so that
// fake input devices (a FUSE mount on DEVDIR/input) and fake serial adapters
// (links DEVDIR/ttyUSBn to pseudo-terminals) stand where the program looks
// for real ones. The basic nodes (null, zero, random, tty, ptmx, the pty and
// shm directories, fuse) are carried over from the real /dev. Entries added to
// or removed from DEVDIR later show at once; mounts made on DEVDIR must be in
// place before the start (the namespace copies them then). A user other than
// root gets a user namespace of its own first, in which PROGRAM runs as root;
// where the machine forbids that, devns says why and ends with status 125.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "private_ns.h"

namespace {

int fail(const std::string &what) {
  fprintf(stderr, "devns: %s: %s\n", what.c_str(), strerror(errno));
  return 125;
}

// Binds /dev/NAME onto DEVDIR/NAME, making the placeholder it needs.
bool carry(const std::string &devdir, const char *name) {
  std::string from = std::string("/dev/") + name;
  std::string to = devdir + "/" + name;
  struct stat st;
  if (stat(from.c_str(), &st) != 0) return true;  // not on this machine
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return false;
  } else {
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
  }
  return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: devns DEVDIR PROGRAM [ARG...]\n");
    return 125;
  }
  std::string devdir = argv[1];
  struct stat st;
  if (stat(devdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(devdir + " is not a directory");
  std::string why;
  if (!enterPrivateNamespaces(CLONE_NEWNS, &why)) {
    fprintf(stderr, "devns: %s\n", why.c_str());
    return 125;
  }
  // The real ptmx node, not a link to pts/ptmx: that one is often mode 000,
  // which root of a user namespace cannot get past.
  for (const char *name : {"null", "zero", "full", "random", "urandom", "tty", "ptmx", "pts", "shm", "fuse"})
    if (!carry(devdir, name)) return fail(std::string("carry /dev/") + name);
  if (mount(devdir.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("bind " + devdir);
  execvp(argv[2], argv + 2);
  return fail(std::string("exec ") + argv[2]);
}
