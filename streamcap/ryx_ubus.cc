#include "ryx_ubus.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

#include "frame_directory.h"
#include "stream_app.h"

namespace {

enum {
  AUDIO_BITRATE,
  AUDIO_CHANNEL,
  AUDIO_ENCODE,
  AUDIO_FILETOTAL,
  AUDIO_PATH,
  AUDIO_RATE,
  AUDIO_TIMESTAMP,
  AUDIO_POLICY_MAX
};

const blobmsg_policy audio_policy[AUDIO_POLICY_MAX] = {
    {"bitrate", BLOBMSG_TYPE_INT32}, {"channel", BLOBMSG_TYPE_INT32}, {"encode", BLOBMSG_TYPE_STRING},
    {"filetotal", BLOBMSG_TYPE_INT32}, {"path", BLOBMSG_TYPE_STRING}, {"rate", BLOBMSG_TYPE_INT32},
    {"timestamp", BLOBMSG_TYPE_BOOL},
};

enum {
  VIDEO_BITRATE,
  VIDEO_ENCODE,
  VIDEO_FRAMERATE,
  VIDEO_FILETOTAL,
  VIDEO_PATH,
  VIDEO_GOP_TYPE,
  VIDEO_GOP,
  VIDEO_HEIGHT,
  VIDEO_WIDTH,
  VIDEO_TIMESTAMP,
  VIDEO_POLICY_MAX
};

const blobmsg_policy video_policy[VIDEO_POLICY_MAX] = {
    {"bitrate", BLOBMSG_TYPE_INT32},  {"encode", BLOBMSG_TYPE_STRING},   {"framerate", BLOBMSG_TYPE_INT32},
    {"filetotal", BLOBMSG_TYPE_INT32}, {"path", BLOBMSG_TYPE_STRING},    {"gop_type", BLOBMSG_TYPE_STRING},
    {"gop", BLOBMSG_TYPE_INT32},      {"height", BLOBMSG_TYPE_INT32},    {"width", BLOBMSG_TYPE_INT32},
    {"timestamp", BLOBMSG_TYPE_BOOL},
};

void build_objects() {
  StreamcapContext &ctx = streamcap_ctx();
  ubus_method *audio_methods = ctx.audio_methods, *video_methods = ctx.video_methods;
  ubus_object_type &audio_type = ctx.audio_type, &video_type = ctx.video_type;
  ubus_object &audio_object = ctx.audio_object, &video_object = ctx.video_object;
  audio_methods[0] = ubus_method{};
  audio_methods[0].name = "param";
  audio_methods[0].handler = stream_ubus_param_audio;
  audio_methods[0].policy = audio_policy;
  audio_methods[0].n_policy = AUDIO_POLICY_MAX;
  video_methods[0] = ubus_method{};
  video_methods[0].name = "param";
  video_methods[0].handler = stream_ubus_param_video;
  video_methods[0].policy = video_policy;
  video_methods[0].n_policy = VIDEO_POLICY_MAX;

  audio_type = ubus_object_type{};
  audio_type.name = "audio";
  audio_type.methods = audio_methods;
  audio_type.n_methods = 1;
  video_type = ubus_object_type{};
  video_type.name = "video";
  video_type.methods = video_methods;
  video_type.n_methods = 1;

  audio_object = ubus_object{};
  audio_object.name = "stream.audio";
  audio_object.type = &audio_type;
  audio_object.methods = audio_methods;
  audio_object.n_methods = 1;
  video_object = ubus_object{};
  video_object.name = "stream.video";
  video_object.type = &video_type;
  video_object.methods = video_methods;
  video_object.n_methods = 1;
}

// The shutdown thread ends the loop through the record's cancel pipe: its
// read end is one of the loop's descriptors.
void make_cancel_pipe() {
  StreamcapContext &ctx = streamcap_ctx();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ctx.cancel_read.reset(fds[0]);
  ctx.cancel_write.reset(fds[1]);
}

void ensure_cancel_pipe() {
  StreamcapContext &ctx = streamcap_ctx();
  std::call_once(ctx.cancel_pipe_once, make_cancel_pipe);
}

blob_buf &reply_buf() { return streamcap_ctx().ryx_blobbuf; }

void on_cancel(uloop_fd *u, unsigned int) {
  char buf[16];
  while (read(u->fd, buf, sizeof(buf)) > 0) {
  }
  uloop_end();
}

// Ends the process at once with status 1. Other threads are still capturing,
// so static destructors and exit handlers must not run under them.
[[noreturn]] void fail_now() {
  fflush(stdout);
  fflush(stderr);
  _exit(1);
}

// A record's text field as a C string, also if it lacks its NUL.
std::string field_text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

void add_int32(const char *name, int32_t value) { blobmsg_add_u32(&reply_buf(), name, uint32_t(value)); }

void add_text(const char *name, const char *field, size_t size) {
  blobmsg_add_string(&reply_buf(), name, field_text(field, size).c_str());
}

void add_bool(const char *name, uint8_t flag) { blobmsg_add_u8(&reply_buf(), name, flag ? 1 : 0); }

// Takes a present integer member into *field; true when it differs.
bool take_int(blob_attr *attr, int32_t *field) {
  if (!attr) return false;
  int32_t value = int32_t(blobmsg_get_u32(attr));
  bool changed = value != *field;
  *field = value;
  return changed;
}

// Takes a present text member into the fixed field (its length was checked);
// true when it differs without regard to letter case.
bool take_text(blob_attr *attr, char *field, size_t size) {
  if (!attr) return false;
  const char *value = blobmsg_get_string(attr);
  bool changed = strcasecmp(value, field_text(field, size).c_str()) != 0;
  settings_copy_text(field, size, value);
  return changed;
}

// A text member that does not fit its field is refused as a whole request.
bool text_fits(const char *object, blob_attr *attr, const char *name, size_t size) {
  if (!attr) return true;
  if (strlen(blobmsg_get_string(attr)) < size) return true;
  fprintf(stderr, "%s: member \"%s\" is longer than %zu characters, request refused\n", object, name, size - 1);
  return false;
}

// Whether the members fill the message exactly. blobmsg_parse stops quietly
// before a member that runs past the end; such a message is refused rather
// than half applied.
bool members_complete(blob_attr *msg) {
  size_t rem = blob_len(msg);
  auto *pos = static_cast<blob_attr *>(blob_data(msg));
  while (rem > 0) {
    if (rem < sizeof(blob_attr)) return false;
    size_t raw = blob_raw_len(pos);
    if (raw < sizeof(blob_attr) || raw > rem) return false;
    size_t pad = blob_pad_len(pos);
    if (pad >= rem) break;
    rem -= pad;
    pos = blob_next(pos);
  }
  return true;
}

bool parse(const char *object, const blobmsg_policy *policy, int n, blob_attr **tb, blob_attr *msg) {
  int rc = blobmsg_parse(policy, n, tb, blob_data(msg), unsigned(blob_len(msg)));
  if (rc == -1 || !members_complete(msg)) {
    fprintf(stderr, "%s: malformed message, request refused\n", object);
    return false;
  }
  return true;
}

// The shutdown: the objects leave the bus, so that the bus daemon answers
// later calls itself ("not found"); the calls it passed on before are
// answered from the queue (the handlers refuse them, and the bus library
// answers those for a withdrawn object with "not found"), so that no caller
// waits for its time-out.
void withdraw_objects() {
  StreamcapContext &ctx = streamcap_ctx();
  if (ctx.audio_object.id) ubus_remove_object(ctx.ryx_uctx, &ctx.audio_object);
  if (ctx.video_object.id) ubus_remove_object(ctx.ryx_uctx, &ctx.video_object);
  uloop_run_timeout(0);
}

// The connection is up: the objects of the stream word are published (the
// library adds them again by itself after a reconnection). An object that
// cannot be added ends the process.
void on_connected(ubus_context *uctx) {
  StreamcapContext &ctx = streamcap_ctx();
  ctx.ryx_uctx = uctx;
  if (strstr(ctx.bus_word, "audio")) {
    int ret = ubus_add_object(uctx, &ctx.audio_object);
    if (ret) {
      fprintf(stderr, "failed to add audio object: %s\n", ubus_strerror(ret));
      fail_now();
    }
  }
  if (strstr(ctx.bus_word, "video")) {
    int ret = ubus_add_object(uctx, &ctx.video_object);
    if (ret) {
      fprintf(stderr, "failed to add video object: %s\n", ubus_strerror(ret));
      fail_now();
    }
  }
}

// The objects this service publishes, for the lines below.
std::string published_objects() {
  const char *word = streamcap_ctx().bus_word;
  const bool audio = strstr(word, "audio") != nullptr, video = strstr(word, "video") != nullptr;
  return audio && video ? "stream.audio and stream.video" : audio ? "stream.audio" : "stream.video";
}

// Each retry of the library's: once it has brought the connection back (the
// socket is in the loop again), that is told, once.
void on_reconnect_try(uloop_timeout *t) {
  StreamcapContext &ctx = streamcap_ctx();
  ctx.library_reconnect(t);
  if (!ctx.bus_lost || !ctx.ryx_conn.ctx.sock.registered) return;
  ctx.bus_lost = false;
  // An object the new daemon refused (its name taken meanwhile) ends the
  // process, as it does at the start.
  if (strstr(ctx.bus_word, "audio") && !ctx.audio_object.id) {
    fprintf(stderr, "failed to add audio object: %s\n", ubus_strerror(UBUS_STATUS_INVALID_ARGUMENT));
    fail_now();
  }
  if (strstr(ctx.bus_word, "video") && !ctx.video_object.id) {
    fprintf(stderr, "failed to add video object: %s\n", ubus_strerror(UBUS_STATUS_INVALID_ARGUMENT));
    fail_now();
  }
  fprintf(stderr, "ubus connection back: %s published again\n", published_objects().c_str());
}

// The bus daemon has gone: one line, then the library's own handling, which
// retries on a timer; its retries are watched for the connection's return.
// Capture goes on meanwhile.
void on_connection_lost(ubus_context *uctx) {
  StreamcapContext &ctx = streamcap_ctx();
  if (!ctx.bus_lost) {
    ctx.bus_lost = true;
    fprintf(stderr, "ubus connection lost: %s off the bus until it is back, capture goes on\n",
            published_objects().c_str());
  }
  ctx.library_connection_lost(uctx);
  if (ctx.ryx_conn.timer.cb != on_reconnect_try) {
    ctx.library_reconnect = ctx.ryx_conn.timer.cb;
    ctx.ryx_conn.timer.cb = on_reconnect_try;
  }
}

// Once the shutdown has begun every call is refused at once, before and after
// the wait for the lock that the shutdown holds while it stops the captures.
bool service_ending(const char *object) {
  if (!streamcap_ctx().shutting_down) return false;
  fprintf(stderr, "%s: the service is ending, request refused\n", object);
  return true;
}

// A "path" member is taken only when it differs from the current path without
// regard to letter case; one that does not keeps the current text, so that a
// request cannot move the frames to a variant of the operator's directory.
bool take_path(blob_attr *attr, char *field, size_t size) {
  if (!attr) return false;
  const char *value = blobmsg_get_string(attr);
  if (strcasecmp(value, field_text(field, size).c_str()) == 0) return false;
  settings_copy_text(field, size, value);
  return true;
}

// What a request may ask of the frame store: a ring of at most
// SETTING_FILETOTAL_MAX files, a new path beneath the capture root, and frame
// file names that fit (checked with the merged path and ring size). A refusal
// is reported and the request ends with UBUS_STATUS_INVALID_ARGUMENT.
bool ring_allowed(const char *object, bool filetotal_changed, int32_t filetotal, bool path_changed,
                  const char *path) {
  if (filetotal_changed && (filetotal < 0 || filetotal > SETTING_FILETOTAL_MAX)) {
    fprintf(stderr, "%s: member \"filetotal\" must lie between 0 and %d, request refused\n", object,
            int(SETTING_FILETOTAL_MAX));
    return false;
  }
  const char *root = settings_capture_root();
  if (path_changed && !settings_path_beneath(root, path)) {
    fprintf(stderr, "%s: member \"path\" must be an absolute path beneath %s without \"..\", request refused\n",
            object, root);
    return false;
  }
  std::string why;
  UniqueFd existing;
  if (path_changed && frame_directory_open(root, path, false, &existing, &why) != FRAME_DIRECTORY_OPENED) {
    fprintf(stderr,
            "%s: member \"path\" must lie in directories that only streamcap's user can change (%s), request "
            "refused\n",
            object, why.c_str());
    return false;
  }
  if (!settings_frame_names_fit(path, filetotal)) {
    fprintf(stderr, "%s: frame file names in %s would be longer than 99 characters, request refused\n", object,
            path);
    return false;
  }
  return true;
}

}  // namespace

