/*
 * Passes the command line to tolvadRun, whose result becomes the exit status.
 */
#include "tolvad.h"

int main(int argc, char **argv) { return tolvadRun(argc, argv); }
