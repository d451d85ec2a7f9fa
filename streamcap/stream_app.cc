#include "stream_app.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "frame_directory.h"
#include "pipeline_description.h"
#include "ryx_capture.h"
#include "settings.h"

namespace {

using Description = char[PIPELINE_DESCRIPTION_SIZE];

// The pipeline descriptions of the two streams; false when one would not fit.
// Audio is described as "aac" or, for any other encoding, "pcm".
bool audio_description(Description &out, const char *encode, int32_t bitrate, int32_t rate, int32_t channel) {
  const char *codec_word = strcasecmp(encode, "aac") == 0 ? "aac" : "pcm";
  return describe_audio_pipeline(out, sizeof out, codec_word, bitrate, rate, channel);
}

bool video_description(Description &out, const char *codec_word, int32_t width, int32_t height, int32_t bitrate,
                       int32_t framerate, const char *gop_type, int32_t gop) {
  return describe_video_pipeline(out, sizeof out, codec_word, width, height, bitrate, framerate, gop_type, gop);
}

// The framework is given this long between tearing a pipeline down and its
// next step.
const int kFrameworkPauseMs = 500;

void pause_for_framework() {
  StreamcapContext &c = streamcap_ctx();
  if (c.pause) {
    c.pause(kFrameworkPauseMs);
    return;
  }
  struct timespec ts = {kFrameworkPauseMs / 1000, (kFrameworkPauseMs % 1000) * 1000L * 1000L};
  while (nanosleep(&ts, &ts) == -1) {
  }
}

// A (re)start or stop-all runs to its end: a cancelled thread must never leave
// an instance half built or the lock held.
class CancelHold {
 public:
  CancelHold() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~CancelHold() { pthread_setcancelstate(old_, nullptr); }
  CancelHold(const CancelHold &) = delete;
  CancelHold &operator=(const CancelHold &) = delete;

 private:
  int old_ = PTHREAD_CANCEL_ENABLE;
};

void set_path(RyxCapture *c, const char *path) {
  if (path && strcmp(path, c->frame_path_) != 0) {
    strncpy(c->frame_path_, path, sizeof c->frame_path_ - 1);
    c->frame_path_[sizeof c->frame_path_ - 1] = '\0';
  }
}

// Opens (making what is missing) the ring directory of a stream that is to
// start, by frame_directory_open()'s rule; a directory that cannot be used
// keeps the stream from starting, with one line that says why.
bool open_ring_directory(stream_sink_type_e type, const char *path, UniqueFd *dir) {
  const char *stream = type == STREAM_SINK_AUDIO ? "audio" : "video";
  if (!path) path = ryx_capture_default_path(type);
  std::string why;
  frame_directory_result r = frame_directory_open(settings_capture_root(), path, true, dir, &why);
  if (r == FRAME_DIRECTORY_OPENED) return true;
  fprintf(stderr, "%s frame directory %s %s: %s\n", stream, path,
          r == FRAME_DIRECTORY_REFUSED ? "refused" : "could not be made", why.c_str());
  return false;
}

// Creates and starts an instance into slot with its ring in dir (opened for
// path); on failure it is destroyed and the slot left null.
bool create_and_start(std::atomic<RyxCapture *> &slot, stream_sink_type_e type, const char *description,
                      const char *path, int32_t filetotal, UniqueFd dir) {
  RyxCapture *c = new RyxCapture(type, description);
  slot = c;
  if (!c->created_) {
    slot = nullptr;
    delete c;
    return false;
  }
  set_path(c, path);
  c->frame_dir_ = std::move(dir);
  memcpy(c->checked_path_, c->frame_path_, sizeof c->checked_path_);
  if (filetotal != 0) c->frame_total_ = static_cast<uint32_t>(filetotal);
  if (static_cast<RyxBase *>(c)->start() == -1) {
    slot = nullptr;
    delete c;
    return false;
  }
  return true;
}

// Checks what the frame store needs of a ring: a size that is not negative
// (the ring's size is unsigned: a negative count would make a ring of four
// billion files that fills the disk before it wraps) and file names that fit.
bool ring_fits(const char *stream, const char *path, int32_t filetotal) {
  if (filetotal < 0) {
    fprintf(stderr, "%s frame total number must not be negative!\n", stream);
    return false;
  }
  if ((path && strlen(path) >= sizeof(RyxCapture::frame_path_)) || !settings_frame_names_fit(path, filetotal)) {
    fprintf(stderr, "%s frame path too long: frame file names must fit in 99 characters!\n", stream);
    return false;
  }
  return true;
}

// Creates and starts a stream's instance from its stored settings, after
// 500 ms for the framework when pause is set. False when it could not be
// created or started (the stream then has none).
bool start_stored_video(bool pause) {
  StreamcapContext &ctx = streamcap_ctx();
  Description description;
  if (!video_description(description, uinfo_video.encode, uinfo_video.width, uinfo_video.height,
                         uinfo_video.bitrate, uinfo_video.framerate, uinfo_video.gop_type, uinfo_video.gop))
    return false;
  UniqueFd dir;
  if (!open_ring_directory(STREAM_SINK_VIDEO, uinfo_video.path, &dir)) return false;
  if (pause) pause_for_framework();
  return create_and_start(ctx.stream_video, STREAM_SINK_VIDEO, description, uinfo_video.path, uinfo_video.filetotal,
                          std::move(dir));
}

bool start_stored_audio(bool pause) {
  StreamcapContext &ctx = streamcap_ctx();
  Description description;
  if (!audio_description(description, uinfo_audio.encode, uinfo_audio.bitrate, uinfo_audio.rate,
                         uinfo_audio.channel))
    return false;
  UniqueFd dir;
  if (!open_ring_directory(STREAM_SINK_AUDIO, uinfo_audio.path, &dir)) return false;
  if (pause) pause_for_framework();
  return create_and_start(ctx.stream_audio, STREAM_SINK_AUDIO, description, uinfo_audio.path, uinfo_audio.filetotal,
                          std::move(dir));
}

}  // namespace