void ryx_ubus_setup(const char *word) {
  StreamcapContext &ctx = streamcap_ctx();
  // The bus thread is not cancelled while it serves: connecting and adding
  // the objects are not left half way (that would leave the connection half
  // built, and unwind through the bus library), and once the loop has ended
  // the calls that reached us are still answered before the connection goes.
  // The shutdown ends the loop through its wake-up pipe, which already holds
  // the request when it came before the loop started. The bus library bounds
  // the greeting; a bus daemon that then stops answering holds the shutdown
  // back.
  int cancel_state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  uloop_init();
  build_objects();
  ctx.bus_word = word;
  ctx.ryx_conn = ubus_auto_conn{};
  ctx.ryx_conn.cb = on_connected;
  ubus_auto_connect(&ctx.ryx_conn);
  if (!ctx.ryx_uctx) {
    fprintf(stderr, "Failed to connect to ubus\n");
    fail_now();
  }
  // Losses are told and then left to the library, which reconnects.
  ctx.library_connection_lost = ctx.ryx_conn.ctx.connection_lost;
  ctx.ryx_conn.ctx.connection_lost = on_connection_lost;
  ensure_cancel_pipe();
  if (ctx.cancel_read.valid()) {
    ctx.cancel_fd = uloop_fd{};
    ctx.cancel_fd.fd = ctx.cancel_read.get();
    ctx.cancel_fd.cb = on_cancel;
    uloop_fd_add(&ctx.cancel_fd, ULOOP_READ);
    uloop_run();
  } else {
    // Without the pipe only cancellation ends the loop.
    pthread_setcancelstate(cancel_state, nullptr);
    uloop_run();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  }
  uloop_fd_delete(&ctx.cancel_fd);
  uloop_timeout_cancel(&ctx.ryx_conn.timer);
  withdraw_objects();
  ubus_shutdown(ctx.ryx_uctx);
  ctx.ryx_uctx = nullptr;
  uloop_done();
  pthread_setcancelstate(cancel_state, nullptr);
}

