/*
 * Hands the whole run to inputbridgeMain and exits with its result.
 */
#include "inputbridge.h"

int main() { return inputbridgeMain(); }
