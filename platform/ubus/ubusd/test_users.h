// Bus callers that run as users other than the test's, for the tests of what
// the daemon allows a user it does not trust. The daemon runs in a mount
// namespace of its own whose /etc/passwd and /etc/group are the test's, so
// that the names of those users and groups exist for it alone; the callers
// run with their ids. As root they are real ids; otherwise the daemon and the
// callers share a user namespace whose ids are the user's subordinate ids
// (/etc/subuid and /etc/subgid, mapped by newuidmap and newgidmap from
// Debian's uidmap), in which the test's own processes are root.
// whyNoOtherUsers() says why they cannot be made where they cannot.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testkit.h"

namespace ubus_test {

struct TestUser {
  const char *name;
  uid_t uid;
  gid_t gid;  // its primary group
};

// "camera", in the group "streamcap"; "outsider", in a group of its own.
extern const TestUser kCamera;
extern const TestUser kOutsider;

// Empty when callers as other users can be made here, else the reason for
// GTEST_SKIP.
std::string whyNoOtherUsers();

// ubusd on dir/ubus.sock with the given extra arguments, started by sh as
// "prefix; exec ubusd ..." (prefix may be empty), in namespaces that show it
// the test users. Its socket and dir are open to every user.
class ForeignBus {
 public:
  ForeignBus(const testkit::TempDir &dir, const std::vector<std::string> &extraArgs, const std::string &prefix = "");
  const std::string &socket() const { return socket_; }
  testkit::Process &process() { return *proc_; }
  bool ready() const { return ready_; }

  // Runs build/bin/ubus as user u against this daemon.
  testkit::RunResult clientAs(const TestUser &u, const std::vector<std::string> &args);
  // Connects as user u, sends request (whole messages) and returns what the
  // daemon answers until it sends a STATUS or closes, the HELLO included;
  // empty when the child could not become u.
  std::vector<uint8_t> exchangeAs(const TestUser &u, const std::vector<uint8_t> &request);
  // Gives path to user u as the daemon sees users; false if that fails.
  bool chownTo(const std::string &path, const TestUser &u);

 private:
  friend class ConnectionsAs;
  // Forks a child that takes u's ids (in the daemon's user namespace where
  // there is one) and runs body, which makes system calls only: the test
  // has threads. Returns the child's pid.
  template <class Body>
  pid_t childAs(const TestUser &u, Body body);
  // The command that runs a program as u beside the daemon.
  std::vector<std::string> as(const TestUser &u);

  std::string socket_;
  bool ready_ = false;
  std::unique_ptr<testkit::Process> proc_;
};

// Opens count connections to the daemon as user u, held until destroyed;
// served() is how many of them got their HELLO.
class ConnectionsAs {
 public:
  ConnectionsAs(ForeignBus &bus, const TestUser &u, int count);
  ~ConnectionsAs();
  ConnectionsAs(const ConnectionsAs &) = delete;
  ConnectionsAs &operator=(const ConnectionsAs &) = delete;
  int served() const { return served_; }

 private:
  pid_t pid_ = -1;
  int served_ = -1;
};

}  // namespace ubus_test
