// The window size for a platform whose library can't tell it: fixed when the
// program is built (the cache variable VELMO_WINDOW_SIZE).
#include "peer_window.h"

uint32_t peerWindowBytes(void) { return PEER_WINDOW_FIXED_BYTES; }
