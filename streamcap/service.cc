// streamcap's threads: the stream thread, the bus thread, and the shutdown
// thread that does the work of a signal outside the signal handler.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <syslog.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "instance_lock.h"
#include "ryx_ubus.h"
#include "settings.h"
#include "stream_app.h"

namespace {

// What the signal pipe carries besides signal numbers: streamcap_fail().
const unsigned char kFailRequest = 0;

void make_signal_pipe() {
  StreamcapContext &ctx = streamcap_ctx();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == -1) throw std::runtime_error("signal pipe failed!");
  ctx.signal_read.reset(fds[0]);
  ctx.signal_write.reset(fds[1]);
  // The handler must never block on a full pipe.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
}

void ensure_signal_pipe() {
  StreamcapContext &ctx = streamcap_ctx();
  std::call_once(ctx.signal_pipe_once, make_signal_pipe);
}

void enter_service_thread(const char *state_failure, const char *type_failure) {
  if (pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr) != 0) throw std::runtime_error(state_failure);
  // Deferred: a thread is ended only at a cancellation point, never inside the
  // heap or while it holds a lock.
  if (pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr) != 0) throw std::runtime_error(type_failure);
  signal_setup();
}

// Cancellation unwinds the thread's frames without their epilogues; under
// AddressSanitizer their stack poisoning would then outlive them and trip the
// thread's own exit. The stack below this frame is unpoisoned directly first:
// the sanitizer's own no-return handling keeps a local there (in optimised
// builds) and would report it. Harmless (and empty) otherwise.
class CancelUnwindGuard {
 public:
  CancelUnwindGuard() = default;
  ~CancelUnwindGuard() {
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void *low = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0 && low) {
        char *here = static_cast<char *>(__builtin_frame_address(0));
        if (here > low) __asan_unpoison_memory_region(low, static_cast<size_t>(here - static_cast<char *>(low)));
      }
      pthread_attr_destroy(&attr);
    }
    __asan_handle_no_return();
#endif
  }
  CancelUnwindGuard(const CancelUnwindGuard &) = delete;
  CancelUnwindGuard &operator=(const CancelUnwindGuard &) = delete;
};

[[noreturn]] void idle_until_cancelled() {
  for (;;) sleep(10);
}

void *shutdown_main(void *) {
  StreamcapContext &ctx = streamcap_ctx();
  unsigned char sig = 0;
  ssize_t r;
  do {
    r = read(ctx.signal_read.get(), &sig, 1);
  } while (r == -1 && errno == EINTR);
  if (r != 1) return nullptr;

  if (sig == SIGSEGV) fprintf(stderr, "segment fault\n");
  // Before the lock: bus calls that come in while the captures are stopped
  // are then refused at once instead of waiting for it.
  ctx.shutting_down = true;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx.stream_lock);
    stream_app_stop();
    if (ctx.stream_thread_made && (ctx.stream_thread_ended || pthread_cancel(ctx.tid_stream) == 0))
      printf("stream caputure terminated.\n");
    if (ctx.ubus_thread_made && pthread_cancel(ctx.tid_ubus) == 0) printf("ubus server of stream terminated.\n");
    fflush(stdout);
    ryx_ubus_cancel();
  }
  if (sig == SIGSEGV) {
    // The faulting code is never resumed: the process ends with the signal.
    fflush(stdout);
    fflush(stderr);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  return nullptr;
}

}  // namespace

