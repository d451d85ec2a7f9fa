/* Link-only libipc_core: exactly the library's calls, each failing, so that a
 * device build links against a system root that lacks the real library. It is
 * never built into a host program. */
#include <stddef.h>

#include "ipc_core.h"

int32_t ipcInquiryReq(const char *service) {
    (void)service;
    return -1;
}

int32_t ipcAlloc(IpcBuffer *buf, uint32_t size) {
    (void)size;
    if (buf) buf->size = 0;
    return IPC_ERR_LINK;
}

int32_t ipcFree(IpcBuffer *buf) {
    (void)buf;
    return IPC_ERR_LINK;
}

int32_t ipcMsgSend(int32_t handle, uint32_t prio, const uint32_t *args, uint32_t *answer, uint32_t timeoutMs) {
    (void)handle, (void)prio, (void)args, (void)answer, (void)timeoutMs;
    return IPC_ERR_LINK;
}

int32_t ipcEvtSend(int32_t handle, const uint32_t *args, uint32_t *answer, uint32_t timeoutMs) {
    (void)handle, (void)args, (void)answer, (void)timeoutMs;
    return IPC_ERR_LINK;
}

int32_t ipcNotify(int32_t handle, const uint32_t *args, uint32_t timeoutMs) {
    (void)handle, (void)args, (void)timeoutMs;
    return IPC_ERR_LINK;
}

int32_t ipcResRecv(const char *service, uint32_t *channel, void *request) {
    (void)service, (void)channel, (void)request;
    return IPC_ERR_LINK;
}

int32_t ipcResSend(uint32_t channel, const void *reply) {
    (void)channel, (void)reply;
    return IPC_ERR_LINK;
}

void *ipcVelmomemMap(void) { return NULL; }

uint32_t tmrTimeClockGet(void) { return 0; }

int32_t ipcInfoDisplay(int argc, char **argv, char **envp) {
    (void)argc, (void)argv, (void)envp;
    return IPC_ERR_LINK;
}
