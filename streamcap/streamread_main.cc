/*
 * Passes the command line to streamread_main, whose result becomes the exit status.
 */
#include "streamread.h"

int main(int argc, char **argv) { return streamread_main(argc, argv); }
