/*
 * Passes the command line to ubus_cli_main and exits with its result.
 */
#include "ubus_cli.h"

int main(int argc, char **argv) { return ubus_cli::ubus_cli_main(argc, argv); }
