// Bringing streamcap's captures up and down: the two (re)start functions, the
// stop-all, the service threads and the shutdown.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

class RyxCapture;

// The current capture instances, null when a stream has none. Set only by the
// functions below, under stream_app_mutex.
extern std::atomic<RyxCapture *> stream_audio;
extern std::atomic<RyxCapture *> stream_video;

// Serialises (re)starts, stop-all and the shutdown. The (re)start functions
// and stream_app_stop take it themselves; it is recursive so that a caller
// (a bus handler) can hold it across a restart and the storing of the new
// settings into uinfo_audio / uinfo_video. Frame delivery never takes it: the
// framework's stop and destroy calls wait for running deliveries instead.
extern std::recursive_mutex stream_app_mutex;

// Set by the shutdown as it begins, before it takes stream_app_mutex to stop
// everything; from then on the (re)start functions refuse, and the bus
// handlers refuse at once instead of waiting for the lock.
extern std::atomic<bool> stream_app_shutting_down;

// Validates the settings, stops everything when the stream already runs,
// creates and starts a new instance and, when the restart stopped the other
// stream, brings that one back from its stored settings. 0 on success, -1 on
// failure (validation failures touch nothing). path may be null (default frame
// directory); filetotal 0 keeps the ring size of 60. After the shutdown has
// begun both refuse with -1.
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

// Stops and destroys both instances and releases the framework. Result mask:
// 1 a stop failed (that instance stays), 2 audio existed, 4 video existed.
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

// Starts the thread that performs the shutdown when a signal has arrived:
// stop-all, cancel the stream thread, cancel the bus thread, end the bus loop.
// After SIGSEGV it then ends the process with that signal. Call once, before
// the service threads are created.
void shutdown_thread_create(void);
// Waits for the shutdown thread (after both service threads have ended).
void shutdown_thread_join(void);

// The program: parses the command line, runs the threads, returns main's
// status.
int streamcap_main(int argc, char **argv);