void ryx_ubus_cancel(void) {
  StreamcapContext &ctx = streamcap_ctx();
  uloop_cancelled = true;
  ensure_cancel_pipe();
  if (ctx.cancel_write.valid()) {
    ssize_t ignored = write(ctx.cancel_write.get(), "x", 1);
    (void)ignored;
  }
}

int stream_ubus_get_audio_info(audio_info_t *out) {
  if (!out) return -1;
  std::lock_guard<std::recursive_mutex> lock(streamcap_ctx().stream_lock);
  *out = uinfo_audio;
  return 0;
}

int stream_ubus_get_video_info(video_info_t *out) {
  if (!out) return -1;
  std::lock_guard<std::recursive_mutex> lock(streamcap_ctx().stream_lock);
  *out = uinfo_video;
  return 0;
}

int stream_ubus_set_audio_info(audio_info_t *in) {
  if (!in) return -1;
  std::lock_guard<std::recursive_mutex> lock(streamcap_ctx().stream_lock);
  const bool audio_ran = streamcap_ctx().stream_audio != nullptr, video_ran = streamcap_ctx().stream_video != nullptr;
  int ret = audio_stream_app_restart(in->encode, in->bitrate, in->rate, in->channel, in->filetotal, in->path);
  if (ret != 0) {
    stream_app_restore(audio_ran, video_ran);
    return ret;
  }
  uinfo_audio = *in;
  return 0;
}