int stream_app_stop(void) {
  StreamcapContext &ctx = streamcap_ctx();
  CancelHold hold;
  std::lock_guard<std::recursive_mutex> lock(ctx.stream_lock);
  int mask = 0;
  if (RyxCapture *a = ctx.stream_audio) {
    if (static_cast<RyxBase *>(a)->stop() == -1) {
      fprintf(stderr, "stop audio stream capture failed!\n");
      mask = STREAM_STOP_FAILED | STREAM_STOP_HAD_AUDIO;
    } else {
      delete a;
      ctx.stream_audio = nullptr;
      mask = STREAM_STOP_HAD_AUDIO;
    }
  }
  if (RyxCapture *v = ctx.stream_video) {
    if (mask != 0) pause_for_framework();
    if (static_cast<RyxBase *>(v)->stop() == -1) {
      fprintf(stderr, "stop video stream capture failed!\n");
      mask |= STREAM_STOP_FAILED | STREAM_STOP_HAD_VIDEO;
    } else {
      delete v;
      ctx.stream_video = nullptr;
      mask |= STREAM_STOP_HAD_VIDEO;
    }
  }
  RyxBase::uninit();
  return mask;
}

int audio_stream_app_restart(const char *encode, int32_t bitrate, int32_t rate, int32_t channel,
                             int32_t filetotal, const char *path) {
  StreamcapContext &ctx = streamcap_ctx();
  CancelHold hold;
  std::lock_guard<std::recursive_mutex> lock(ctx.stream_lock);
  if (ctx.shutting_down) return -1;
  if (!encode || (strcasecmp(encode, "aac") != 0 && strcasecmp(encode, "pcm") != 0 &&
                  strcasecmp(encode, "g722") != 0)) {
    fprintf(stderr, "audio encode parameter error!\n");
    return -1;
  }
  if (!ring_fits("audio", path, filetotal)) return -1;
  Description description;
  if (!audio_description(description, encode, bitrate, rate, channel)) return -1;
  UniqueFd dir;
  if (!open_ring_directory(STREAM_SINK_AUDIO, path, &dir)) return -1;

  bool bring_video = false;
  const char *word = "started";
  if (ctx.stream_audio) {
    int mask = stream_app_stop();
    if (mask & STREAM_STOP_FAILED) return -1;
    bring_video = (mask & STREAM_STOP_HAD_VIDEO) != 0;
    word = "restarted";
  }
  int init = RyxBase::init();
  if (init == -1) return -1;
  if (init == 0) pause_for_framework();
  if (!create_and_start(ctx.stream_audio, STREAM_SINK_AUDIO, description, path, filetotal, std::move(dir)))
    return -1;
  printf("audio capture %s, encode = %s, bitrate = %d, rate = %d, channel = %d, frame total number = %d, "
         "frame path = %s.\n",
         word, encode, bitrate, rate, channel, filetotal, ctx.stream_audio.load()->frame_path_);
  fflush(stdout);
  if (!bring_video) return 0;
  if (!start_stored_video(true)) return -1;
  printf("\n");
  fflush(stdout);
  return 0;
}

