// The bus daemon: serves a Unix socket, gives each client an id, registers
// the clients' objects and their method signatures, answers lookups and
// routes calls to the owning client and its replies back to the caller. A
// client's objects go when it disconnects. Callers other than root and the
// daemon's own user are held to the access lists (access_list.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace ubusd {

struct Options {
  std::string socket;                  // empty: UBUS_UNIX_SOCKET
  mode_t mode = 0600;                  // the socket file's permissions; owner only by default
  std::string acl_dir = "/usr/share/acl.d";
  size_t per_user = 64;                // connections one user may hold at once
};

// Parses "-s <socket>", "-m <octal mode>", "-A <dir>", "-c <count>", "-h". On
// a usage error writes the usage text to the standard error and returns
// false with *status set.
bool parse_options(int argc, char **argv, Options *opts, int *status);

// Listens on the socket (replacing a stale socket file, refusing a live one or
// a file that is no socket) and serves until SIGINT or SIGTERM, then removes
// the socket file; SIGHUP reads the access lists again. Returns the exit
// status.
int serve(const Options &opts);

int ubusd_main(int argc, char **argv);

class Bus;

// One bus on a listening socket, served from the caller's event loop
// (uloop_init has run; the caller runs uloop). serve() makes one; a fuzz
// target drives one itself. One at a time per process. The listening socket
// stays the caller's; the clients' sockets are closed with the daemon.
class Daemon {
 public:
  Daemon(int listen_fd, const Options &opts);
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Starts watching the listening socket; false when the loop refuses it.
  bool start();
  // Reads the access lists again (what SIGHUP does).
  void reload();
  // Client connections held, ones being dropped included.
  size_t clients() const;

 private:
  std::unique_ptr<Bus> bus_;
};

}  // namespace ubusd
