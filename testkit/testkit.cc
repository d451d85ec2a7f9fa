/*
 * Runs programs as child processes with their output captured in files, and waits on them by
 * polling against deadlines. Process does the fork and exec; its waits go through running(), which
 * reaps the child once and keeps the status for later calls. run(), Velmosim and RestartingVelmo
 * are built on it. A failed set-up is reported to gtest and not thrown, so a Process can exist
 * without a child, and pid_ or stdinFd_ is then negative.
 */
#include "testkit.h"

#include "private_ns.h"
#include "temp_base.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

extern char **environ;

namespace testkit {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string binDir() {
  // The environment variable wins over the compiled-in macro of the same name; set but empty
  // counts as unset.
  const char *over = std::getenv("VELMO_BIN_DIR");
  return over && *over ? over : VELMO_BIN_DIR;
}
std::string sourceDir() { return VELMO_SOURCE_DIR; }
std::string bin(const std::string &program) { return binDir() + "/" + program; }

namespace {

// A new directory under tempBase(); empty on failure.
std::string newTempDir(const char *prefix) {
  std::string dir = makeTempDir(prefix);
  if (dir.empty()) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  return dir;
}

}  // namespace

std::string readFile(const std::string &path) {
  // A file that cannot be opened reads as an empty string, so out() and err() can be called before
  // the child has made its files.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool isRoot() { return geteuid() == 0; }

bool enterNamespaces(int flags, std::string *why) { return enterPrivateNamespaces(flags, why); }

bool namespacesAvailable(int flags, std::string *why) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    std::string reason;
    bool ok = enterPrivateNamespaces(flags, &reason);
    ssize_t ignored = ::write(p[1], reason.data(), reason.size());
    (void)ignored;
    _exit(ok ? 0 : 1);
  }
  // The parent's own write end must be closed first, or the read loop would never see end of file.
  // After a failed fork no writer is left, so the loop ends at once and the check below reports
  // it.
  close(p[1]);
  std::string reason;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) reason.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) {
    *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
  *why = reason.empty() ? "the namespace probe failed" : reason;
  return false;
}

bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tried before the clock, so it is evaluated at least once even with a deadline
  // of zero.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Process::Process(const std::vector<std::string> &argv, const Options &opts) {
  name_ = opts.name.empty() ? fs::path(argv.at(0)).filename().string() : opts.name;
  dir_ = newTempDir("velmo-proc");
  if (dir_.empty()) return;
  outPath_ = dir_ + "/stdout";
  errPath_ = dir_ + "/stderr";

  // Stays at -1 when standard input is a file; stdinFd_ is then -1 too, and writeStdin and
  // closeStdin do nothing.
  int inPipe[2] = {-1, -1};
  if (opts.stdinFile.empty() && pipe2(inPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }

  // Build argv and envp before forking: the child only execs.
  std::vector<std::string> envStore;
  for (char **e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // An inherited variable that opts.env also names is dropped here, so the program does not find
    // two values for it.
    if (opts.env.count(key) == 0) envStore.push_back(kv);
  }
  for (const auto &kv : opts.env) envStore.push_back(kv.first + "=" + kv.second);
  // These pointers lead into the strings of argv and envStore, so envStore must be complete before
  // the first is taken.
  std::vector<char *> cargv, cenv;
  for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto &e : envStore) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    // Set here and again in the parent, so that the group exists whichever of the two runs first.
    // The later call has nothing left to do, so neither result is checked.
    setpgid(0, 0);
    int in = opts.stdinFile.empty() ? inPipe[0] : open(opts.stdinFile.c_str(), O_RDONLY);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    // A descriptor made by dup2 does not inherit close-on-exec, so the pipe's end survives the
    // exec as descriptor 0.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The program starts with the three standard streams only, whatever the
    // test (or what runs the test) holds open: its descriptor numbers are the
    // same in every run.
    // The system call itself: not every C library wraps it (musl does not).
    syscall(SYS_close_range, 3u, ~0u, 0u);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    // A suite started from a script's background job inherits SIGINT and
    // SIGQUIT ignored; the program starts as a supervisor starts it, with
    // every signal it is sent taking effect.
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_DFL);
    // The signal mask outlives execve: a signal blocked in the test would stay blocked in the
    // program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // No PATH search is made, so argv[0] must be a path. execve returns only on failure; 127 then
    // tells a failed exec from the 126 of a failed set-up.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  if (inPipe[0] >= 0) close(inPipe[0]);
  stdinFd_ = inPipe[1];
}

