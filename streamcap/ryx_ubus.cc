// Provisional bus side: serves nothing and waits until it is cancelled.
#include "ryx_ubus.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

pthread_once_t g_once = PTHREAD_ONCE_INIT;
int g_pipe[2] = {-1, -1};

void make_pipe() {
  if (pipe2(g_pipe, O_CLOEXEC) == 0) fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
}

}  // namespace

void ryx_ubus_setup(const char *) {
  pthread_once(&g_once, make_pipe);
  char c;
  while (read(g_pipe[0], &c, 1) == -1 && errno == EINTR) {
  }
}

void ryx_ubus_cancel(void) {
  pthread_once(&g_once, make_pipe);
  ssize_t ignored = write(g_pipe[1], "x", 1);
  (void)ignored;
}
