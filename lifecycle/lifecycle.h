// The device's life, program by program. On a device VelmoOs restarts under
// the programs (a watchdog, a firmware update), procd restarts the bus daemon
// and stops services with SIGTERM, an operator starts a second copy by
// mistake or ends one with Ctrl-C. lifecycle_e2e_test.cc holds the table of
// what every program must print, answer and keep in each of those events,
// and within what time it serves again; the program's file here
// (tolvad_life.cc, ...) says how it is started, asked whether it serves and
// looked at after an event.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "testkit.h"

namespace lifecycle {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testkit::LifeEvent;

// When VelmoOs goes: while the program waits for it, or while one of its
// requests or events is under way (tolvad inside a handler, a bridge's event
// or a tool's send waiting for the answer).
enum class Moment { Idle, Busy };

enum class Stream { Out, Err };

// A text a program prints: "@PID" in it stands for the process id of the copy
// that runs first, "@BIN" for the program file it was started from, "@LINE"
// for a source line number (tolvad's log lines carry one).
struct Said {
  Stream stream;
  const char *text;
};

// One cell of the matrix: a program in one event.
struct Row {
  const char *program;
  LifeEvent event;
  Moment moment;             // where VelmoOs goes (VelmoRestart only)
  const char *inapplicable;  // why the event cannot reach the program; null where it can
  // What the program prints. For a second instance and a signal, the copy
  // that ends prints it, with the exit status below; for a restart, the copy
  // that lives through it (or, for tolvad, the one that ends).
  std::vector<Said> prints;
  int status;           // exit status of the copy that ends; -1 where none ends
  const char *answers;  // what it answers afterwards: Subject::serves() asks
  const char *keeps;    // what it keeps and lets go: the program's checks
  milliseconds bound;   // from the event until it serves again (or ends)
};

std::string rowName(const Row &r);  // "Tolvad_VelmoRestart_Busy", for test names
void PrintTo(const Row &r, std::ostream *os);

// A program under test, with everything it needs around it (VelmoOs, the bus,
// devices) in the test's directory. Each event's function runs the event on
// the program that start() made and checks what the row and the program's
// own rules say; failures are the test's.
class Subject {
 public:
  virtual ~Subject() = default;
  // Starts the program for this row; a fatal failure (or a skip, with the
  // reason, where the machine lacks what it needs) when it does not serve.
  virtual void start(const Row &row) = 0;
  // The copy that runs now (after a restart, the one started anew).
  virtual testkit::Process &process() = 0;
  virtual std::string binary() const = 0;  // the file it was started from
  // Whether it serves now: one request answered, event relayed or send taken.
  virtual bool serves() = 0;

  virtual void restartVelmo(const Row &row);
  virtual void restartBus(const Row &row);
  // A second copy, started as the first was; the test waits for its end.
  virtual std::unique_ptr<testkit::Process> startSecond() = 0;
  // After the second copy ended: the first one's objects are as they were
  // and the second left nothing behind.
  virtual void secondLeftNothing(testkit::Process &second) = 0;
  // After the copy that ran ended on sig: what it let go of.
  virtual void stopped(int sig) = 0;
};

std::unique_ptr<Subject> tolvadSubject(const testkit::TempDir &dir);
std::unique_ptr<Subject> streamcapSubject(const testkit::TempDir &dir);
std::unique_ptr<Subject> inputbridgeSubject(const testkit::TempDir &dir);
std::unique_ptr<Subject> linkToolSubject(const std::string &tool, const testkit::TempDir &dir);

// Fails the test unless p printed every text of prints (for pid and bin, see
// Said).
void expectPrinted(testkit::Process &p, const std::vector<Said> &prints, pid_t pid, const std::string &bin);

// The time from since until serving() holds (polled), printed for the row
// and noted as the test's property "serving_again_ms" (part, when given,
// names what serves: "pointer"); a failure when it passes the row's bound.
milliseconds expectServingWithin(const Row &row, Clock::time_point since, const std::function<bool()> &serving,
                                 const std::string &part = "");

// What linkstat shows of the pool of the VelmoOs at env: "N blocks", or the
// whole output where it shows none.
std::string poolBlocks(const testkit::Env &env);

// Descriptors a process holds, from /proc.
size_t openDescriptors(pid_t pid);

// procd's respawn of one instance: the same command line once more when the
// last copy has ended and the respawn delay has passed, as often as it ends.
// tend() does the supervisor's work; call it while polling.
class Respawner {
 public:
  Respawner(std::function<std::unique_ptr<testkit::Process>()> start, milliseconds delay);
  testkit::Process &now() { return *copies_.back(); }
  Clock::time_point startedAt() const { return startedAt_; }  // of the copy that runs now
  int copies() const { return static_cast<int>(copies_.size()); }
  void tend();

 private:
  std::function<std::unique_ptr<testkit::Process>()> start_;
  milliseconds delay_;
  std::vector<std::unique_ptr<testkit::Process>> copies_;
  Clock::time_point startedAt_, endedAt_;
  bool ended_ = false;
};

}  // namespace lifecycle
