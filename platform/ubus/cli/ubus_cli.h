// The command-line client of the bus: "list [path]" and
// "call <path> <method> [json]", with options -s <socket>, -t <seconds>, -S
// (plain output, no failure messages) and -v (list with method signatures).
#pragma once

namespace ubus_cli {

// Runs one command line; returns the exit status: 0 success, 1 no command,
// 254 unknown command or wrong arguments, 255 no bus, otherwise derived from
// the bus status of the failed request (256 - status for a failed call run
// from a script, the status itself on a terminal or with -S).
int ubus_cli_main(int argc, char **argv);

}  // namespace ubus_cli
