// Ryx media framework: the calls a capture service makes. On the device this
// is libryxapi; on the host the stand-in in this folder implements the same
// calls with a synthetic frame source or real encoders.
//
// Contract of the framework as the service relies on it:
// - ryxInit must succeed before a pipeline is created; ryxUninit releases it.
// - ryxRegisterSink binds a sink name to three callbacks. A pipeline whose
//   description names that sink is fed through them: once it is played, a
//   delivery thread of the framework calls open once and then send-packet for
//   every encoded frame, in order, with a sequence index counting up from 0.
//   Each frame's bytes stay valid until the sink calls release(release_arg),
//   which it must do exactly once per frame.
// - ryxStatusDown(handle, "null") and ryxDestroy(handle) return only when no
//   send-packet call of that pipeline runs any more, and none follows. They
//   must not be called from inside a callback of the same pipeline.
// - Results: non-zero is success for ryxInit, ryxRegisterSink, ryxStatusUp and
//   ryxStatusDown; ryxCreateApp returns the new pipeline's handle, 0 when the
//   description is refused.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*ryx_sink_open_fn)(const char *media, void *user);
typedef void (*ryx_sink_close_fn)(int32_t handle);
typedef void (*ryx_release_fn)(void *arg);
typedef int32_t (*ryx_sink_sendpkt_fn)(int32_t handle, const uint8_t *data, int32_t length, int64_t pts,
                                       uint32_t flags, int32_t index, ryx_release_fn release,
                                       void *release_arg);

int ryxInit(int flags);
void ryxUninit(int flags);
int ryxRegisterSink(const char *name, ryx_sink_open_fn open, ryx_sink_close_fn close,
                    ryx_sink_sendpkt_fn sendpkt);
uint32_t ryxCreateApp(const char *description);
int ryxStatusUp(uint32_t handle, const char *state);
int ryxStatusDown(uint32_t handle, const char *state);
void ryxDestroy(uint32_t handle);

#ifdef __cplusplus
}
#endif