int stream_ubus_set_video_info(video_info_t *in) {
  if (!in) return -1;
  std::lock_guard<std::recursive_mutex> lock(streamcap_ctx().stream_lock);
  const bool audio_ran = streamcap_ctx().stream_audio != nullptr, video_ran = streamcap_ctx().stream_video != nullptr;
  int ret = video_stream_app_restart(in->encode, in->bitrate, in->framerate, in->filetotal, in->width, in->height,
                                     in->gop_type, in->gop, in->path);
  if (ret != 0) {
    stream_app_restore(audio_ran, video_ran);
    return ret;
  }
  uinfo_video = *in;
  strcpy(uinfo_video.gop_type, settings_gop_word(in->gop_type));
  return 0;
}

int stream_ubus_read_audio_request(const audio_info_t *cur, struct blob_attr *msg, audio_info_t *want,
                                   bool *changed) {
  *want = *cur;
  *changed = false;
  blob_attr *tb[AUDIO_POLICY_MAX];
  if (!parse("stream.audio", audio_policy, AUDIO_POLICY_MAX, tb, msg)) return UBUS_STATUS_INVALID_ARGUMENT;
  if (!text_fits("stream.audio", tb[AUDIO_ENCODE], "encode", sizeof(want->encode)) ||
      !text_fits("stream.audio", tb[AUDIO_PATH], "path", sizeof(want->path)))
    return UBUS_STATUS_INVALID_ARGUMENT;

  bool c = false;
  c |= take_text(tb[AUDIO_ENCODE], want->encode, sizeof(want->encode));
  c |= take_int(tb[AUDIO_BITRATE], &want->bitrate);
  c |= take_int(tb[AUDIO_CHANNEL], &want->channel);
  const bool filetotal_changed = take_int(tb[AUDIO_FILETOTAL], &want->filetotal);
  const bool path_changed = take_path(tb[AUDIO_PATH], want->path, sizeof(want->path));
  c |= filetotal_changed || path_changed;
  c |= take_int(tb[AUDIO_RATE], &want->rate);
  if (c && !ring_allowed("stream.audio", filetotal_changed, want->filetotal, path_changed, want->path))
    return UBUS_STATUS_INVALID_ARGUMENT;
  *changed = c;
  return 0;
}

