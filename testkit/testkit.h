// Test support for end-to-end tests: each test gets a private temporary
// directory, starts the real programs from build/bin with captured output, and
// waits on them with deadlines. Nothing here sleeps without a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "temp_base.h"  // TempDir

namespace testkit {

std::string binDir();     // build/bin
std::string sourceDir();  // the source tree
std::string bin(const std::string &program);  // binDir() + "/" + program

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);

// True when the test runs as root (euid 0; inside a user namespace that
// enterNamespaces made, too).
bool isRoot();

// Moves this test process into fresh namespaces of the kinds in flags
// (CLONE_NEWIPC, CLONE_NEWNS, ...): directly as root, otherwise inside a user
// namespace of its own in which the user is root. Call it while the test has
// no threads; later calls in the same process are root's and nest no further
// user namespace. A process in a user namespace can no longer mount FUSE
// through fusermount3: mount fake devices in a process that stays outside.
// False with the reason for GTEST_SKIP where the machine forbids it.
bool enterNamespaces(int flags, std::string *why);

// Whether a child could enter such namespaces (as devns does for the program
// it starts), found out in a child so that this process stays as it is.
bool namespacesAvailable(int flags, std::string *why);

// Polls cond every few milliseconds until it holds (true) or the deadline
// passes (false).
bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds deadline = std::chrono::seconds(10));

using Env = std::map<std::string, std::string>;

// A child process in its own process group, standard output and error
// captured to files. The destructor kills the group and, when the running test
// has failed, prints what the process wrote.
class Process {
 public:
  struct Options {
    Env env;                 // added to (or replacing in) the test's environment
    std::string cwd;         // empty: the test's working directory
    std::string stdinFile;   // empty: a pipe the test can write to
    std::string name;        // label in failure output; default argv[0]
  };

  Process(const std::vector<std::string> &argv, const Options &opts);
  Process(const std::vector<std::string> &argv) : Process(argv, Options()) {}
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the standard output (or error) holds text. False on deadline
  // or when the process ended without writing it.
  bool waitOut(const std::string &text, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool waitErr(const std::string &text, std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Waits for the process to end; its exit status (0-255), 128+signal when a
  // signal ended it, or -1 on deadline.
  int wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool running();

  void signal(int sig);
  void writeStdin(const std::string &data);
  void closeStdin();

  std::string out() const;
  std::string err() const;

 private:
  bool waitText(const std::string &file, const std::string &text, std::chrono::milliseconds deadline);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string name_;
  std::string outPath_;
  std::string errPath_;
  std::string dir_;
};

// Runs a program to its end and returns its status and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run(const std::vector<std::string> &argv, const Process::Options &opts = Process::Options(),
              std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The simulated VelmoOs as a process, listening on its own socket in dir. With
// a script it runs that script (see platform/velmosim/SCRIPT.md) and ends with
// the script's status; without one it serves until stopped. The constructor
// returns once velmosim is ready; env() gives the variables a program needs to
// reach it.
class Velmosim {
 public:
  explicit Velmosim(const TempDir &dir, const std::vector<std::string> &extraArgs = {},
                    const std::string &script = "");
  Env env() const;
  const std::string &socket() const { return socket_; }
  Process &process() { return *proc_; }
  bool ready() const { return ready_; }

 private:
  std::string socket_;
  bool ready_ = false;
  std::unique_ptr<Process> proc_;
};

// The device's life events that every program must live through, for the
// tables of cases that name them: VelmoOs restarted under it, the bus daemon
// restarted, a second instance started, SIGTERM, SIGINT.
enum class LifeEvent { VelmoRestart, BusRestart, SecondInstance, Sigterm, Sigint };
const char *lifeEventName(LifeEvent e);  // "VelmoRestart", ... (a test name's part)

// A simulated VelmoOs that dies and comes back, as VelmoOs on the device does
// when a watchdog or a firmware update restarts it. kill() ends the running
// velmosim as a crash does (SIGKILL: it tidies nothing), at whatever moment
// the test picks (mid-request, mid-event); start() begins a new one on the
// same socket with the same options, a window and a pool of its own, and
// notes when it was ready. Every velmosim's output stays readable and is
// printed when the test fails.
class RestartingVelmo {
 public:
  explicit RestartingVelmo(const TempDir &dir, std::vector<std::string> args = {});
  Velmosim &now() { return *sims_.back(); }  // the one that runs, or ran last
  Env env() const { return sims_.back()->env(); }
  int starts() const { return static_cast<int>(sims_.size()); }
  std::chrono::steady_clock::time_point readyAt() const { return readyAt_; }

  void kill();
  bool start();
  bool start(std::vector<std::string> args) {  // with these options from now on
    args_ = std::move(args);
    return start();
  }
  bool restart() {
    kill();
    return start();
  }

 private:
  const TempDir &dir_;
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Velmosim>> sims_;
  std::chrono::steady_clock::time_point readyAt_;
};

// Time from since until serving() holds (polled every few milliseconds), or
// -1 ms when it does not within deadline: what a program takes to serve
// again after an event.
std::chrono::milliseconds timeUntil(std::chrono::steady_clock::time_point since, const std::function<bool()> &serving,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace testkit
