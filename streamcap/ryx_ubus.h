// The bus side of streamcap: on the bus thread, connects to the system bus,
// serves "stream.audio" and/or "stream.video" (method "param", getter and
// setter of the stream's settings) and runs the event loop until the shutdown
// ends it.
#pragma once

#include "settings.h"

struct blob_attr;
struct blob_buf;
struct ubus_context;
struct ubus_object;
struct ubus_request_data;

// The bus connection (streamcap_ctx().ryx_uctx) is set by ryx_ubus_setup;
// the reply buffer (.ryx_blobbuf) is initialised afresh for every reply.

// Runs the bus service for the stream word ("audio", "video" or
// "audio_video") on the calling thread (the bus thread) and returns when its
// event loop has been ended by ryx_ubus_cancel() and the objects have been
// withdrawn, every call that reached them answered. The thread is not
// cancelled meanwhile. No bus, or an object that
// cannot be added: a message on the standard error and the process ends with
// status 1.
void ryx_ubus_setup(const char *word);

// Ends the bus event loop. Safe to call from any thread, also before
// ryx_ubus_setup() has started (the loop then ends at once).
void ryx_ubus_cancel(void);

// The "param" handlers (libubus handler signature). Without members, or with
// members that all equal the current settings (texts compared without regard
// to letter case), they reply with the current settings; otherwise they
// restart the stream with the merged settings and reply nothing. The result
// is the request's status: 0; -1 when the restart failed; or
// UBUS_STATUS_INVALID_ARGUMENT, nothing changed and a line on the standard
// error, for a malformed message, a text member longer than its field, a
// "filetotal" outside 0..SETTING_FILETOTAL_MAX, a new "path" that is not an
// absolute path beneath settings_capture_root() without "..", or merged
// settings whose frame file names would not fit in 99 characters. A "path"
// that differs from the current one only in letter case leaves it as it is.
// Once the shutdown has begun they refuse every call at once with
// UBUS_STATUS_NOT_FOUND.
int stream_ubus_param_audio(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                            const char *method, struct blob_attr *msg);
int stream_ubus_param_video(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                            const char *method, struct blob_attr *msg);

// What a "param" call asks, read from its message against the current
// settings cur, with every check the handlers make before they act (member
// types and lengths, the ring's bounds, a new path beneath the capture root
// in directories nobody else can change; frame_directory.h): *want gets the
// merged settings and *changed whether any member differs. 0, or
// UBUS_STATUS_INVALID_ARGUMENT with the refusal's line on the standard
// error. Changes nothing, makes nothing; the handlers' first step.
int stream_ubus_read_audio_request(const audio_info_t *cur, struct blob_attr *msg, audio_info_t *want,
                                   bool *changed);
int stream_ubus_read_video_request(const video_info_t *cur, struct blob_attr *msg, video_info_t *want,
                                   bool *changed);

// Copy the current record into out: 0, or -1 when out is null.
int stream_ubus_get_audio_info(audio_info_t *out);
int stream_ubus_get_video_info(video_info_t *out);

// Restart the stream with in's settings and, on success, store them as the
// current ones (video: gop_type as "iiii" or "ippp"). The restart's non-zero
// result is returned unchanged with nothing stored, after the streams that
// ran before have been brought back with the stored settings
// (stream_app_restore); -1 for a null in.
int stream_ubus_set_audio_info(audio_info_t *in);
int stream_ubus_set_video_info(video_info_t *in);
