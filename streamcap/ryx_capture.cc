/*
 * Sets up, runs and tears down one capture pipeline together with the shared-memory index and
 * semaphores of its stream. The constructor works in a fixed order: framework, index and
 * semaphores, sink, and the pipeline last. A failure on the way returns early with created_ still
 * false, and the destructor deals with whatever was reached. What differs between audio and video
 * comes from constants_of, while the initialised flag and the instance counts live in the shared
 * context, where the counts keep a stream to one instance at a time.
 */
#include "ryx_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <errno.h>

#include "frame_store.h"
#include "ryxapi.h"
#include "stream_app.h"
#include "streamcap_context.h"
#include "sysv.h"

RyxParam::RyxParam(int32_t size, const char *text) {
  if (size <= 0) return;
  buf_ = static_cast<char *>(calloc(static_cast<size_t>(size), 1));
  if (!buf_) {
    fprintf(stderr, "Param: out of memory!\n");
    return;
  }
  size_ = static_cast<uint32_t>(size);
  // The buffer is zeroed and its last byte is never written, so a cut text still ends in NUL: 2000
  // bytes keep at most 1999 characters.
  if (text) strncpy(buf_, text, size_ - 1);
}

RyxParam::~RyxParam() { free(buf_); }

uint32_t RyxParam::length() const { return buf_ ? static_cast<uint32_t>(strlen(buf_)) : 0; }

int32_t RyxParam::value(const char *text) {
  if (!text) return -1;
  size_t n = strlen(text);
  if (n == 0) return 0;
  if (!buf_) {
    // A buffer made here is just large enough for this text, and that size stays the limit for
    // later ones. A failed allocation returns 0, the same as an empty text.
    buf_ = static_cast<char *>(calloc(n + 1, 1));
    if (!buf_) return 0;
    size_ = static_cast<uint32_t>(n + 1);
  }
  // Checked before copying, so a text that is too long leaves the old one whole.
  if (n + 1 > size_) return -1;
  memcpy(buf_, text, n + 1);
  return static_cast<int32_t>(n);
}

// Roomy enough for any description built in a PIPELINE_DESCRIPTION_SIZE buffer (304 bytes), which
// is therefore never cut.
RyxBase::RyxBase(const char *description) : param_(2000, description) {}

int RyxBase::init() {
  bool &inited = streamcap_ctx().ryx_inited;
  if (inited) return 0;
  // The framework reports failure as 0, unlike the methods here. The flag stays false then, so a
  // later call tries again.
  if (ryxInit(0) == 0) {
    fprintf(stderr, "ryx init failed!\n");
    return -1;
  }
  inited = true;
  return 1;
}

int RyxBase::uninit() {
  bool &inited = streamcap_ctx().ryx_inited;
  if (!inited) return 0;
  ryxUninit(0);
  inited = false;
  return 1;
}

int32_t &ryx_capture_quantity(stream_sink_type_e type) {
  StreamcapContext &ctx = streamcap_ctx();
  // Any type but audio yields the video count, so callers check the type first, as the constructor
  // and destructor do.
  return type == STREAM_SINK_AUDIO ? ctx.quantity_audio : ctx.quantity_video;
}

namespace {

struct StreamConstants {
  int32_t *quantity;
  int32_t shm_key, sem_key, sem2_key;
  const char *sem2_failure;
  const char *path;
  const char *sink;
  ryx_sink_sendpkt_fn sendpkt;
};

StreamConstants constants_of(stream_sink_type_e type) {
  if (type == STREAM_SINK_AUDIO)
    return {&ryx_capture_quantity(type), AUDIO_SHM_KEY, AUDIO_SEM_KEY, AUDIO_SEM2_KEY,
            "audio sem2 init failed!\n", "/tmp/media/ryx/audio", "audio-sink", sink_sendpkt_audio};
  return {&ryx_capture_quantity(type), VIDEO_SHM_KEY, VIDEO_SEM_KEY, VIDEO_SEM2_KEY,
          "video sem2 init failed!\n", "/tmp/media/ryx/video", "video-sink", sink_sendpkt_video};
}

// An object under one of the stream's keys that another user keeps making,
// or that this user may not remove, leaves the stream unable to store or
// publish: the service ends loudly instead of staying up idle.
void give_up_if_taken(int rc, const char *object, int n) {
  // Other errors are left to the caller, which has printed its message and gives up on this
  // instance only.
  if (rc != -EEXIST && rc != -EPERM) return;
  const bool audio = n == AUDIO_SHM_KEY || n == AUDIO_SEM_KEY || n == AUDIO_SEM2_KEY;
  char line[300];
  snprintf(line, sizeof line, "stream.%s: the %s key 0x%08x is taken: %s; capture ends", audio ? "audio" : "video",
           object, static_cast<unsigned>(sysv_key(n)),
           rc == -EEXIST ? "another user makes an object under it again each time it is removed"
                         : "another user's object is under it, which this user may not remove");
  streamcap_fail(line);
}

}  // namespace

