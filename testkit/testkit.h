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

}  // namespace testkit
