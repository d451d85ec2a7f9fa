/*
 * Starts a ubusd that sees a made-up passwd and group file, and runs clients under the ids in
 * them. setup() tries once whether the namespaces can be made, and the ForeignBus constructor puts
 * the same unshare options before the daemon. Later calls find the daemon's user namespace through
 * its pid, so the daemon has to be running. Callers are programs started behind setpriv, or forked
 * children that take the user's ids and report through a pipe, which the parent empties before it
 * reaps them.
 */
#include "test_users.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ubusd.h"

namespace ubus_test {

const TestUser kCamera = {"camera", 41001, 41000};
const TestUser kOutsider = {"outsider", 41002, 41002};

namespace {

// The ids here have to match kCamera and kOutsider, whose numbers the callers run with.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "camera:x:41001:41000::/nonexistent:/usr/sbin/nologin\n"
    "outsider:x:41002:41002::/nonexistent:/usr/sbin/nologin\n";
const char kGroup[] =
    "root:x:0:\n"
    "streamcap:x:41000:camera\n"
    "outsider:x:41002:\n";
// Ids 1 to this many are mapped in the user namespace: the test users' must
// be among them.
constexpr unsigned long kMappedIds = 41003;

// Where Debian puts a system tool, whatever the PATH.
std::string tool(const std::string &name) {
  for (const char *dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// The first range of at least kMappedIds subordinate ids that file grants
// this user ("name:start:count" or "uid:start:count"); false if none.
bool subordinateIds(const char *file, unsigned long *start) {
  char buf[1024];
  passwd pw, *me = nullptr;
  getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &me);
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string who, first, count;
    if (!std::getline(fields, who, ':') || !std::getline(fields, first, ':') || !std::getline(fields, count)) continue;
    if (who != std::to_string(geteuid()) && !(me && who == me->pw_name)) continue;
    // A line user:100000:65536 passes and sets start to 100000; a range of 1000 is passed over,
    // and a later line may still do.
    if (strtoul(count.c_str(), nullptr, 10) < kMappedIds) continue;
    *start = strtoul(first.c_str(), nullptr, 10);
    return true;
  }
  return false;
}

// How the test users are made here: with real ids (root), or in a user
// namespace (prefix: the unshare options that make it).
struct Setup {
  std::string why;  // empty: usable
  std::vector<std::string> prefix;
};

const Setup &setup() {
  static const Setup s = [] {
    Setup s;
    std::vector<std::string> probe = {tool("unshare")};
    if (geteuid() != 0) {
      unsigned long uids = 0, gids = 0;
      if (access(tool("newuidmap").c_str(), X_OK) != 0 || access(tool("newgidmap").c_str(), X_OK) != 0) {
        s.why = "not root, and newuidmap and newgidmap (Debian's uidmap) are missing: the callers' ids need them";
        return s;
      }
      if (!subordinateIds("/etc/subuid", &uids) || !subordinateIds("/etc/subgid", &gids)) {
        s.why = "not root, and this user has no " + std::to_string(kMappedIds) +
                " subordinate ids in /etc/subuid and /etc/subgid for the callers";
        return s;
      }
      // Inside, id 0 is this user and ids 1 to 41003 are the subordinate ones. With uids at
      // 100000, inner id 1 is outer 100000 and camera's 41001 is outer 141000.
      s.prefix = {"--map-root-user", "--map-users=" + std::to_string(uids) + ",1," + std::to_string(kMappedIds),
                  "--map-groups=" + std::to_string(gids) + ",1," + std::to_string(kMappedIds)};
    }
    s.prefix.insert(s.prefix.end(), {"--mount", "--propagation", "private", "--"});
    probe.insert(probe.end(), s.prefix.begin(), s.prefix.end());
    // The probe runs a program that does nothing behind the very options the daemon will get, so a
    // refusal becomes a reason to skip instead of a failed test.
    probe.push_back(tool("true"));
    testkit::RunResult r = testkit::run(probe);
    if (r.status != 0) s.why = "the daemon's namespaces cannot be made here (unshare: " + r.err + ")";
    return s;
  }();
  return s;
}

bool insideNamespace() { return geteuid() != 0; }

sockaddr_un addressOf(const std::string &socket) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
  return addr;
}

// Reads what the pipe gives, up to limit bytes, until its writer is gone or
// no byte comes for deadline_ms.
std::vector<uint8_t> drain(int fd, int deadline_ms, size_t limit = SIZE_MAX) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  while (out.size() < limit) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, deadline_ms) <= 0) break;
    ssize_t n = read(fd, buf, std::min(sizeof(buf), limit - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// The 24-bit big-endian length in bytes 9 to 11 of a message. It counts from byte 8, so the
// message takes 8 more: bytes 0, 1, 4 give 260, and the message is 268 bytes long.
size_t rootLength(const uint8_t *head) { return (size_t(head[9]) << 16) | (size_t(head[10]) << 8) | head[11]; }

}  // namespace

std::string whyNoOtherUsers() { return setup().why; }

ForeignBus::ForeignBus(const testkit::TempDir &dir, const std::vector<std::string> &extraArgs,
                       const std::string &prefix) {
  socket_ = dir / "ubus.sock";
  chmod(dir.path().c_str(), 0711);
  testkit::writeFile(dir / "passwd", kPasswd);
  testkit::writeFile(dir / "group", kGroup);
  // The paths come in as arguments, so the script needs no quoting for them; shift leaves the
  // daemon's command in $@. The exec keeps the pid that unshare was started with, so the daemon's
  // /proc entry can be found by it.
  std::string script =
      "p=$1 g=$2 m=$3; shift 3\n"
      "\"$m\" --bind \"$p\" /etc/passwd && \"$m\" --bind \"$g\" /etc/group || exit 125\n" +
      prefix + "\nexec \"$@\"";
  std::vector<std::string> argv = {tool("unshare")};
  argv.insert(argv.end(), setup().prefix.begin(), setup().prefix.end());
  argv.insert(argv.end(), {"/bin/sh", "-c", script, "sh", dir / "passwd", dir / "group", tool("mount"),
                           testkit::bin("ubusd"), "-s", socket_, "-m", "0666"});
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  testkit::Process::Options opts;
  opts.name = "ubusd";
  proc_ = std::make_unique<testkit::Process>(argv, opts);
  // The wait also ends when the daemon exits, so a failed start does not use up the whole time;
  // the second running() tells the two cases apart.
  ready_ = testkit::eventually([&] { return !proc_->running() || testkit::socketAccepts(socket_); }) &&
           proc_->running();
  EXPECT_TRUE(ready_) << "ubusd did not get ready";
}

std::vector<std::string> ForeignBus::as(const TestUser &u) {
  std::vector<std::string> argv;
  if (insideNamespace())
    argv = {tool("nsenter"), "--user=/proc/" + std::to_string(proc_->pid()) + "/ns/user", "--"};
  argv.insert(argv.end(), {tool("setpriv"), "--reuid", std::to_string(u.uid), "--regid", std::to_string(u.gid),
                           "--clear-groups"});
  return argv;
}

template <class Body>
pid_t ForeignBus::childAs(const TestUser &u, Body body) {
  // Opened before the fork because building the path allocates memory, which a child of a threaded
  // process must not do.
  int userns = -1;
  if (insideNamespace())
    userns = open(("/proc/" + std::to_string(proc_->pid()) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    if (insideNamespace() && setns(userns, CLONE_NEWUSER) != 0) _exit(126);
    // The uid goes last: after setuid the child no longer has the right to change its groups. Exit
    // status 126 makes exchangeAs() return nothing.
    if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(126);
    body();
    _exit(0);
  }
  if (userns >= 0) close(userns);
  return pid;
}

testkit::RunResult ForeignBus::clientAs(const TestUser &u, const std::vector<std::string> &args) {
  std::vector<std::string> argv = as(u);
  argv.insert(argv.end(), {testkit::bin("ubus"), "-s", socket_});
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::Process::Options opts;
  opts.name = std::string("ubus as ") + u.name;
  return testkit::run(argv, opts);
}

bool ForeignBus::chownTo(const std::string &path, const TestUser &u) {
  std::string ids = std::to_string(u.uid) + ":" + std::to_string(u.gid);
  if (!insideNamespace()) return chown(path.c_str(), u.uid, u.gid) == 0;
  // As the namespace's root, to whom both the file and the ids belong.
  return testkit::run({tool("nsenter"), "--user=/proc/" + std::to_string(proc_->pid()) + "/ns/user", "--",
                       tool("chown"), ids, path})
             .status == 0;
}

std::vector<uint8_t> ForeignBus::exchangeAs(const TestUser &u, const std::vector<uint8_t> &request) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  sockaddr_un addr = addressOf(socket_);
  std::vector<uint8_t> buf(256 * 1024);
  pid_t pid = childAs(u, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) _exit(1);
    if (write(fd, request.data(), request.size()) != ssize_t(request.size())) _exit(1);
    // The HELLO, then messages until a STATUS is complete or the daemon closes.
    size_t got = 0, at = 12;
    while (got < buf.size()) {
      pollfd w = {fd, POLLIN, 0};
      if (poll(&w, 1, 5000) <= 0) break;
      ssize_t n = read(fd, buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += size_t(n);
      // Twelve bytes must be there before rootLength() can read the length; then the whole message
      // must be. With at 12 and a length of 4, that is when got reaches 24.
      while (got >= at + 12 && got >= at + 8 + rootLength(&buf[at])) {
        if (buf[at + 1] == 1) {
          got = at + 8 + rootLength(&buf[at]);
          if (write(p[1], buf.data(), got) < 0) _exit(1);
          _exit(0);
        }
        at += 8 + rootLength(&buf[at]);
      }
    }
    if (write(p[1], buf.data(), got) < 0) _exit(1);
  });
  // The parent's own write end has to go, or drain() would not see the end of the pipe. Draining
  // comes before waitpid because a child with more to write than the pipe holds would otherwise
  // block for good.
  close(p[1]);
  std::vector<uint8_t> out = drain(p[0], 10000);
  close(p[0]);
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : std::vector<uint8_t>();
}

