// The bus daemon: serves a Unix socket, gives each client an id, registers
// the clients' objects and their method signatures, answers lookups and
// routes calls to the owning client and its replies back to the caller. A
// client's objects go when it disconnects.
#pragma once

#include <sys/types.h>

#include <string>

namespace ubusd {

struct Options {
  std::string socket;  // empty: UBUS_UNIX_SOCKET
  mode_t mode = 0600;  // the socket file's permissions; owner only by default
};

// Parses "-s <socket>", "-m <octal mode>", "-h". On a usage error writes the
// usage text to the standard error and returns false with *status set.
bool parse_options(int argc, char **argv, Options *opts, int *status);

// Listens on the socket (replacing a stale socket file, refusing a live one or
// a file that is no socket) and serves until SIGINT or SIGTERM, then removes
// the socket file. Returns the exit status.
int serve(const Options &opts);

int ubusd_main(int argc, char **argv);

}  // namespace ubusd