int video_stream_app_restart(const char *encode, int32_t bitrate, int32_t framerate, int32_t filetotal,
                             int32_t width, int32_t height, const char *gop_type, int32_t gop,
                             const char *path) {
  StreamcapContext &ctx = streamcap_ctx();
  CancelHold hold;
  std::lock_guard<std::recursive_mutex> lock(ctx.stream_lock);
  if (ctx.shutting_down) return -1;
  if (!encode || (strcasecmp(encode, "h264") != 0 && strcasecmp(encode, "yuyv") != 0)) {
    fprintf(stderr, "video encode parameter error!\n");
    return -1;
  }
  const char *gop_word = settings_gop_word(gop_type);
  if (framerate != 60 && framerate != 30) return -1;
  if (!ring_fits("video", path, filetotal)) return -1;
  Description description;
  if (!video_description(description, "h264", width, height, bitrate, framerate, gop_word, gop)) return -1;
  UniqueFd dir;
  if (!open_ring_directory(STREAM_SINK_VIDEO, path, &dir)) return -1;

  bool bring_audio = false;
  const char *word = "started";
  if (ctx.stream_video) {
    int mask = stream_app_stop();
    if (mask & STREAM_STOP_FAILED) return -1;
    bring_audio = (mask & STREAM_STOP_HAD_AUDIO) != 0;
    word = "restarted";
  }
  int init = RyxBase::init();
  if (init == -1) return -1;
  if (init == 0) pause_for_framework();
  if (!create_and_start(ctx.stream_video, STREAM_SINK_VIDEO, description, path, filetotal, std::move(dir)))
    return -1;
  printf("video capture %s, encode = h264, width = %d, height = %d, bitrate = %d, frame rate = %d, "
         "GOP type = %s, GOP = %d, frame total number = %d, frame path = %s.\n",
         word, width, height, bitrate, framerate, gop_word, gop, filetotal, ctx.stream_video.load()->frame_path_);
  fflush(stdout);
  if (!bring_audio) return 0;
  if (!start_stored_audio(true)) return -1;
  printf("\n");
  fflush(stdout);
  return 0;
}

int stream_app_restore(bool audio, bool video) {
  StreamcapContext &ctx = streamcap_ctx();
  CancelHold hold;
  std::lock_guard<std::recursive_mutex> lock(ctx.stream_lock);
  bool want_audio = audio && !ctx.stream_audio;
  bool want_video = video && !ctx.stream_video;
  if (!want_audio && !want_video) return 0;
  if (ctx.shutting_down) return -1;
  // What runs beside a missing stream may be the one just restarted, with the
  // refused settings: everything is brought back with the stored ones.
  if (ctx.stream_audio || ctx.stream_video) {
    stream_app_stop();
    want_audio = audio && !ctx.stream_audio;
    want_video = video && !ctx.stream_video;
  }
  int init = RyxBase::init();
  bool ok = init != -1;
  if (ok && want_audio) ok = start_stored_audio(init == 0);
  if (init != -1 && want_video) ok = start_stored_video(want_audio || init == 0) && ok;
  const char *which = want_audio && want_video ? "audio and video" : want_audio ? "audio" : "video";
  if (ok) {
    printf("%s capture resumed with the previous settings.\n", which);
    fflush(stdout);
    return 0;
  }
  fprintf(stderr, "%s capture could not be resumed with the previous settings!\n", which);
  return -1;
}
