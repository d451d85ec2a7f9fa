/*
 * Passes the command line to streamcap_main, whose result becomes the exit status.
 */
#include "stream_app.h"

int main(int argc, char **argv) { return streamcap_main(argc, argv); }