const char *ryx_capture_default_path(stream_sink_type_e type) { return constants_of(type).path; }

RyxCapture::RyxCapture(stream_sink_type_e type, const char *description) : RyxBase(description) {
  // Null only when the buffer could not be allocated; a null description gives an empty text
  // instead.
  if (!param_.value()) {
    fprintf(stderr, "wrong parameter for RyxCapture instance.\n");
    return;
  }
  if (RyxBase::init() == -1) {
    fprintf(stderr, "ryx init failed!\n");
    fprintf(stderr, "capture app init error!\n");
    return;
  }
  if (type != STREAM_SINK_AUDIO && type != STREAM_SINK_VIDEO) {
    fprintf(stderr, "type error!\n");
    fprintf(stderr, "capture app init error!\n");
    return;
  }
  const StreamConstants k = constants_of(type);
  // Turns a second instance of the stream away before it touches the keys the first one is using.
  // type_ is still STREAM_SINK_NONE, so its destructor leaves the count alone.
  if (*k.quantity > 0) {
    fprintf(stderr, "capture app init error!\n");
    return;
  }
  if (int_shm_sem(k.shm_key, k.sem_key) == -1) return;
  int err = 0;
  if (!semaphore_init(k.sem2_key, &sem2_id_, &err)) {
    fprintf(stderr, "%s", k.sem2_failure);
    give_up_if_taken(err, "stream semaphore", k.sem2_key);
    return;
  }
  strcpy(frame_path_, k.path);
  // With the empty suffix this gives file names such as frame0.
  strcpy(file_prefix_, "frame");
  file_suffix_[0] = '\0';
  frame_total_ = 60;

  int registered = ryxRegisterSink(k.sink, sink_open, sink_close, k.sendpkt);
  // Raised together with type_, so that the destructor balances it on every
  // path from here on.
  ++*k.quantity;
  type_ = type;
  if (registered == 0) {
    fprintf(stderr, "register sink failed!\n");
    fprintf(stderr, "capture app init error!\n");
    return;
  }
  // The description names the sink at its end, so the sink is registered before the pipeline is
  // created.
  instance_ = ryxCreateApp(param_.value());
  if (instance_ == 0) {
    fprintf(stderr, "create capture instance failed!\n");
    fprintf(stderr, "capture app init error!\n");
    return;
  }
  created_ = true;
  printf("create capture instance finished!\n");
  fflush(stdout);
}

RyxCapture::~RyxCapture() {
  RyxCapture::stop();
  // Returns only when no delivery of this pipeline runs any more, so the
  // segment and the fields below are no longer used by the frame store.
  ryxDestroy(instance_);
  shm_delete(shm_id_, shm_);
  // Skipped when the constructor gave up before counting, so a refused second instance does not
  // lower the count of the running one.
  if (type_ == STREAM_SINK_AUDIO || type_ == STREAM_SINK_VIDEO) --ryx_capture_quantity(type_);
}

int RyxCapture::start() {
  if (streaming_) return 0;
  if (ryxStatusUp(instance_, "play") == 0) {
    fprintf(stderr, "start up capture instance failed!\n");
    return -1;
  }
  // Means that the framework accepted the change, not that a frame has arrived; streaming_ is left
  // to the frame store.
  return 1;
}

int RyxCapture::stop() {
  if (!streaming_) return 0;
  // On failure streaming_ stays true, so another stop() asks the framework again. A pipeline that
  // never delivered a frame does not get here and is ended by ryxDestroy.
  if (ryxStatusDown(instance_, "null") == 0) {
    fprintf(stderr, "change down capture instance failed!\n");
    return -1;
  }
  streaming_ = false;
  return 1;
}

int RyxCapture::int_shm_sem(int32_t shm_key, int32_t sem_key) {
  int err = 0;
  void *addr = shm_init(shm_key, &shm_id_, sizeof(frame_index_t), &err);
  // After a failed attach this holds SHM_FAILED, not null.
  shm_ = static_cast<frame_index_t *>(addr);
  if (addr == SHM_FAILED) {
    fprintf(stderr, "shm init failed!\n");
    give_up_if_taken(err, "frame index segment", shm_key);
    return -1;
  }
  // If this fails the segment is already attached; it stays in shm_id_ and shm_ for the destructor
  // to delete.
  if (!semaphore_init(sem_key, &sem_id_, &err)) {
    fprintf(stderr, "semaphore init failed!\n");
    give_up_if_taken(err, "index semaphore", sem_key);
    return -1;
  }
  return 0;
}
