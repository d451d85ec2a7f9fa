/*
 * How far VelmoOs's memory window reaches. libipc_core's ipcVelmomemMap gives
 * the window's local base but not its size; a program that turns VelmoOs
 * addresses into local pointers needs the size to refuse addresses beyond the
 * mapping. This is not a call of libipc_core: the build provides it, from the
 * platform where the platform can tell, else from a fixed build setting.
 */
#ifndef PEER_WINDOW_H
#define PEER_WINDOW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size in bytes of the window that ipcVelmomemMap maps, counted from VelmoOs's
 * address 0x40000000; 0 when it can't be told (nothing is then in reach). Call
 * it after ipcVelmomemMap has succeeded. */
uint32_t peerWindowBytes(void);

#ifdef __cplusplus
}
#endif

#endif /* PEER_WINDOW_H */
