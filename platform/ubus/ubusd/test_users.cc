#include "test_users.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ubusd.h"

namespace ubus_test {

const TestUser kCamera = {"camera", 41001, 41000};
const TestUser kOutsider = {"outsider", 41002, 41002};

namespace {

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "camera:x:41001:41000::/nonexistent:/usr/sbin/nologin\n"
    "outsider:x:41002:41002::/nonexistent:/usr/sbin/nologin\n";
const char kGroup[] =
    "root:x:0:\n"
    "streamcap:x:41000:camera\n"
    "outsider:x:41002:\n";

// Where Debian puts a system tool, whatever the PATH.
std::string tool(const std::string &name) {
  for (const char *dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

sockaddr_un addressOf(const std::string &socket) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
  return addr;
}

// Forks a child that takes u's ids and runs body. The test has threads, so
// body makes system calls only (no allocation). Returns the child's pid.
template <class Body>
pid_t childAs(const TestUser &u, Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(126);
    body();
    _exit(0);
  }
  return pid;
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

size_t rootLength(const uint8_t *head) { return (size_t(head[9]) << 16) | (size_t(head[10]) << 8) | head[11]; }

}  // namespace

std::string whyNoOtherUsers() {
  static const std::string why = [] {
    if (geteuid() != 0) return std::string("needs root: it runs bus callers as other users and gives the daemon a user database of its own");
    testkit::RunResult r = testkit::run({tool("unshare"), "--mount", "--propagation", "private", "--", tool("true")});
    if (r.status != 0) return "no mount namespace can be made here (unshare: " + r.err + ")";
    return std::string();
  }();
  return why;
}

ForeignBus::ForeignBus(const testkit::TempDir &dir, const std::vector<std::string> &extraArgs,
                       const std::string &prefix) {
  socket_ = dir / "ubus.sock";
  chmod(dir.path().c_str(), 0711);
  testkit::writeFile(dir / "passwd", kPasswd);
  testkit::writeFile(dir / "group", kGroup);
  std::string script =
      "p=$1 g=$2 m=$3; shift 3\n"
      "\"$m\" --bind \"$p\" /etc/passwd && \"$m\" --bind \"$g\" /etc/group || exit 125\n" +
      prefix + "\nexec \"$@\"";
  std::vector<std::string> argv = {tool("unshare"), "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                   script, "sh", dir / "passwd", dir / "group", tool("mount"), testkit::bin("ubusd"),
                                   "-s", socket_, "-m", "0666"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  testkit::Process::Options opts;
  opts.name = "ubusd";
  proc_ = std::make_unique<testkit::Process>(argv, opts);
  ready_ = testkit::eventually([&] { return !proc_->running() || testkit::socketAccepts(socket_); }) &&
           proc_->running();
  EXPECT_TRUE(ready_) << "ubusd did not get ready";
}

testkit::RunResult clientAs(const TestUser &u, const std::string &socket, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {tool("setpriv"), "--reuid", std::to_string(u.uid), "--regid", std::to_string(u.gid),
                                   "--clear-groups", testkit::bin("ubus"), "-s", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::Process::Options opts;
  opts.name = std::string("ubus as ") + u.name;
  return testkit::run(argv, opts);
}

std::vector<uint8_t> exchangeAs(const TestUser &u, const std::string &socket, const std::vector<uint8_t> &request) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  sockaddr_un addr = addressOf(socket);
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
  close(p[1]);
  std::vector<uint8_t> out = drain(p[0], 10000);
  close(p[0]);
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : std::vector<uint8_t>();
}

ConnectionsAs::ConnectionsAs(const TestUser &u, const std::string &socket, int count) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  sockaddr_un addr = addressOf(socket);
  std::vector<int> fds(size_t(count), -1);
  pid_ = childAs(u, [&] {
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
      long left = 3000 - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
      pollfd w = {fd, POLLIN, 0};
      uint8_t hello[12];
      if (left > 0 && poll(&w, 1, int(left)) == 1 && recv(fd, hello, sizeof(hello), MSG_WAITALL) == 12) served++;
    }
    if (write(p[1], &served, sizeof(served)) != sizeof(served)) _exit(1);
    for (;;) pause();
  });
  close(p[1]);
  std::vector<uint8_t> got = drain(p[0], 10000, sizeof(served_));
  close(p[0]);
  if (got.size() == sizeof(served_)) memcpy(&served_, got.data(), sizeof(served_));
}

ConnectionsAs::~ConnectionsAs() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace ubus_test