ConnectionsAs::ConnectionsAs(ForeignBus &bus, const TestUser &u, int count) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  sockaddr_un addr = addressOf(bus.socket());
  std::vector<int> fds(size_t(count), -1);
  pid_ = bus.childAs(u, [&] {
    for (int &fd : fds) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) _exit(1);
    }
    // Served: the HELLO came. Refused: closed without one, or never taken
    // within the time all of them get.
    int served = 0;
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int fd : fds) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      // All connections share 3000 ms. From 10.9 s to 12.1 s is 2 * 1000 - 800 = 1200 ms, which
      // leaves 1800.
      long left = 3000 - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
      pollfd w = {fd, POLLIN, 0};
      uint8_t hello[12];
      // A connection the daemon closed is readable too, but recv gives 0 there and it does not
      // count.
      if (left > 0 && poll(&w, 1, int(left)) == 1 && recv(fd, hello, sizeof(hello), MSG_WAITALL) == 12) served++;
    }
    if (write(p[1], &served, sizeof(served)) != sizeof(served)) _exit(1);
    for (;;) pause();
  });
  close(p[1]);
  // The child never closes its end, so the limit is what lets drain() return as soon as the count
  // is in.
  std::vector<uint8_t> got = drain(p[0], 10000, sizeof(served_));
  close(p[0]);
  // Without a full count served_ stays -1, which no real count can be.
  if (got.size() == sizeof(served_)) memcpy(&served_, got.data(), sizeof(served_));
}

ConnectionsAs::~ConnectionsAs() {
  // pid_ is still -1 when no child was made, and kill(-1) would signal every process this user may
  // signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace ubus_test
