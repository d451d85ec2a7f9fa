// linkstat: prints the state of the inter-core link. The library does all of
// the work; every argument is handed on unchanged.
#include "ipc_core.h"

int main(int argc, char **argv, char **envp) {
  ipcInfoDisplay(argc, argv, envp);
  return 0;
}
