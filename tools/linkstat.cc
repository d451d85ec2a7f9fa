// linkstat: prints the state of the inter-core link. The library does all of
// the work; every argument is handed on unchanged. The exit status is 1 when
// the library could not show a working link (not connected, lost, no answer),
// so that scripts can tell; 0 otherwise.
#include "ipc_core.h"

int main(int argc, char **argv, char **envp) { return ipcInfoDisplay(argc, argv, envp) == 0 ? 0 : 1; }