int stream_ubus_read_video_request(const video_info_t *cur, struct blob_attr *msg, video_info_t *want,
                                   bool *changed) {
  *want = *cur;
  *changed = false;
  blob_attr *tb[VIDEO_POLICY_MAX];
  if (!parse("stream.video", video_policy, VIDEO_POLICY_MAX, tb, msg)) return UBUS_STATUS_INVALID_ARGUMENT;
  if (!text_fits("stream.video", tb[VIDEO_ENCODE], "encode", sizeof(want->encode)) ||
      !text_fits("stream.video", tb[VIDEO_PATH], "path", sizeof(want->path)) ||
      !text_fits("stream.video", tb[VIDEO_GOP_TYPE], "gop_type", sizeof(want->gop_type)))
    return UBUS_STATUS_INVALID_ARGUMENT;

  bool c = false;
  c |= take_int(tb[VIDEO_BITRATE], &want->bitrate);
  c |= take_text(tb[VIDEO_ENCODE], want->encode, sizeof(want->encode));
  c |= take_int(tb[VIDEO_FRAMERATE], &want->framerate);
  const bool filetotal_changed = take_int(tb[VIDEO_FILETOTAL], &want->filetotal);
  const bool path_changed = take_path(tb[VIDEO_PATH], want->path, sizeof(want->path));
  c |= filetotal_changed || path_changed;
  c |= take_text(tb[VIDEO_GOP_TYPE], want->gop_type, sizeof(want->gop_type));
  c |= take_int(tb[VIDEO_GOP], &want->gop);
  c |= take_int(tb[VIDEO_HEIGHT], &want->height);
  c |= take_int(tb[VIDEO_WIDTH], &want->width);
  if (c && !ring_allowed("stream.video", filetotal_changed, want->filetotal, path_changed, want->path))
    return UBUS_STATUS_INVALID_ARGUMENT;
  *changed = c;
  return 0;
}

