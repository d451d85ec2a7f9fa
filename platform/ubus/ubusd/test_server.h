// Test objects served through our client library from a thread of the test
// process, for the daemon's and the command-line client's tests.
//
// Each object has the methods
//   echo   {"msg": string, "id": int32}: replies with its message as it came
//   twice  replies {"n": 1} and {"n": 2}
//   status {"status": int32}: replies nothing, answers with that status (0
//          when absent)
//   slow   answers 0 after 1.5 s
#pragma once

#include <libubus.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ubus_test {

extern const ubus_method kMethods[];
extern const int kMethodCount;

// Serves objects (by default just "test") on the bus at socket until
// destroyed, each with the methods given (by default kMethods). The event
// loop is one per process, so one thread serves them all; make one Server at
// a time.
class Server {
 public:
  explicit Server(const std::string &socket, std::vector<std::string> names = {"test"},
                  const ubus_method *methods = kMethods, int methodCount = kMethodCount);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  bool ready() const { return ready_; }

 private:
  std::vector<std::string> names_;
  std::vector<ubus_object_type> types_;
  std::vector<ubus_object> objects_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool ready_ = false;
};

}  // namespace ubus_test
