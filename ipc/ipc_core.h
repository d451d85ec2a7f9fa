/*
 * libipc_core: messaging, shared memory and the shared timer between Linux and
 * VelmoOs. This is the interface the programs see; on the device it is the
 * platform's library, on a host the stand-in under platform/ipc, which talks to
 * a simulated VelmoOs (velmosim).
 *
 * All results are plain integers: 0 for success, a negative value for failure.
 * Calls may come from several threads at once as long as each thread uses its
 * own service handle.
 */
#ifndef IPC_CORE_H
#define IPC_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptor of a block of shared memory, filled in by ipcAlloc. A block handed
 * to VelmoOs travels as all four words and comes back as the same four words to
 * be freed. */
typedef struct IpcBuffer {
    uint32_t peerAddr;  /* word 0: the block's address as VelmoOs sees it */
    uint32_t carried;   /* word 1: carried along unchanged */
    uint32_t localAddr; /* word 2: the block's local pointer */
    uint32_t size;      /* word 3: size granted in bytes, 0 when nothing was granted */
} IpcBuffer;

/* Argument blocks and answers are IPC_MSG_WORDS 32-bit words. */
#define IPC_MSG_WORDS 28
#define IPC_MSG_BYTES (IPC_MSG_WORDS * 4)

/* VelmoOs addresses of its memory window start here. */
#define IPC_VELMO_WINDOW_BASE 0x40000000u

/* Results. ipcResRecv's "nothing yet" is -2 by contract; the others are
 * distinct so callers and logs can tell the causes apart. */
#define IPC_OK 0
#define IPC_ERR_REFUSED (-1)  /* no such service or channel, or VelmoOs refused the call */
#define IPC_ERR_AGAIN (-2)    /* ipcResRecv: nothing came (or a signal arrived); call again */
#define IPC_ERR_TIMEOUT (-3)  /* no answer within the time-out */
#define IPC_ERR_LINK (-4)     /* the link to VelmoOs is down or was lost */
#define IPC_ERR_INVALID (-5)  /* bad argument (null pointer, unknown block, bad size) */

/* Handle of a service VelmoOs offers, or -1 when it offers none of that name. */
int32_t ipcInquiryReq(const char *service);

/* Allocates a shared block of at least size bytes. On failure buf->size is 0
 * (and the result negative). */
int32_t ipcAlloc(IpcBuffer *buf, uint32_t size);

/* Frees a block from ipcAlloc. An unknown or already freed block gives a
 * negative result and changes nothing. */
int32_t ipcFree(IpcBuffer *buf);

/* Sends a message with its class or priority value and waits at most timeoutMs
 * for the answer. args and answer are IPC_MSG_WORDS words each; answer is
 * filled when the result is 0. */
int32_t ipcMsgSend(int32_t handle, uint32_t prio, const uint32_t *args, uint32_t *answer,
                   uint32_t timeoutMs);

/* Sends an event and waits at most timeoutMs for its answer. */
int32_t ipcEvtSend(int32_t handle, const uint32_t *args, uint32_t *answer, uint32_t timeoutMs);

/* Sends a notification; VelmoOs gives no answer. */
int32_t ipcNotify(int32_t handle, const uint32_t *args, uint32_t timeoutMs);

/* Serves the named service: waits (about 100 ms at most) for a request from
 * VelmoOs. 0: request (IPC_MSG_BYTES bytes) and *channel are filled in. -2:
 * nothing came, or a signal arrived; call again. Other: the service failed. */
int32_t ipcResRecv(const char *service, uint32_t *channel, void *request);

/* Sends the reply (IPC_MSG_BYTES bytes) to a request received on channel. */
int32_t ipcResSend(uint32_t channel, const void *reply);

/* Local base of VelmoOs's memory window, or null when it can't be mapped. */
void *ipcVelmomemMap(void);

/* Tick count of a clock shared with VelmoOs (microseconds, wrapping). */
uint32_t tmrTimeClockGet(void);

/* Prints the state of the link to the standard output. */
int32_t ipcInfoDisplay(int argc, char **argv, char **envp);

#ifdef __cplusplus
}
#endif

#endif /* IPC_CORE_H */
