/*
 * Process entry: framesendtestMain does the work and supplies the exit status.
 */
#include "framesendtest.h"

int main(int argc, char **argv) { return framesendtestMain(argc, argv); }
