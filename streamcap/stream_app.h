// Bringing streamcap's captures up and down: the two (re)start functions, the
// stop-all, the service threads and the shutdown.
#pragma once

#include <stdint.h>

#include "streamcap_context.h"

// Validates the settings, stops everything when the stream already runs,
// creates and starts a new instance and, when the restart stopped the other
// stream, brings that one back from its stored settings. 0 on success, -1 on
// failure (validation failures touch nothing). path may be null (default frame
// directory); filetotal 0 keeps the ring size of 60. After the shutdown has
// begun both refuse with -1. Both take streamcap_ctx().stream_lock and set
// its stream_audio / stream_video.
int audio_stream_app_restart(const char *encode, int32_t bitrate, int32_t rate, int32_t channel,
                             int32_t filetotal, const char *path);
int video_stream_app_restart(const char *encode, int32_t bitrate, int32_t framerate, int32_t filetotal,
                             int32_t width, int32_t height, const char *gop_type, int32_t gop,
                             const char *path);

// After a failed (re)start: brings back, from uinfo_audio / uinfo_video, each
// stream that ran before it (audio, video) and now has no instance; what else
// runs then is stopped first, since it may run with the refused settings.
// Says so in one line ("... capture resumed with the previous settings.",
// standard output), or, when that fails, in one line on the standard error.
// 0 when nothing was missing or all came back, -1 otherwise.
int stream_app_restore(bool audio, bool video);

// Stops and destroys both instances and releases the framework. The result
// is a mask of stream_stop_flags (streamcap_context.h).
int stream_app_stop(void);

// Thread plumbing. The create and join functions raise std::runtime_error on
// failure ("create stream thread failed!" ...), which nothing catches.
void thread_schedule_create(const char *word);
void thread_ubus_create(const char *word);
void thread_schedule_join(void);
void thread_ubus_join(void);
void *thread_schedule_main(void *word);
void *thread_ubus_main(void *word);

// Installs signal_handler for SIGHUP, SIGINT, SIGQUIT and SIGTERM, and a
// handler for SIGSEGV that also tells a sent signal from a fault. They only
// hand the signal to the shutdown thread; after a fault the faulting thread
// waits there and is never resumed.
void signal_setup(void);
void signal_handler(int sig);

// Starts the thread that performs the shutdown when a signal has arrived (or
// streamcap_fail() asks for it): stop-all, cancel the stream thread, cancel
// the bus thread (each only if it was made), end the bus loop. After SIGSEGV
// it then ends the process with that signal. Call once.
void shutdown_thread_create(void);
// Waits for the shutdown thread (after both service threads have ended).
void shutdown_thread_join(void);

// Ends the service loudly: line (one line, no newline needed) on the
// standard error and in the system log, then the shutdown as for a signal,
// after which main returns status 1, so that a supervisor restarts the
// service and an operator sees why. For conditions that leave it looking
// healthy while it stores or publishes nothing. Safe from any thread; a
// second call adds its line only.
void streamcap_fail(const char *line);

// The program: parses the command line, runs the threads, returns main's
// status.
int streamcap_main(int argc, char **argv);
