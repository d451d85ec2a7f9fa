// The host link knows the window it mapped.
#include "ipc_core_host.h"
#include "peer_window.h"

uint32_t peerWindowBytes(void) { return ipcVelmomemSize(); }