int stream_ubus_param_audio(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                            const char *, struct blob_attr *msg) {
  if (service_ending("stream.audio")) return UBUS_STATUS_NOT_FOUND;
  // Held from reading the settings to storing the new ones, so that no other
  // restart or the shutdown comes in between.
  std::lock_guard<std::recursive_mutex> lock(streamcap_ctx().stream_lock);
  if (service_ending("stream.audio")) return UBUS_STATUS_NOT_FOUND;
  audio_info_t cur, want;
  stream_ubus_get_audio_info(&cur);
  bool changed = false;
  int status = stream_ubus_read_audio_request(&cur, msg, &want, &changed);
  if (status != 0) return status;
  if (changed) {
    if (stream_ubus_set_audio_info(&want) != 0) {
      fprintf(stderr, "set audio parameter failed!\n");
      return -1;
    }
    return 0;
  }

  blob_buf_init(&reply_buf(), 0);
  add_int32("bitrate", cur.bitrate);
  add_int32("channel", cur.channel);
  add_int32("filetotal", cur.filetotal);
  add_text("encode", cur.encode, sizeof(cur.encode));
  add_text("path", cur.path, sizeof(cur.path));
  add_int32("rate", cur.rate);
  add_bool("timestamp", cur.timestamp);
  ubus_send_reply(ctx, req, reply_buf().head);
  return 0;
}

int stream_ubus_param_video(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                            const char *, struct blob_attr *msg) {
  if (service_ending("stream.video")) return UBUS_STATUS_NOT_FOUND;
  std::lock_guard<std::recursive_mutex> lock(streamcap_ctx().stream_lock);
  if (service_ending("stream.video")) return UBUS_STATUS_NOT_FOUND;
  video_info_t cur, want;
  stream_ubus_get_video_info(&cur);
  bool changed = false;
  int status = stream_ubus_read_video_request(&cur, msg, &want, &changed);
  if (status != 0) return status;
  if (changed) {
    if (stream_ubus_set_video_info(&want) != 0) {
      fprintf(stderr, "set video parameter failed!\n");
      return -1;
    }
    return 0;
  }

  blob_buf_init(&reply_buf(), 0);
  add_int32("bitrate", cur.bitrate);
  add_text("encode", cur.encode, sizeof(cur.encode));
  add_int32("framerate", cur.framerate);
  add_int32("filetotal", cur.filetotal);
  add_text("path", cur.path, sizeof(cur.path));
  add_text("gop_type", cur.gop_type, sizeof(cur.gop_type));
  add_int32("gop", cur.gop);
  add_int32("height", cur.height);
  add_int32("width", cur.width);
  add_bool("timestamp", cur.timestamp);
  ubus_send_reply(ctx, req, reply_buf().head);
  return 0;
}