Process::~Process() {
  if (pid_ > 0) {
    if (!reaped_) {
      // The group takes the program's own children along; the second kill reaches the program even
      // if its group could not be set.
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    } else {
      kill(-pid_, SIGKILL);  // anything the program left behind in its group
    }
  }
  if (stdinFd_ >= 0) close(stdinFd_);
  // Must come before dir_ is removed, since out() and err() read the files in it.
  if (::testing::Test::HasFailure() && !dir_.empty()) {
    std::cerr << "----- " << name_ << " (pid " << pid_ << ") stdout -----\n"
              << out() << "\n----- " << name_ << " stderr -----\n"
              << err() << "\n----- end of " << name_ << " -----\n";
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool Process::waitText(const std::string &file, const std::string &text,
                       std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  int fd = -1;  // the child may not have made the file yet
  // Kept across reads, so that text arriving in pieces is found: "velmosim: re" and then "ady"
  // still match "velmosim: ready".
  std::string seen;
  // Reads only what was written since the last look.
  auto found = [&] {
    if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
    return seen.find(text) != std::string::npos;
  };
  bool result;
  for (;;) {
    if (found()) {
      result = true;
      break;
    }
    if (!running()) {
      // The child may have written between the last look and its end, so one more look decides.
      result = found();
      break;
    }
    if (Clock::now() >= end) {
      result = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fd >= 0) ::close(fd);
  return result;
}

bool Process::waitOut(const std::string &text, std::chrono::milliseconds deadline) {
  return waitText(outPath_, text, deadline);
}
bool Process::waitErr(const std::string &text, std::chrono::milliseconds deadline) {
  return waitText(errPath_, text, deadline);
}

bool Process::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    // exit(3) gives 3, SIGKILL (9) gives 128 + 9 = 137. The kernel hands out a child's status only
    // once, hence the copy.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::wait(std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  while (running()) {
    // The process is left running, so the caller can signal it and wait again.
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

void Process::signal(int sig) {
  // After reaping, the number may belong to another process, so nothing is sent.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

void Process::writeStdin(const std::string &data) {
  if (stdinFd_ < 0) return;
  const char *p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(stdinFd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // write may take only a part: with 4 of 10 bytes taken, the next round offers the other 6.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Process::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  // Keeps a second call, or the destructor, from closing a number that has since been reused.
  stdinFd_ = -1;
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

RunResult run(const std::vector<std::string> &argv, const Process::Options &opts,
              std::chrono::milliseconds deadline) {
  Process p(argv, opts);
  // A program that reads the pipe gets end of file at once instead of waiting for input. If the
  // deadline passes, status is -1, the output so far is returned, and p's destructor kills the
  // program.
  p.closeStdin();
  RunResult r;
  r.status = p.wait(deadline);
  r.out = p.out();
  r.err = p.err();
  return r;
}

Velmosim::Velmosim(const TempDir &dir, const std::vector<std::string> &extraArgs,
                   const std::string &script) {
  socket_ = dir / "link.sock";
  std::vector<std::string> argv = {bin("velmosim"), "--socket", socket_};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  if (!script.empty()) {
    std::string path = dir / ("script-" + std::to_string(getpid()) + ".vs");
    // Falls back to script-0.vs, script-1.vs and so on, so that a second simulator in the same
    // directory does not overwrite the first one's script.
    for (int i = 0; fs::exists(path); ++i) path = dir / ("script-" + std::to_string(i) + ".vs");
    writeFile(path, script);
    argv.push_back(path);
  }
  Process::Options opts;
  opts.name = "velmosim";
  proc_ = std::make_unique<Process>(argv, opts);
  ready_ = proc_->waitOut("velmosim: ready");
  EXPECT_TRUE(ready_) << "velmosim did not get ready";
}

Env Velmosim::env() const { return Env{{"VELMO_LINK_SOCKET", socket_}}; }

const char *lifeEventName(LifeEvent e) {
  switch (e) {
    case LifeEvent::VelmoRestart:
      return "VelmoRestart";
    case LifeEvent::BusRestart:
      return "BusRestart";
    case LifeEvent::SecondInstance:
      return "SecondInstance";
    case LifeEvent::Sigterm:
      return "Sigterm";
    case LifeEvent::Sigint:
      return "Sigint";
  }
  return "unknown";
}

RestartingVelmo::RestartingVelmo(const TempDir &dir, std::vector<std::string> args)
    : dir_(dir), args_(std::move(args)) {
  start();
}

void RestartingVelmo::kill() {
  Process &p = sims_.back()->process();
  p.signal(SIGKILL);
  // wait also reaps the process, so the old simulator is gone before start() reuses its socket
  // path. A normal kill gives 137.
  EXPECT_GE(p.wait(), 0) << "velmosim did not end on SIGKILL";
}

bool RestartingVelmo::start() {
  // Earlier simulators stay in the list because their Process objects own the captured output. A
  // reference taken from now() stays valid but means the old one after this.
  sims_.push_back(std::make_unique<Velmosim>(dir_, args_));
  readyAt_ = Clock::now();
  return sims_.back()->ready();
}

std::chrono::milliseconds timeUntil(Clock::time_point since, const std::function<bool()> &serving,
                                    std::chrono::milliseconds deadline) {
  if (!eventually(serving, deadline)) return std::chrono::milliseconds(-1);
  // Counted from since, while the deadline runs from this call: an event 300 ms before the call
  // and service 200 ms after it give 500 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
}

}  // namespace testkit
