/*
 * Calls of the host libipc_core beyond the device library's. Only platform
 * code and tests include this; the programs never do.
 */
#ifndef IPC_CORE_HOST_H
#define IPC_CORE_HOST_H

#include "ipc_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size in bytes of VelmoOs's memory window, 0 when it can't be mapped. */
uint32_t ipcVelmomemSize(void);

/* The pool's bookkeeping as this process maps it (outside the window, which
 * no VelmoOs address reaches), null when the window can't be mapped. For
 * tests of the pool. */
void *ipcPoolMap(void);

#ifdef __cplusplus
}
#endif

#endif /* IPC_CORE_HOST_H */
