/* Link-only libryxapi: exactly the framework's calls, each failing, so that a
 * device build links against a system root that lacks the real framework. It
 * is never built into a host program. */
#include "ryxapi.h"

int ryxInit(int flags) {
    (void)flags;
    return 0;
}

void ryxUninit(int flags) { (void)flags; }

int ryxRegisterSink(const char *name, ryx_sink_open_fn open, ryx_sink_close_fn close, ryx_sink_sendpkt_fn sendpkt) {
    (void)name, (void)open, (void)close, (void)sendpkt;
    return 0;
}

uint32_t ryxCreateApp(const char *description) {
    (void)description;
    return 0;
}

int ryxStatusUp(uint32_t handle, const char *state) {
    (void)handle, (void)state;
    return 0;
}

int ryxStatusDown(uint32_t handle, const char *state) {
    (void)handle, (void)state;
    return 0;
}

void ryxDestroy(uint32_t handle) { (void)handle; }
