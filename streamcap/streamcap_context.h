// streamcap's state: the capture instances, the service threads, the bus
// connection and the shutdown, in one record reached through streamcap_ctx().
// The settings records uinfo_audio / uinfo_video (settings.h) are the only
// other state of the service.
//
// Who touches what: the fields under "captures" are changed only under
// stream_lock (the stream thread at start-up, the bus thread for set
// requests, the shutdown thread), except that the frame store reads the two
// instance pointers on the framework's delivery threads; "threads" belong to
// main and the shutdown thread; "bus" to the bus thread alone.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

#include <common/unique_fd.h>

class RyxCapture;

// The bits of stream_app_stop()'s result.
enum stream_stop_flags {
  STREAM_STOP_FAILED = 1,     // the stop of an instance failed; that instance stays in place
  STREAM_STOP_HAD_AUDIO = 2,  // an audio instance existed when the stop began
  STREAM_STOP_HAD_VIDEO = 4,  // a video instance existed when the stop began
};

struct StreamcapContext {
  // ---- captures (stream_app.h, ryx_capture.h)
  // The current instances, null when a stream has none.
  std::atomic<RyxCapture *> stream_audio{nullptr};
  std::atomic<RyxCapture *> stream_video{nullptr};
  // Serialises (re)starts, stop-all and the shutdown. Recursive, so that a
  // bus handler can hold it across a restart and the storing of the new
  // settings. Frame delivery never takes it: the framework's stop and destroy
  // calls wait for running deliveries instead.
  std::recursive_mutex stream_lock;
  // Set by the shutdown as it begins, before it takes stream_lock; from then
  // on (re)starts and bus calls are refused at once.
  std::atomic<bool> shutting_down{false};
  // The framework is initialised (RyxBase::init / uninit).
  bool ryx_inited = false;
  // Instances with a registered sink that are not yet destroyed, per stream.
  int32_t quantity_audio = 0;
  int32_t quantity_video = 0;
  // Waits ms milliseconds between two framework steps; empty: sleeps.
  std::function<void(int ms)> pause;

  // ---- threads (service.cc)
  pthread_t tid_stream{};
  pthread_t tid_ubus{};
  pthread_t tid_shutdown{};
  // Which of them exist: the shutdown cancels only threads that were made.
  bool stream_thread_made = false;
  bool ubus_thread_made = false;
  bool shutdown_thread_made = false;
  // Where both joins store the ended thread's exit value.
  void *tret = nullptr;
  // Set under stream_lock by the stream thread when it ends early (a failed
  // initial start); main may have joined it, so it is not cancelled then.
  bool stream_thread_ended = false;
  // Signals reach the shutdown thread through this pipe (write end non-
  // blocking: a handler never waits).
  std::once_flag signal_pipe_once;
  UniqueFd signal_read, signal_write;
  // main's status once the threads have ended: 0, or what streamcap_fail()
  // set.
  std::atomic<int> exit_status{0};

  // ---- bus (ryx_ubus.cc), bus thread only
  // The connection, which the bus library brings back after a loss
  // (ubus_auto_connect); ryx_uctx points into it while it is set up.
  struct ubus_auto_conn ryx_conn = {};
  struct ubus_context *ryx_uctx = nullptr;
  const char *bus_word = "";  // the stream word: which objects are published
  bool bus_lost = false;      // lost and not yet back
  // The library's own handlers, which streamcap's call after telling.
  void (*library_connection_lost)(struct ubus_context *) = nullptr;
  uloop_timeout_handler library_reconnect = nullptr;
  struct blob_buf ryx_blobbuf = {};
  struct ubus_method audio_methods[1] = {};
  struct ubus_method video_methods[1] = {};
  struct ubus_object_type audio_type = {};
  struct ubus_object_type video_type = {};
  struct ubus_object audio_object = {};
  struct ubus_object video_object = {};
  // The shutdown ends the bus loop through this pipe, so that the loop wakes
  // at once, also when the request came before the loop started.
  std::once_flag cancel_pipe_once;
  UniqueFd cancel_read, cancel_write;
  struct uloop_fd cancel_fd = {};

  // ---- settings from the environment, each read once at its first use
  std::once_flag capture_root_once;
  std::string capture_root;  // settings_capture_root()
  std::once_flag ipc_mode_once;
  int ipc_mode = 0;  // ipc_mode() (sysv.h)
};

StreamcapContext &streamcap_ctx();
