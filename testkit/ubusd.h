// The bus daemon (build/bin/ubusd) as a test process on a private socket in
// the test's directory. env() gives the variable that points our bus library
// (and so streamcap and the ubus client) at it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testkit.h"

namespace testkit {

class Ubusd {
 public:
  // Starts ubusd -s <dir>/ubus.sock and returns once the socket accepts
  // connections (ready() tells whether it did within the deadline).
  explicit Ubusd(const TempDir &dir, const std::vector<std::string> &extraArgs = {});
  const std::string &socket() const { return socket_; }
  Env env() const;
  Process &process() { return *proc_; }
  bool ready() const { return ready_; }

  // Runs build/bin/ubus against this daemon with the given arguments.
  RunResult client(const std::vector<std::string> &args) const;

 private:
  std::string socket_;
  bool ready_ = false;
  std::unique_ptr<Process> proc_;
};

// Whether a Unix socket at path accepts a connection now.
bool socketAccepts(const std::string &path);

}  // namespace testkit
