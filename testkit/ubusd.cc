/*
 * Starts the bus daemon on a socket in the test's directory and learns that it serves by
 * connecting, not from its output. The client is given the same socket path as an argument, while
 * env() passes it on in a variable.
 */
#include "ubusd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace testkit {

bool socketAccepts(const std::string &path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The terminator must fit as well: of Linux's 108 bytes, a path may use 107.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

Ubusd::Ubusd(const TempDir &dir, const std::vector<std::string> &extraArgs) {
  socket_ = dir / "ubus.sock";
  std::vector<std::string> argv = {bin("ubusd"), "-s", socket_};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  Process::Options opts;
  opts.name = "ubusd";
  proc_ = std::make_unique<Process>(argv, opts);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Checking running() ends the wait early when the daemon exits, instead of using up the ten
  // seconds.
  while (std::chrono::steady_clock::now() < deadline && proc_->running()) {
    if (socketAccepts(socket_)) {
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ready_) << "ubusd did not get ready";
}

Env Ubusd::env() const { return Env{{"VELMO_UBUS_SOCKET", socket_}}; }

RunResult Ubusd::client(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {bin("ubus"), "-s", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options opts;
  opts.name = "ubus";
  return run(argv, opts);
}

}  // namespace testkit