namespace {

void hand_over(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = streamcap_ctx().signal_write.get();
  if (fd != -1) {
    ssize_t ignored = write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

// SIGSEGV sent by a process (kill) has no fault behind it: hand it over and
// return. A real fault must not be resumed: wait for the shutdown thread,
// which ends the process; if it cannot (the fault left a lock held), end it
// here with the same signal once the handler returns.
void segv_action(int sig, siginfo_t *info, void *) {
  hand_over(sig);
  if (info && info->si_code <= 0) return;
  for (int i = 0; i < 1000; ++i) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
}

}  // namespace

void signal_handler(int sig) {
  if (sig == SIGSEGV)
    segv_action(sig, nullptr, nullptr);
  else
    hand_over(sig);
}

void signal_setup(void) {
  ensure_signal_pipe();
  if (signal(SIGHUP, signal_handler) == SIG_ERR) fprintf(stderr, "can't catch SIGHUP!\n");
  if (signal(SIGINT, signal_handler) == SIG_ERR) fprintf(stderr, "can't catch SIGINT!\n");
  if (signal(SIGQUIT, signal_handler) == SIG_ERR) fprintf(stderr, "can't catch SIGQUIT!\n");
  if (signal(SIGTERM, signal_handler) == SIG_ERR) fprintf(stderr, "can't catch SIGTERM!\n");
  // With the sender's details, so that a SIGSEGV from kill is told apart
  // from a fault.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = segv_action;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGSEGV, &sa, nullptr) == -1) fprintf(stderr, "can't catch SIGSEGV!\n");
}

void *thread_schedule_main(void *arg) {
  CancelUnwindGuard unwind_guard;
  const char *word = static_cast<const char *>(arg);
  enter_service_thread("stream capture thread pthread_setcancelstate failed!",
                       "stream capture thread pthread_setcanceltype failed!");
  {
    // Held across both starts, so that a bus request cannot change the
    // records while they are read here.
    StreamcapContext &ctx = streamcap_ctx();
    std::lock_guard<std::recursive_mutex> lock(ctx.stream_lock);
    if ((strstr(word, "audio") &&
         audio_stream_app_restart(uinfo_audio.encode, uinfo_audio.bitrate, uinfo_audio.rate, uinfo_audio.channel,
                                  uinfo_audio.filetotal, uinfo_audio.path) != 0) ||
        (strstr(word, "video") &&
         video_stream_app_restart(uinfo_video.encode, uinfo_video.bitrate, uinfo_video.framerate,
                                  uinfo_video.filetotal, uinfo_video.width, uinfo_video.height,
                                  uinfo_video.gop_type, uinfo_video.gop, uinfo_video.path) != 0)) {
      ctx.stream_thread_ended = true;  // still under the lock that the shutdown takes
      return reinterpret_cast<void *>(-1);
    }
  }
  idle_until_cancelled();
}

void *thread_ubus_main(void *arg) {
  CancelUnwindGuard unwind_guard;
  const char *word = static_cast<const char *>(arg);
  enter_service_thread("Ubus thread pthread_setcancelstate failed!", "Ubus thread pthread_setcanceltype failed!");
  ryx_ubus_setup(word);
  idle_until_cancelled();
}

void thread_schedule_create(const char *word) {
  StreamcapContext &ctx = streamcap_ctx();
  if (pthread_create(&ctx.tid_stream, nullptr, thread_schedule_main, const_cast<char *>(word)) != 0)
    throw std::runtime_error("create stream thread failed!");
  ctx.stream_thread_made = true;
}

void thread_ubus_create(const char *word) {
  StreamcapContext &ctx = streamcap_ctx();
  if (pthread_create(&ctx.tid_ubus, nullptr, thread_ubus_main, const_cast<char *>(word)) != 0)
    throw std::runtime_error("create ubus thread failed!");
  ctx.ubus_thread_made = true;
}

void thread_schedule_join(void) {
  StreamcapContext &ctx = streamcap_ctx();
  if (pthread_join(ctx.tid_stream, &ctx.tret) != 0) throw std::runtime_error("join stream thread failed!");
}

void thread_ubus_join(void) {
  StreamcapContext &ctx = streamcap_ctx();
  if (pthread_join(ctx.tid_ubus, &ctx.tret) != 0) throw std::runtime_error("join ubus thread failed!");
}

void shutdown_thread_create(void) {
  StreamcapContext &ctx = streamcap_ctx();
  ensure_signal_pipe();
  if (pthread_create(&ctx.tid_shutdown, nullptr, shutdown_main, nullptr) != 0)
    throw std::runtime_error("create shutdown thread failed!");
  ctx.shutdown_thread_made = true;
}

void shutdown_thread_join(void) {
  StreamcapContext &ctx = streamcap_ctx();
  if (ctx.shutdown_thread_made) pthread_join(ctx.tid_shutdown, nullptr);
}

void streamcap_fail(const char *line) {
  StreamcapContext &ctx = streamcap_ctx();
  fprintf(stderr, "%s\n", line);
  syslog(LOG_ERR, "%s", line);
  int expected = 0;
  if (!ctx.exit_status.compare_exchange_strong(expected, 1)) return;
  ensure_signal_pipe();
  hand_over(kFailRequest);
}

int streamcap_main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal_setup();
  std::string word;
  if (!settings_parse(argc, argv, &word)) return usage(argv);
  // Before anything of a stream is made or removed: a second streamcap for
  // the same stream ends here, having touched nothing.
  std::string why;
  if (!instance_lock_take(word.c_str(), &why)) {
    streamcap_fail(why.c_str());
    return streamcap_ctx().exit_status;
  }
  thread_schedule_create(word.c_str());
  thread_ubus_create(word.c_str());
  // Created after both service threads, so that it can always cancel them; a
  // signal that came earlier waits in the pipe.
  shutdown_thread_create();
  thread_schedule_join();
  thread_ubus_join();
  shutdown_thread_join();
  return streamcap_ctx().exit_status;
}
