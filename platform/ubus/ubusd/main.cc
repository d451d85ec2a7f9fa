/*
 * Passes the arguments to ubusd_main and exits with its result.
 */
#include "bus_daemon.h"

int main(int argc, char **argv) { return ubusd::ubusd_main(argc, argv); }
