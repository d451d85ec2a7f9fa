/*
 * Hands the command line to bufsendtestMain and returns its result.
 */
#include "bufsendtest.h"

int main(int argc, char **argv) { return bufsendtestMain(argc, argv); }
